#pragma once
// A child process with pipes to its standard input and output, for tests
// that must talk to a peer while it runs (the sqlite3 shell holding a lock)
// or kill it at a chosen moment (a writer killed mid-save).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quintavo::testing {

class Child {
public:
    // Starts `program` (looked up on PATH) with `args`. Throws on failure.
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();  // kills the child if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::string& text);
    void close_stdin();

    // The next line of its output without the line feed; empty at the end
    // of output or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    void kill_hard();  // SIGKILL
    int wait();        // exit status, or 128 + signal

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool reaped_ = false;
    int status_ = 0;
};

// The storage tests' own child program (storage_crash_helper.cpp): a writer
// that reports each step it completed, for a test to kill or run beside.
inline const std::string kHelper = QUINTAVO_STORAGE_CRASH_HELPER;

}  // namespace quintavo::testing
