#include "ide/buffer_writes.h"

#include "core/log.h"
#include "ide/ide_manager.h"
#include "ide/workspace_file_system.h"

namespace quintavo::ide {
namespace {

// Whether an auto-save of `version` is still the one to write: the buffer is
// open at that version, its auto-saves are not held back, and nothing newer
// of the file is on disk.
async::Task<bool> auto_save_current(IDEManager& manager, const std::string& path, std::uint64_t version,
                                    const PathWriteGuard& writes) {
    auto files = co_await manager.open_files.read();
    auto it = files->find(path);
    co_return it != files->end() && it->second.version == version && !it->second.held &&
        version > writes.written_version();
}

}  // namespace

void after_file_written(OpenFiles& files, PathWriteGuard& writes, const std::string& key, const std::string& content,
                        const std::string& writer_path, bool supersedes_auto_saves) {
    for (auto& [path, open] : files) {
        if (open.key != key) continue;
        if (supersedes_auto_saves) writes.raise_written_version(open.version);
        if (path != writer_path && open.file.content != content) open.file.is_dirty = true;
    }
    writes.set_disk(PathWriteGuard::disk_of(content));
}

async::Task<tl::expected<WriteOutcome, std::string>> write_buffer(IDEManager& manager,
                                                                  const WorkspaceFileSystem& workspace,
                                                                  const std::string& path, const std::string& content,
                                                                  std::uint64_t version, WriteKind kind) {
    // Keyed by the file itself: two spellings of it through links take one lock.
    const std::string key = co_await workspace.file_key(path);
    auto writes = co_await manager.lock_path(key);
    // A newer change, a close, a save of this buffer or a change of the file
    // by someone else may have come between the delay's end and this lock:
    // the write would then be stale.
    if (kind == WriteKind::AutoSave && !co_await auto_save_current(manager, path, version, writes))
        co_return WriteOutcome::Skipped;

    // An explicit save always writes its tab's text: the user asked for it.
    auto written = co_await workspace.update_file(path, content);
    if (!written) co_return tl::make_unexpected(std::move(written.error()));

    // Still under the write lock: the disk holds exactly `content`.
    auto files = co_await manager.open_files.write();
    writes.raise_written_version(version);
    // An auto-save of a tab typed in later still writes after this one.
    after_file_written(*files, writes, key, content, path, kind == WriteKind::Save);
    if (kind == WriteKind::AutoSave) co_return WriteOutcome::Written;
    auto it = files->find(path);
    if (it == files->end()) co_return WriteOutcome::Closed;
    it->second.held = false;
    if (it->second.version != version) co_return WriteOutcome::StillDirty;
    it->second.file.is_dirty = false;
    logf("✅ Marked clean: {}", path);
    co_return WriteOutcome::MarkedClean;
}

}  // namespace quintavo::ide
