#pragma once
// Runs a program as a child process: arguments as a vector (never a shell
// string), an optional working folder and extra environment, standard input
// closed, both outputs captured, and a time-out after which the child is
// killed.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quintavo::platform {

struct ProcessRequest {
    std::filesystem::path program;  // a path, or a bare name looked up on PATH
    std::vector<std::string> args;  // without the program itself
    std::optional<std::filesystem::path> working_dir;
    std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // spawn_detached only: the child shares this process's standard input,
    // outputs and process group instead of /dev/null and a group of its own.
    bool inherit_standard_streams = false;
};

struct ProcessOutput {
    int exit_code = -1;      // the child's exit status; -1 when killed by a signal
    int signal = 0;          // the signal that ended it, 0 when it exited
    bool timed_out = false;  // killed because it ran past the time-out
    std::string stdout_text;
    std::string stderr_text;
};

// Blocks until the child has ended and both outputs are closed, for at most
// the time-out: then the child's process group is killed, the child reaped
// and timed_out set. The error is the reason it could not be started ("No
// such file or directory", ...).
[[nodiscard]] tl::expected<ProcessOutput, std::string> run_process(const ProcessRequest& request);

// Starts a child without waiting for it (standard input and outputs go to
// /dev/null unless inherited); the error is the reason it could not be
// started, also when the program itself cannot be run.
[[nodiscard]] tl::expected<int, std::string> spawn_detached(const ProcessRequest& request);

}  // namespace quintavo::platform
