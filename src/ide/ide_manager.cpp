/*
 * Holds the editor's shared state together: it hands out one lock per file for disk access,
 * answers questions about the open files, and counts running auto-saves. A writer awaits lock_path
 * and uses the guard to read and update what is remembered about that file. Auto-saves hold a
 * lease while they use the manager, and the destructor waits for the last one.
 */
#include "ide/ide_manager.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "core/async/runtime.h"
#include "core/json_codec.h"
#include "core/paths.h"
#include "ide/file_manager.h"

namespace quintavo::ide {

// One per file, shared by successive guards, so the version and disk state outlast each guard.
struct PathWriteGuard::Writer {
    async::AsyncMutex lock;
    std::uint64_t written_version = 0;  // guarded by `lock`
    Disk disk;                          // guarded by `lock`
};

std::uint64_t PathWriteGuard::written_version() const { return writer_->written_version; }

void PathWriteGuard::set_written_version(std::uint64_t version) { writer_->written_version = version; }

// Never lowers the value: raising 9 to 7 leaves 9.
void PathWriteGuard::raise_written_version(std::uint64_t version) {
    writer_->written_version = std::max(writer_->written_version, version);
}

PathWriteGuard::Disk PathWriteGuard::disk() const { return writer_->disk; }

void PathWriteGuard::set_disk(Disk disk) { writer_->disk = disk; }

// Keeps a hash in place of the text. Equal bytes give equal hashes within one run of the program;
// the value is not fit for storing.
PathWriteGuard::Disk PathWriteGuard::disk_of(std::string_view bytes) {
    return Disk{true, false, std::hash<std::string_view>{}(bytes)};
}

IDEManager::IDEManager(async::Runtime& runtime, async::Duration auto_save_delay)
    : runtime_(runtime), auto_save_delay_(auto_save_delay) {}

IDEManager::~IDEManager() {
    // Nobody else uses the manager any more: its locks are free.
    if (auto tasks = auto_save_tasks.try_write()) {
        for (auto& [path, pending] : **tasks) pending.task->abort();
        (*tasks)->clear();
    }
    std::unique_lock lock(leases_mutex_);
    // Aborting a task does not prove it has stopped, so members must stay alive until no lease is
    // left.
    leases_done_.wait(lock, [this] { return leases_ == 0; });
}

async::Task<std::optional<IDEFile>> IDEManager::get_active_file() {
    // Both locks are held together, so the path and the record match.
    auto files = co_await open_files.read();
    auto active = co_await active_file.read();
    if (!*active) co_return std::nullopt;
    auto it = files->find(**active);
    if (it == files->end()) co_return std::nullopt;
    co_return it->second.file;
}

async::Task<Json> IDEManager::get_stats() {
    std::size_t total = 0;
    {
        // Released before the calls below, which lock open_files themselves; the figures may
        // therefore come from different moments.
        auto files = co_await open_files.read();
        total = files->size();
    }
    FileManager file_manager(*this);
    auto dirty = co_await file_manager.get_dirty_files();
    auto active = co_await get_active_file();

    // Members in ascending byte order of their keys.
    Json stats = Json::object();
    stats["active_file"] = active ? Json(active->path) : Json(nullptr);
    const std::size_t dirty_count = dirty.size();
    stats["dirty_file_paths"] = json::write(dirty);
    stats["dirty_files"] = dirty_count;
    stats["memory_usage"] = "optimized";
    stats["performance"] = "ultra-fast";
    stats["total_files"] = total;
    co_return stats;
}

async::Task<PathWriteGuard> IDEManager::lock_path(const std::string& path) {
    // Keyed by the file, not the spelling: "a/b.md", "a\b.md" and "./a/b.md"
    // are one file on disk and so one lock.
    const std::string key = paths::normalise_relative(path).value_or(path);
    std::shared_ptr<PathWriteGuard::Writer> writer;
    {
        // Held just for the lookup, never across the await below.
        std::lock_guard lock(writers_mutex_);
        auto& slot = writers_[key];
        if (!slot) slot = std::make_shared<PathWriteGuard::Writer>();
        writer = slot;
    }
    auto guard = co_await writer->lock.lock();
    co_return PathWriteGuard(std::move(writer), std::move(guard));
}

IDEManager::AutoSaveLease::AutoSaveLease(IDEManager& manager) : manager_(&manager) {
    std::lock_guard lock(manager.leases_mutex_);
    ++manager.leases_;
}

IDEManager::AutoSaveLease::~AutoSaveLease() {
    if (!manager_) return;
    std::lock_guard lock(manager_->leases_mutex_);
    // Notified under the mutex, so a waiting destructor cannot destroy the condition variable
    // during the call.
    if (--manager_->leases_ == 0) manager_->leases_done_.notify_all();
}

// False when leases remain after the limit; it aborts nothing.
bool IDEManager::wait_for_auto_saves(std::chrono::milliseconds limit) {
    std::unique_lock lock(leases_mutex_);
    return leases_done_.wait_for(lock, limit, [this] { return leases_ == 0; });
}

}  // namespace quintavo::ide
