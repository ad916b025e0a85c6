#pragma once
// The editor's state: the open files with their buffers, the latest auto-save
// of each path, a second copy of every buffer above 1 MiB and the active file.
// Each of the four sits behind its own asynchronous reader-writer lock, held
// only over in-memory work. Where two are held at once they are taken in the
// order open_files, large_file_contents, active_file; auto_save_tasks is never
// held together with another. Nothing of it is stored on disk.
//
// Disk writes of one file (saves and auto-saves) and the reads of opening it
// are serialised by that file's write lock, taken before any of the four; the
// lock is keyed by the file's real path in the workspace (the callers pass
// WorkspaceFileSystem::file_key, normalised again here), so every spelling of
// a file, through links too, shares it. Each
// buffer carries a version, greater than every version handed out before it,
// so that under the write lock an older buffer never overwrites a newer one
// and a file is marked clean only when the disk holds exactly its buffer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/async/mutex.h"
#include "core/async/rw_lock.h"
#include "core/async/timer.h"
#include "core/json.h"
#include "ide/records.h"

namespace quintavo::async {
class Runtime;
class TaskHandle;
}  // namespace quintavo::async

namespace quintavo::ide {

inline constexpr std::uint64_t kLargeFileThreshold = 1'048'576;
inline constexpr async::Duration kAutoSaveDelay = std::chrono::seconds(2);

// One open file: its record, the version of its buffer, the file it names
// (WorkspaceFileSystem::file_key; tabs of one file through links share it)
// and whether its auto-saves are held back: the file changed or went away
// under the unsaved buffer, and only the user's explicit save may now write
// over that.
struct OpenFile {
    IDEFile file;
    std::uint64_t version = 0;
    std::string key;
    bool held = false;
};

// The latest auto-save started for a path, with the buffer version it writes.
struct PendingAutoSave {
    std::shared_ptr<async::TaskHandle> task;
    std::uint64_t version = 0;
};

using OpenFiles = std::unordered_map<std::string, OpenFile>;
using AutoSaveTasks = std::unordered_map<std::string, PendingAutoSave>;
using LargeFileContents = std::unordered_map<std::string, std::string>;

// Held while a path's file is read for opening or written; knows the newest
// buffer version that was written to it.
class PathWriteGuard {
public:
    [[nodiscard]] std::uint64_t written_version() const;
    void set_written_version(std::uint64_t version);
    // Raises the written version to `version`; never lowers it.
    void raise_written_version(std::uint64_t version);

    // What the editor last knew to be on disk for this file: a digest of its
    // bytes, or none when the file was missing; unknown until first read or
    // written. The watcher's echo of the editor's own writes is told apart by
    // it.
    struct Disk {
        bool known = false;
        bool missing = false;
        std::size_t digest = 0;
        bool operator==(const Disk&) const = default;
    };
    [[nodiscard]] Disk disk() const;
    void set_disk(Disk disk);
    [[nodiscard]] static Disk disk_of(std::string_view bytes);
    [[nodiscard]] static Disk missing_disk() { return Disk{true, true, 0}; }

    struct Writer;

private:
    friend class IDEManager;
    PathWriteGuard(std::shared_ptr<Writer> writer, async::AsyncMutex::Guard guard)
        : writer_(std::move(writer)), guard_(std::move(guard)) {}
    std::shared_ptr<Writer> writer_;  // declared first: outlives the guard
    async::AsyncMutex::Guard guard_;
};

class IDEManager {
public:
    // Auto-saves run on `runtime`, `auto_save_delay` after the last change.
    explicit IDEManager(async::Runtime& runtime, async::Duration auto_save_delay = kAutoSaveDelay);
    // Aborts every auto-save and waits until each has ended (a write already
    // under way completes first). Not from a worker of the runtime.
    ~IDEManager();
    IDEManager(const IDEManager&) = delete;
    IDEManager& operator=(const IDEManager&) = delete;

    async::AsyncRwLock<OpenFiles> open_files;
    async::AsyncRwLock<AutoSaveTasks> auto_save_tasks;
    async::AsyncRwLock<LargeFileContents> large_file_contents;
    async::AsyncRwLock<std::optional<std::string>> active_file;

    // A copy of the active file's record; none when no file is active or the
    // active path is no longer open.
    [[nodiscard]] async::Task<std::optional<IDEFile>> get_active_file();

    // Counts of the open files, as the page's status bar shows them. Three
    // readings one after the other, not one consistent view.
    [[nodiscard]] async::Task<Json> get_stats();

    // ---- for the editor's operations -------------------------------------

    [[nodiscard]] std::uint64_t next_version() { return ++last_version_; }
    [[nodiscard]] async::Task<PathWriteGuard> lock_path(const std::string& path);

    [[nodiscard]] async::Runtime& runtime() const { return runtime_; }
    [[nodiscard]] async::Duration auto_save_delay() const { return auto_save_delay_; }

    // Held by every auto-save task, and every task following a change the
    // watcher saw, for as long as it lives.
    class AutoSaveLease {
    public:
        explicit AutoSaveLease(IDEManager& manager);
        AutoSaveLease(AutoSaveLease&& other) noexcept : manager_(std::exchange(other.manager_, nullptr)) {}
        AutoSaveLease& operator=(AutoSaveLease&&) = delete;
        ~AutoSaveLease();

    private:
        IDEManager* manager_;
    };

    // Blocks until no auto-save task is alive, or at most `limit`: false when
    // the limit struck (shutdown and tests; never on a worker of the runtime).
    bool wait_for_auto_saves(std::chrono::milliseconds limit);

private:
    async::Runtime& runtime_;
    const async::Duration auto_save_delay_;
    std::atomic<std::uint64_t> last_version_{0};

    std::mutex writers_mutex_;
    // Entries stay for the life of the manager: a few bytes per path opened.
    std::unordered_map<std::string, std::shared_ptr<PathWriteGuard::Writer>> writers_;

    std::mutex leases_mutex_;
    std::condition_variable leases_done_;
    std::size_t leases_ = 0;
};

}  // namespace quintavo::ide
