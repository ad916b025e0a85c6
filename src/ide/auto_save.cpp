#include "ide/auto_save.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/runtime.h"
#include "core/log.h"
#include "ide/buffer_writes.h"
#include "ide/ide_manager.h"
#include "ide/workspace_file_system.h"

namespace quintavo::ide {
namespace {

// Owns its texts; reaches the editor state only to find out, under the path's
// write lock, whether its buffer is still the one to write.
async::Task<void> auto_save_task([[maybe_unused]] IDEManager::AutoSaveLease lease, IDEManager& manager,
                                 std::string path, std::string content, std::uint64_t version) {
    co_await async::sleep_for(manager.auto_save_delay());
    // An abort stops the wait, never the write: a write cut off after the
    // disk took it would leave the editor not knowing what is on disk, and
    // the write itself finds out, under the file's lock, whether it is stale.
    co_await async::asio::this_coro::reset_cancellation_state(async::asio::disable_cancellation());
    auto workspace = WorkspaceFileSystem::create();
    if (!workspace) {
        log_error_line("❌ Failed to initialize filesystem for auto-save: " + workspace.error());
        co_return;
    }
    auto written = co_await write_buffer(manager, *workspace, path, content, version, WriteKind::AutoSave);
    if (!written) log_error_line(fmt::format("❌ Auto-save failed for {}: {}", path, written.error()));
}

}  // namespace

async::Task<void> schedule_auto_save(IDEManager& manager, std::string path, std::string content,
                                     std::uint64_t version) {
    auto tasks = co_await manager.auto_save_tasks.write();
    auto& pending = (*tasks)[path];
    if (pending.task) {
        if (pending.version > version) co_return;
        pending.task->abort();
    }
    auto task = manager.runtime().spawn(
        auto_save_task(IDEManager::AutoSaveLease(manager), manager, path, std::move(content), version));
    pending = PendingAutoSave{std::make_shared<async::TaskHandle>(std::move(task)), version};
}

async::Task<void> cancel_auto_save(IDEManager& manager, std::string path) {
    PendingAutoSave pending;
    {
        auto tasks = co_await manager.auto_save_tasks.write();
        auto it = tasks->find(path);
        if (it == tasks->end()) co_return;
        pending = std::move(it->second);
        tasks->erase(it);
    }
    pending.task->abort();
    logf("🚫 Cancelled auto-save for: {}", path);
}

async::Task<void> cancel_auto_save_silently(IDEManager& manager, std::string path, std::uint64_t saved_version) {
    PendingAutoSave pending;
    {
        auto tasks = co_await manager.auto_save_tasks.write();
        auto it = tasks->find(path);
        if (it == tasks->end() || it->second.version > saved_version) co_return;
        pending = std::move(it->second);
        tasks->erase(it);
    }
    pending.task->abort();
}

async::Task<bool> take_auto_save(IDEManager& manager, std::string path) {
    PendingAutoSave pending;
    {
        auto tasks = co_await manager.auto_save_tasks.write();
        auto it = tasks->find(path);
        if (it == tasks->end()) co_return false;
        pending = std::move(it->second);
        tasks->erase(it);
    }
    const bool was_pending = !pending.task->is_finished();
    pending.task->abort();
    co_return was_pending;
}

}  // namespace quintavo::ide
