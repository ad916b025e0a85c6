#pragma once
// The signals that ask the program to end: a termination request (SIGTERM,
// a logout), an interrupt (SIGINT) and a hang-up (SIGHUP, the terminal or
// session that started it ended; closing a terminal sends two).

#include <functional>
#include <thread>

namespace quintavo::platform {

// While it lives, SIGINT, SIGTERM and SIGHUP are caught: none of them ends
// the process, each calls `on_signal` with how many have come so far (1 for
// the first), in order, on a thread of its own (never inside the signal
// handler, so it may lock and log). SIGXFSZ is ignored meanwhile, so a write
// past a file-size limit fails with EFBIG instead of ending the program.
// The destructor waits for a call under way and puts the earlier handling
// back. One at a time in a process.
class ExitSignals {
public:
    explicit ExitSignals(std::function<void(int count)> on_signal);
    ~ExitSignals();
    ExitSignals(const ExitSignals&) = delete;
    ExitSignals& operator=(const ExitSignals&) = delete;

private:
    void run();

    std::function<void(int)> on_signal_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::thread thread_;
};

}  // namespace quintavo::platform
