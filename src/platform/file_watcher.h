#pragma once
// A recursive file-system watcher over inotify. It watches a folder and every
// folder below it, including folders created or moved in later, and reports
// each change of an entry as one notification carrying its absolute path.
// Notifications are delivered in the kernel's order on the watcher's own
// thread; an overflow of the kernel's queue (changes lost) is delivered as an
// error, and watching goes on. Links are not followed below the root.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quintavo::platform {

enum class ChangeKind {
    Created,   // an entry appeared (also every entry found in a new folder)
    Modified,  // content, metadata, or either half of a rename
    Removed,
};

struct FileChange {
    ChangeKind kind = ChangeKind::Modified;
    std::vector<std::filesystem::path> paths;
};

struct WatchError {
    std::string description;
    std::vector<std::filesystem::path> paths;
};

class FileWatcher {
public:
    using Callback = std::function<void(const tl::expected<FileChange, WatchError>&)>;

    // Starts the watcher's thread; nothing is watched until watch_recursive.
    [[nodiscard]] static tl::expected<std::unique_ptr<FileWatcher>, std::string> create(Callback callback);

    // Stops the thread; a notification being handled is finished first, and
    // the callback is never called after this returns.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches `root` (which must be an existing folder) and its subtree. A
    // folder below it that cannot be watched (no access, the system's limit
    // of watches) does not stop the others: the answer describes each one
    // ("<cause>: <path>").
    [[nodiscard]] tl::expected<std::vector<std::string>, std::string> watch_recursive(
        const std::filesystem::path& root);

    struct Impl;

private:
    explicit FileWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quintavo::platform
