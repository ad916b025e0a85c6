/*
 * Runs a program with its standard input and output on two pipes and keeps the parent's ends in
 * in_ and out_. Output is read in blocks into buffer_, from which read_line hands out one line per
 * call. wait() reaps the child once and keeps its status, and reaped_ stops the destructor from
 * signalling a pid that is already reaped.
 */
#include "storage/child.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quintavo::testing {

Child::Child(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on 0 and 1 survive the exec while O_CLOEXEC drops the originals; a child still
    // holding in[1] would never see its input end after close_stdin().
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp returns the error number itself, so rc, not errno, goes to strerror.
    const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
    ::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
    // Killing first keeps the blocking wait() from hanging on a child that would not exit.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

void Child::write(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // A pipe may take only part of the text, so the loop goes on from where the last write
        // stopped.
        const ssize_t n = ::write(in_, p, left);
        if (n <= 0) throw std::runtime_error("write to child failed");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Child::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines come before the deadline check: after a read of "a\nb\nc", this call
        // returns "a", the next "b" even with a zero timeout, and "c" stays until its line feed
        // arrives.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check ends the loop.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

void Child::kill_hard() { ::kill(pid_, SIGKILL); }

int Child::wait() {
    if (!reaped_) {
        // A signal can interrupt waitpid before the child is reaped, so EINTR retries.
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    // A child ended by kill_hard() gives 128 + 9 = 137.
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

}  // namespace quintavo::testing
