#include "support/ipc_client.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quintavo::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<IpcClient> IpcClient::connect(const fs::path& socket_path, std::chrono::milliseconds patience) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return IpcClient(fd);
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

IpcClient::IpcClient(IpcClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), events_(std::move(other.events_)),
      next_id_(other.next_id_) {}

IpcClient::~IpcClient() {
    if (fd_ >= 0) ::close(fd_);
}

void IpcClient::send(const Json& message) {
    const std::string line = message.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

bool IpcClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool IpcClient::closed_by_peer(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return true;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

std::optional<Json> IpcClient::receive(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            auto parsed = parse_json(std::string_view(buffer_).substr(0, nl));
            buffer_.erase(0, nl + 1);
            if (parsed) return *parsed;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<Json> IpcClient::invoke(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
    const long id = next_id_++;
    send(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto message = receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!message) return std::nullopt;
        if (message->contains("event")) {
            events_.push_back(*message);
            continue;
        }
        if (message->value("id", Json()) == id) return message;
    }
    return std::nullopt;
}

ProgramProcess::ProgramProcess(const fs::path& program, const std::vector<std::string>& args,
                               const fs::path& working_dir) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        if (::chdir(working_dir.c_str()) != 0) ::_exit(127);
        std::vector<std::string> text{program.string()};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& t : text) argv.push_back(t.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
}

ProgramProcess::~ProgramProcess() {
    if (pid_ > 0 && !exit_code_) {
        terminate();
        wait(std::chrono::seconds(5));
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

void ProgramProcess::drain(int timeout_ms) {
    if (out_fd_ < 0) return;
    pollfd p{out_fd_, POLLIN, 0};
    while (::poll(&p, 1, timeout_ms) > 0) {
        char chunk[4096];
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        output_.append(chunk, static_cast<std::size_t>(n));
        timeout_ms = 0;
    }
}

bool ProgramProcess::running() {
    if (exit_code_ || pid_ <= 0) return false;
    drain(0);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    drain(100);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

std::optional<int> ProgramProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            return std::nullopt;
        }
        drain(20);
    }
    return exit_code_;
}

void ProgramProcess::terminate(int signal) {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, signal);
}

std::string ProgramProcess::output() {
    drain(0);
    return output_;
}

fs::path program_path() {
    if (const char* build = std::getenv("QUINTAVO_BUILD_DIR")) return fs::path(build) / "quintavo";
    // Test binaries live in build/tests/.
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "quintavo";
}

}  // namespace quintavo::testing
