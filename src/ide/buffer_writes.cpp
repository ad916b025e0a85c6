#include "ide/buffer_writes.h"

#include "core/log.h"
#include "ide/ide_manager.h"
#include "ide/workspace_file_system.h"

namespace quintavo::ide {
namespace {

// The version of the open buffer, or none when the path is not open.
async::Task<std::optional<std::uint64_t>> open_version(IDEManager& manager, const std::string& path) {
    auto files = co_await manager.open_files.read();
    auto it = files->find(path);
    if (it == files->end()) co_return std::nullopt;
    co_return it->second.version;
}

}  // namespace

async::Task<tl::expected<WriteOutcome, std::string>> write_buffer(IDEManager& manager,
                                                                  const WorkspaceFileSystem& workspace,
                                                                  const std::string& path, const std::string& content,
                                                                  std::uint64_t version, WriteKind kind) {
    // Keyed by the file itself: two spellings of it through links take one lock.
    auto writes = co_await manager.lock_path(co_await workspace.file_key(path));
    if (kind == WriteKind::AutoSave) {
        // A newer change, a close or a save of this buffer may have come
        // between the delay's end and this lock: the write would be stale.
        const auto open = co_await open_version(manager, path);
        if (open != version || version <= writes.written_version()) co_return WriteOutcome::Skipped;
    }

    // A save of a buffer older than the one on disk writes nothing: it would
    // undo the newer one (and the file, changed since, stays dirty).
    // Another spelling of the file (through a link, say) may have written a
    // newer buffer: this one is then not on disk and stays dirty.
    const bool writes_now = kind == WriteKind::AutoSave || version >= writes.written_version();
    if (writes_now) {
        auto written = co_await workspace.update_file(path, content);
        if (!written) co_return tl::make_unexpected(std::move(written.error()));
        writes.set_written_version(version);
        if (kind == WriteKind::AutoSave) co_return WriteOutcome::Written;
    }

    // Still under the write lock: after a write the disk holds exactly `content`.
    auto files = co_await manager.open_files.write();
    auto it = files->find(path);
    if (it == files->end()) co_return WriteOutcome::Closed;
    if (!writes_now || it->second.version != version) co_return WriteOutcome::StillDirty;
    it->second.file.is_dirty = false;
    logf("✅ Marked clean: {}", path);
    co_return WriteOutcome::MarkedClean;
}

}  // namespace quintavo::ide
