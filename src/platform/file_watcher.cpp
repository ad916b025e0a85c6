/*
 * Turns raw inotify events into change notifications for a whole folder tree. FileWatcher::create
 * opens the descriptors and starts a thread in run, which sleeps in poll, reads queued events and
 * passes them to handle; that updates the watches and delivers the results to the callback.
 * watch_recursive adds watches from its caller's thread through the same add_tree, so the map from
 * watch descriptor to path is shared under watches_mutex. An inotify watch covers a single folder,
 * so the map must follow folders as they appear, move and vanish for the reported paths to stay
 * right.
 */
#include "platform/file_watcher.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/os_text.h"
#include "core/paths.h"

namespace quintavo::platform {
namespace fs = std::filesystem;
namespace {

// IN_ONLYDIR makes adding a watch fail with ENOTDIR when the path is no longer a folder.
// IN_EXCL_UNLINK stops events for files that were deleted but are still held open.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

// A read into a buffer too small for the next event fails; this size holds many events, each a
// header plus a name.
constexpr std::size_t kReadSize = 64 * 1024;

using Notification = tl::expected<FileChange, WatchError>;

// Some file systems leave d_type as DT_UNKNOWN, so the entry is then looked up by name. A link to
// a folder does not count, which also keeps the walk from running in circles.
bool is_real_folder(int dir_fd, const dirent& entry) {
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Owned by FileWatcher but used by its thread through a raw pointer, so it must outlive run. The
// callback is set before the thread starts; watches and roots are reached from more than one
// thread.
struct FileWatcher::Impl {
    int inotify_fd = -1;
    int wake_fd = -1;
    Callback callback;
    std::thread thread;

    std::mutex watches_mutex;  // guards watches and roots
    std::unordered_map<int, fs::path> watches;
    std::vector<fs::path> roots;

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Watches `dir` and every real folder below it. Entries found below a
    // folder that has just appeared are collected into `found` (their own
    // creation was never seen). Folders that vanish meanwhile are skipped.
    // With `unwatched`, a folder below `dir` that cannot be watched is
    // described there and the others are still watched; without it, the
    // first such failure is the result.
    tl::expected<void, std::string> add_tree(const fs::path& dir, bool is_root, std::vector<fs::path>* found,
                                             std::vector<std::string>* unwatched = nullptr) {
        // If a folder below the root is swapped for a link after it was listed, IN_DONT_FOLLOW
        // together with IN_ONLYDIR gives ENOTDIR, and the path is skipped like one that vanished.
        const std::uint32_t mask = kMask | (is_root ? 0 : IN_DONT_FOLLOW);
        // The watch comes before the listing: an entry made in between is then seen twice rather
        // than missed.
        const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask);
        if (wd < 0) {
            const int error = errno;
            if (!is_root && (error == ENOENT || error == ENOTDIR)) return {};
            return tl::make_unexpected(fmt::format("{}: {}", os_text(error), paths::path_to_string(dir)));
        }
        {
            std::lock_guard lock(watches_mutex);
            // inotify returns the same descriptor for a folder it already watches, so walking a
            // tree again refreshes the path here and adds no duplicate.
            watches[wd] = dir;
        }
        DIR* listing = ::opendir(dir.c_str());
        if (!listing) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) return {};
            return tl::make_unexpected(fmt::format("{}: {}", os_text(error), paths::path_to_string(dir)));
        }
        tl::expected<void, std::string> result;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const fs::path child = dir / name;
            if (found) found->push_back(child);
            if (!is_real_folder(::dirfd(listing), *entry)) continue;
            auto added = add_tree(child, false, found, unwatched);
            if (added) continue;
            // A failure below does not end the walk: the siblings are still visited either way,
            // and without a list only the first failure is kept.
            if (unwatched) unwatched->push_back(std::move(added.error()));
            else if (result) result = std::move(added);
        }
        ::closedir(listing);
        return result;
    }

    // Drops the watches of `dir` and of the folders below it. Events still queued for them find no
    // path in handle and are ignored, as is the IN_IGNORED that each removal makes the kernel
    // queue.
    void forget_tree(const fs::path& dir) {
        std::lock_guard lock(watches_mutex);
        for (auto it = watches.begin(); it != watches.end();) {
            if (paths::relative_within(it->second, dir)) {
                ::inotify_rm_watch(inotify_fd, it->first);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }

    // A watch stays with its folder through a rename, so only the stored paths change. Moving /w/a
    // to /w/b turns /w/a/x into /w/b/x; /w/a itself has an empty rest and becomes `to` as it is,
    // since appending an empty path would add a trailing slash.
    void move_tree(const fs::path& from, const fs::path& to) {
        std::lock_guard lock(watches_mutex);
        for (auto& [wd, path] : watches) {
            if (auto rest = paths::relative_within(path, from)) path = rest->empty() ? to : to / *rest;
        }
    }

    void deliver(const Notification& n) {
        try {
            callback(n);
        } catch (...) {
            // The callback's failure must not end watching.
        }
    }

    // Reads whatever the kernel holds now; false when nothing was there.
    bool read_available(std::vector<char>& pending) {
        bool any = false;
        for (;;) {
            const std::size_t old = pending.size();
            // The buffer grows by a full read and is cut back to what arrived, so `pending` holds
            // the events back to back. Growing may move the storage, which is why handle works
            // with offsets and not with pointers.
            pending.resize(old + kReadSize);
            const ssize_t n = ::read(inotify_fd, pending.data() + old, kReadSize);
            pending.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The descriptor does not block, so EAGAIN just means that the queue is empty: the
            // normal end of this loop.
            if (n < 0 && errno != EAGAIN)
                deliver(tl::make_unexpected(WatchError{fmt::format("read failed: {}", os_text(errno)), {}}));
            return any;
        }
    }

    // Both halves of a rename carry the same cookie. Only the event directly at `at` is looked at,
    // and the end of the buffer counts as no arrival.
    static bool arrives_next(const std::vector<char>& pending, std::size_t at, std::uint32_t cookie) {
        if (at + sizeof(inotify_event) > pending.size()) return false;
        inotify_event next;
        std::memcpy(&next, pending.data() + at, sizeof next);
        return (next.mask & IN_MOVED_TO) && next.cookie == cookie;
    }

    // Goes through one batch of events, keeping the watches current and collecting notifications,
    // and delivers them only at the end. No lock is held then, so the callback can call
    // watch_recursive without a deadlock.
    void handle(std::vector<char>& pending) {
        std::vector<Notification> out;
        std::unordered_map<std::uint32_t, fs::path> moved_from;  // folders, by cookie
        // Entries reported from the listing of a new folder. The kernel may
        // also have queued their creation (made after the watch was added,
        // before the listing): such events are already queued when the
        // listing ends, so they are read at once and dropped once each.
        std::unordered_set<std::string> listed;
        std::size_t listed_until = 0;
        // `pending` can grow inside the loop, so its size is read afresh on each pass.
        for (std::size_t at = 0; at < pending.size();) {
            inotify_event event;
            std::memcpy(&event, pending.data() + at, sizeof event);
            const std::size_t offset = at;
            // The kernel pads the name with zero bytes and the string stops at the first one.
            // "a.csv" takes 16 bytes, so with the 16-byte header the next event starts 32 bytes
            // further on.
            const std::string name = event.len ? std::string(pending.data() + at + sizeof event) : std::string();
            at += sizeof event + event.len;
            if (offset >= listed_until) listed.clear();
            // An overflow event has neither a valid descriptor nor a name, so it must be tested
            // before either is used.
            if (event.mask & IN_Q_OVERFLOW) {
                out.push_back(tl::make_unexpected(WatchError{"event queue overflow: the kernel dropped changes", {}}));
                // Folders created while events were lost would stay unwatched.
                std::vector<fs::path> roots_copy;
                {
                    // add_tree locks watches_mutex itself and the mutex is not recursive, so the
                    // roots are copied and the lock is let go first.
                    std::lock_guard lock(watches_mutex);
                    roots_copy = roots;
                }
                for (const auto& root : roots_copy) {
                    auto added = add_tree(root, true, nullptr);
                    if (!added) out.push_back(tl::make_unexpected(WatchError{added.error(), {root}}));
                }
                continue;
            }
            // The kernel sends this when a watch is gone, for example because its folder was
            // deleted.
            if (event.mask & IN_IGNORED) {
                std::lock_guard lock(watches_mutex);
                watches.erase(event.wd);
                continue;
            }
            // Events about a watched folder itself are reported by its parent.
            if (name.empty()) continue;
            fs::path path;
            {
                std::lock_guard lock(watches_mutex);
                auto it = watches.find(event.wd);
                // The watch was dropped while this event was still queued, so there is no current
                // path to report it under.
                if (it == watches.end()) continue;
                path = it->second / name;
            }
            const bool folder = event.mask & IN_ISDIR;
            if (event.mask & IN_CREATE) {
                // Already reported from a listing. A folder needs no second walk either, because
                // add_tree went into it when it was listed.
                if (listed.erase(path.native())) continue;
                out.push_back(FileChange{ChangeKind::Created, {path}});
                if (folder) {
                    std::vector<fs::path> found;
                    auto added = add_tree(path, false, &found);
                    read_available(pending);
                    // If `pending` holds 96 bytes after this read, events that start below 96 may
                    // repeat a listed entry; the first one at 96 or later was queued afterwards
                    // and clears the set.
                    listed_until = pending.size();
                    for (auto& p : found) {
                        listed.insert(p.native());
                        out.push_back(FileChange{ChangeKind::Created, {std::move(p)}});
                    }
                    if (!added) out.push_back(tl::make_unexpected(WatchError{added.error(), {path}}));
                }
            } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
                out.push_back(FileChange{ChangeKind::Modified, {path}});
            } else if (event.mask & IN_DELETE) {
                out.push_back(FileChange{ChangeKind::Removed, {path}});
            } else if (event.mask & IN_MOVED_FROM) {
                out.push_back(FileChange{ChangeKind::Modified, {path}});
                if (folder) {
                    // The kernel queues both halves of a rename together: a
                    // folder not followed by its arrival has left the tree,
                    // and its watches would report stale paths.
                    if (at >= pending.size()) read_available(pending);
                    // A departure is kept only when its arrival is the very next event, so the
                    // next pass of the loop uses the entry up.
                    if (arrives_next(pending, at, event.cookie)) moved_from[event.cookie] = path;
                    else forget_tree(path);
                }
            } else if (event.mask & IN_MOVED_TO) {
                out.push_back(FileChange{ChangeKind::Modified, {path}});
                if (folder) {
                    auto it = moved_from.find(event.cookie);
                    if (it != moved_from.end()) {
                        move_tree(it->second, path);
                        moved_from.erase(it);
                    } else {
                        // No departure was kept: the folder came from outside the watched tree, or
                        // its watches were dropped when it left. It gets new ones, and only the
                        // folder itself is reported, not what it holds.
                        auto added = add_tree(path, false, nullptr);
                        if (!added) out.push_back(tl::make_unexpected(WatchError{added.error(), {path}}));
                    }
                }
            }
        }
        for (const auto& n : out) deliver(n);
    }

    void run() {
        std::vector<char> pending;
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                deliver(tl::make_unexpected(WatchError{fmt::format("poll failed: {}", os_text(errno)), {}}));
                return;
            }
            // Looked at before the inotify descriptor, so a stop wins over events that are still
            // queued.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            pending.clear();
            if (read_available(pending)) handle(pending);
        }
    }
};

