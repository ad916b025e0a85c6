#pragma once
// Writing an editor buffer to its workspace file under the path's write lock,
// so that writes of one path land one at a time and in the order of their
// buffers: a write never replaces a newer buffer on disk with an older one,
// and a save marks the file clean only while the buffer is still the one it
// wrote.

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "core/async/task.h"

namespace quintavo::ide {

class IDEManager;
class WorkspaceFileSystem;

enum class WriteKind {
    Save,      // the page asked: writes unless a newer buffer is already on disk
    AutoSave,  // writes only while `version` is still the open buffer and not yet on disk
};

enum class WriteOutcome {
    MarkedClean,  // a save wrote the buffer, which is unchanged: now clean
    StillDirty,   // a save's buffer changed meanwhile (or a newer one was on disk)
    Closed,       // a save wrote, but the file was closed meanwhile
    Written,      // an auto-save wrote
    Skipped,      // an auto-save found its buffer superseded, closed or already written
};

// The error is the workspace's text of the failed write.
[[nodiscard]] async::Task<tl::expected<WriteOutcome, std::string>> write_buffer(
    IDEManager& manager, const WorkspaceFileSystem& workspace, const std::string& path, const std::string& content,
    std::uint64_t version, WriteKind kind);

}  // namespace quintavo::ide
