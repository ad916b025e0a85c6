#pragma once
// A blocking client of the headless socket transport, and a runner for the
// real executable, for system tests.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quintavo::testing {

class IpcClient {
public:
    // Connects, retrying until `patience` runs out (the server may still be
    // starting).
    static std::optional<IpcClient> connect(const std::filesystem::path& socket,
                                            std::chrono::milliseconds patience = std::chrono::seconds(20));
    IpcClient(IpcClient&& other) noexcept;
    ~IpcClient();

    void send(const Json& message);
    // Sends `bytes` as they are (a line the JSON writer would never make);
    // false once the program stops taking them.
    bool send_raw(std::string_view bytes);
    // True once the program has closed the connection and every line it
    // sent before has been received.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The next line as JSON; empty after `timeout`.
    std::optional<Json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends an invocation and waits for the message with its id, keeping
    // events that arrive meanwhile in `events()`.
    std::optional<Json> invoke(const std::string& cmd, const Json& args = Json::object(),
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<Json>& events() { return events_; }

private:
    explicit IpcClient(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buffer_;
    std::vector<Json> events_;
    long next_id_ = 1;
};

// The real program started as a child, its standard output collected.
class ProgramProcess {
public:
    ProgramProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& working_dir);
    ~ProgramProcess();

    // Waits for the exit code; empty after `timeout` (the child is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True while the child runs; never waits and never kills it.
    bool running();
    // Sends `signal` (a termination request by default) unless it has ended.
    void terminate(int signal = SIGTERM);
    // Everything printed so far on standard output (after wait: all of it).
    std::string output();
    int pid() const { return pid_; }

private:
    void drain(int timeout_ms);
    int pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
    std::optional<int> exit_code_;
};

// build/quintavo, from the test environment.
std::filesystem::path program_path();

}  // namespace quintavo::testing
