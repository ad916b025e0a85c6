#include "peer_process.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quintavo::wstest {

std::string peers_dir() { return QUINTAVO_PEERS_DIR; }

PeerProcess::PeerProcess(const std::string& script, std::vector<std::string> args) {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the peer's pipes");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

    std::vector<std::string> argv_text = {"node", peers_dir() + "/" + script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
        close(to_child[1]);
        close(from_child[0]);
        throw std::runtime_error("cannot start node for " + script);
    }
    stdin_fd_ = to_child[1];
    reader_ = std::thread([this, fd = from_child[0]] { read_output(fd); });
    if (!wait_for("listening")) throw std::runtime_error(script + " did not start listening");
    port_ = events("listening").front()["port"].get<int>();
}

PeerProcess::~PeerProcess() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    // The peer ends when its input closes; a stuck one is stopped.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
}

std::string PeerProcess::url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

void PeerProcess::command(const Json& command) {
    const std::string line = command.dump() + "\n";
    if (write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot write to the peer");
}

void PeerProcess::read_output(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            auto event = parse_json(std::string_view(pending).substr(0, newline));
            pending.erase(0, newline + 1);
            if (!event) continue;
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(*event));
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::vector<Json> PeerProcess::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Json> PeerProcess::events(const std::string& name) const {
    std::vector<Json> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.value("event", "") == name) out.push_back(e);
    return out;
}

bool PeerProcess::wait_for(const std::string& name, std::size_t count, std::chrono::milliseconds limit) const {
    auto seen = [&] {
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e.value("event", "") == name) ++n;
        return n;
    };
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return seen() >= count || ended_; });
    return seen() >= count;
}

}  // namespace quintavo::wstest
