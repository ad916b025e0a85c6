#pragma once
// A test peer from tests/peers run as a child process on a loopback port it
// chooses itself. It reports what it sees as JSON lines on its standard
// output and takes JSON commands on its standard input; closing the input
// (the destructor does) ends it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace quintavo::wstest {

class PeerProcess {
public:
    // Runs `node tests/peers/<script> <args...>` and waits for its port.
    PeerProcess(const std::string& script, std::vector<std::string> args);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path = "/") const;

    void command(const Json& command);

    // Every event reported so far.
    std::vector<Json> events() const;
    // The events named `name` so far.
    std::vector<Json> events(const std::string& name) const;
    // Waits (at most `limit`) until `count` events named `name` arrived.
    bool wait_for(const std::string& name, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void read_output(int fd);

    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Json> events_;
    bool ended_ = false;
};

// The folder of the peers' scripts and their node_modules.
std::string peers_dir();

}  // namespace quintavo::wstest
