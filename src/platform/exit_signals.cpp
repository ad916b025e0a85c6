#include "platform/exit_signals.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/os_text.h"

namespace quintavo::platform {
namespace {

constexpr std::array<int, 3> kExitSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr char kStop = 0;

// The one write end the handler reaches; -1 while no ExitSignals lives.
std::atomic<int> g_signal_fd{-1};
std::array<struct sigaction, kExitSignals.size()> g_previous{};
struct sigaction g_previous_xfsz {};

void on_exit_signal(int signal) {
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    if (const int fd = g_signal_fd.load(); fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void(int count)> on_signal) : on_signal_(std::move(on_signal)) {
    int fds[2];
    // Only the write end is non-blocking: a burst of signals never blocks
    // the handler, and the reader sleeps until one comes.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        logf("❌ Could not catch termination signals: {}", os_text(errno));
        return;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    ::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
    g_signal_fd.store(write_fd_);
    thread_ = std::thread([this] { run(); });

    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    for (const int s : kExitSignals) sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kExitSignals.size(); ++i) ::sigaction(kExitSignals[i], &action, &g_previous[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &g_previous_xfsz);
}

ExitSignals::~ExitSignals() {
    if (read_fd_ < 0) return;
    for (std::size_t i = 0; i < kExitSignals.size(); ++i) ::sigaction(kExitSignals[i], &g_previous[i], nullptr);
    ::sigaction(SIGXFSZ, &g_previous_xfsz, nullptr);
    g_signal_fd.store(-1);
    // Blocking for this one byte: a full pipe means the reader is behind,
    // and it drains the pipe before it reads the stop.
    ::fcntl(write_fd_, F_SETFL, 0);
    (void)!::write(write_fd_, &kStop, 1);
    thread_.join();
    ::close(write_fd_);
    ::close(read_fd_);
}

void ExitSignals::run() {
    int count = 0;
    for (;;) {
        char byte = kStop;
        const ssize_t n = ::read(read_fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kStop) return;
        on_signal_(++count);
    }
}

}  // namespace quintavo::platform
