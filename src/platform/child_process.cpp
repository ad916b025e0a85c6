/*
 * Starts children with posix_spawn and, for run_process, collects their output and exit status
 * under a deadline. Both entry points go through start, which builds the arguments, environment
 * and descriptor set-up; run_process gives it the write ends of two pipes, spawn_detached gives it
 * none. The run_process loop then polls both pipes and the child's exit until all three are done
 * or time runs out, and reaps the child before returning.
 */
#include "platform/child_process.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quintavo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends and closes whatever is still open on every return path. Keep it a local: a copy
// would close the same descriptors twice.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // Close-on-exec keeps these descriptors out of every spawned program; the child keeps only the
    // copies dup2 makes on 1 and 2, which do not carry the flag.
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        // An inherited entry is skipped when the request names the same variable, so no name
        // appears twice: with PATH in extra, only the extra PATH is passed on.
        if (!extra.count(std::string(name))) out.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
}

struct Spawned {
    pid_t pid = -1;
};

tl::expected<pid_t, std::string> start(const ProcessRequest& request, int out_fd, int err_fd) {
    std::vector<std::string> argv_text;
    argv_text.push_back(request.program.string());
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_text, so they are taken only once it is complete; a later
    // push_back could move the strings. The environment below follows the same order.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = merged_environment(request.env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Passing either descriptor overrides the flag, so run_process always captures, whatever the
    // request says.
    const bool inherit = request.inherit_standard_streams && out_fd < 0 && err_fd < 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!inherit) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The folder changes in the child only; this process keeps its own.
    if (request.working_dir) posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a time-out also ends the child's children.
    if (!inherit) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child's own pid, which is what lets
        // run_process kill the group through the negative pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }

    pid_t pid = -1;
    // Only a name without a slash is searched for on PATH.
    const bool bare = request.program.string().find('/') == std::string::npos;
    const int rc = bare ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error code directly, so errno is not consulted here.
    if (rc != 0) return tl::make_unexpected(std::string(std::strerror(rc)));
    return pid;
}

}  // namespace

tl::expected<ProcessOutput, std::string> run_process(const ProcessRequest& request) {
    Pipe out, err;
    if (!out.open() || !err.open()) return tl::make_unexpected(std::string(std::strerror(errno)));
    auto pid = start(request, out.fd[1], err.fd[1]);
    if (!pid) return tl::make_unexpected(pid.error());
    // The parent must drop its write ends, or the reads below would never see the end of the
    // output.
    out.close_end(1);
    err.close_end(1);

    ProcessOutput result;
    const auto deadline = Clock::now() + request.timeout;
    // The child's end as a descriptor beside the pipes: a child that closes
    // its outputs early is still bounded by the time-out. Without pidfds
    // (an old kernel) its end is looked for in short steps instead. The
    // system call itself: glibc 2.36 declares pidfd_open without C linkage.
    const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    pollfd fds[3] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {exit_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
    int open_count = 2;
    bool reaped = false;
    int status = 0;
    char buffer[8192];
    while (true) {
        if (!reaped && ::waitpid(*pid, &status, WNOHANG) == *pid) {
            reaped = true;
            // poll skips negative descriptors. Left in place, the exit descriptor would stay
            // readable and make every later poll return at once.
            fds[2].fd = -1;
        }
        // The child's exit alone is not enough: unread output may remain, or a grandchild may
        // still be writing.
        if (reaped && open_count == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Whole milliseconds are counted, so a time-out of zero ends the first pass with nothing
        // read. Output gathered before the deadline is kept.
        if (left <= 0) {
            result.timed_out = true;
            // Its group outlives a reaped leader while a grandchild holds
            // the pipes, so the number still names that group.
            ::kill(-*pid, SIGKILL);
            break;
        }
        // With 60000 ms left the wait is 1000, with 250 left it is 250; the cap also keeps the
        // value within int.
        long long wait_ms = std::min<long long>(left, 1000);
        if (exit_fd < 0 && !reaped) wait_ms = std::min<long long>(wait_ms, 10);
        const int ready = ::poll(fds, 3, static_cast<int>(wait_ms));
        if (ready < 0 && errno != EINTR) {
            ::kill(-*pid, SIGKILL);
            break;
        }
        // At most one buffer is read from each pipe per pass, so a flood on one cannot leave the
        // other full and the child blocked on it.
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable because a closed, drained pipe may report only that;
            // the read then returns 0 and retires it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // Only the polling stops here; the Pipe still owns the descriptor and closes it.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    if (exit_fd >= 0) ::close(exit_fd);
    // Only after the kill above: a killed child is reaped at once.
    while (!reaped && ::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the deadline gives signal 9 and exit_code -1. One that had already exited
    // with 0 while a grandchild held the pipes gives exit_code 0 together with timed_out.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// The value returned is the child's pid. The request's timeout is not applied here.
tl::expected<int, std::string> spawn_detached(const ProcessRequest& request) {
    auto pid = start(request, -1, -1);
    if (!pid) return tl::make_unexpected(pid.error());
    return static_cast<int>(*pid);
}

}  // namespace quintavo::platform