tl::expected<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(Callback callback) {
    auto impl = std::make_unique<Impl>();
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return tl::make_unexpected(os_text(errno));
    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return tl::make_unexpected(os_text(errno));
    impl->callback = std::move(callback);
    try {
        // Started last, once the descriptors and the callback are in place. The raw pointer stays
        // valid because moving the unique_ptr does not move the Impl. If the start fails, ~Impl
        // closes both descriptors.
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return tl::make_unexpected(std::string(e.what()));
    }
    return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatcher::~FileWatcher() {
    const std::uint64_t one = 1;
    // Makes wake_fd readable, which ends the endless poll in run.
    [[maybe_unused]] const auto n = ::write(impl_->wake_fd, &one, sizeof one);
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        // Dropped from its own callback: the thread ends after this handler.
        impl_->thread.detach();
        impl_.release();  // the detached thread still reads it; leaked on purpose
        return;
    }
    // The descriptors are closed with the Impl, so the thread must have left run before that
    // happens.
    impl_->thread.join();
}

tl::expected<std::vector<std::string>, std::string> FileWatcher::watch_recursive(const fs::path& root) {
    struct stat st {};
    // stat follows links, so a root that is a link to a folder is accepted.
    if (::stat(root.c_str(), &st) != 0)
        return tl::make_unexpected(fmt::format("{}: {}", os_text(errno), paths::path_to_string(root)));
    if (!S_ISDIR(st.st_mode))
        return tl::make_unexpected(fmt::format("{}: {}", os_text(ENOTDIR), paths::path_to_string(root)));
    {
        // Recorded before the walk, so an overflow handled meanwhile on the watcher's thread walks
        // this root as well.
        std::lock_guard lock(impl_->watches_mutex);
        impl_->roots.push_back(root);
    }
    std::vector<std::string> unwatched;
    auto added = impl_->add_tree(root, true, nullptr, &unwatched);
    if (!added) {
        std::lock_guard lock(impl_->watches_mutex);
        impl_->roots.pop_back();
        return tl::make_unexpected(std::move(added.error()));
    }
    return unwatched;
}

}  // namespace quintavo::platform
