#pragma once
// Writing an editor buffer to its workspace file under the path's write lock,
// so that writes of one file land one at a time: an auto-save never replaces
// a newer write with an older buffer, an explicit save always writes its
// tab's text, and a save marks the file clean only while the buffer is still
// the one it wrote. Other tabs of the same file whose text differs from what
// was written become dirty.

#include <cstdint>
#include <string>
#include <unordered_map>

#include <tl/expected.hpp>

#include "core/async/task.h"

namespace quintavo::ide {

class IDEManager;
class PathWriteGuard;
class WorkspaceFileSystem;
struct OpenFile;
using OpenFiles = std::unordered_map<std::string, OpenFile>;

enum class WriteKind {
    Save,      // the page asked: always writes
    AutoSave,  // writes only while `version` is still the open buffer, newer than what is on disk, and not held
};

enum class WriteOutcome {
    MarkedClean,  // a save wrote the buffer, which is unchanged: now clean
    StillDirty,   // a save wrote, but its buffer changed meanwhile
    Closed,       // a save wrote, but the file was closed meanwhile
    Written,      // an auto-save wrote
    Skipped,      // an auto-save found its buffer superseded, closed or already written
};

// After `content` was written to the file `key` (under its write lock, with
// open_files held for writing): the tabs of the file other than `writer_path`
// whose text differs are dirty, and, when `supersedes_auto_saves` (an explicit
// save, a write by the workspace), no auto-save pending for any of its tabs
// writes after it.
void after_file_written(OpenFiles& files, PathWriteGuard& writes, const std::string& key, const std::string& content,
                        const std::string& writer_path, bool supersedes_auto_saves);

// The error is the workspace's text of the failed write.
[[nodiscard]] async::Task<tl::expected<WriteOutcome, std::string>> write_buffer(
    IDEManager& manager, const WorkspaceFileSystem& workspace, const std::string& path, const std::string& content,
    std::uint64_t version, WriteKind kind);

}  // namespace quintavo::ide
