#pragma once
// The workspace: the folder "trading" under Documents/Quintavo, its standard
// layout and templates, and the file operations on paths relative to it.
//
// A WorkspaceFileSystem is a small immutable value: every caller builds a
// fresh one, so nothing about the workspace is cached and a changed
// Documents folder takes effect at the next operation. Building one touches
// nothing on disk. Every relative path goes through paths::confine first: a
// path that is absolute or climbs above the root is refused before any disk
// access. Paths in answers and log lines use "/".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/result.h"
#include "core/async/task.h"
#include "platform/file_io.h"

namespace quintavo::ide {

inline constexpr std::string_view kNoWorkspace = "Could not determine workspace directory";

class WorkspaceFileSystem {
public:
    // Documents/Quintavo/trading (the profile's Documents folder when the
    // Documents folder is unknown), or kNoWorkspace.
    [[nodiscard]] static Result<WorkspaceFileSystem> create();

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // Creates what is missing of the root, the seven subfolders and the two
    // templates; never overwrites anything. A subfolder that cannot be made is
    // only a warning line.
    [[nodiscard]] async::Task<Result<void>> initialize_workspace() const;

    // The confined absolute path of `relative_path`; refused when it is
    // longer than the system's PATH_MAX allows.
    [[nodiscard]] Result<std::filesystem::path> resolve(std::string_view relative_path) const;

    // What names the file a write to `relative_path` lands on, whatever the
    // spelling: its path relative to the root with every link resolved from
    // its real folder (ide/file_write.h), or the normal form of the spelling
    // when no write may land there. The editor's write lock is keyed by it.
    [[nodiscard]] async::Task<std::string> file_key(std::string relative_path) const;

    // Writes `content` to the file, creating missing folders; an existing file
    // is replaced whole (as update_file does). Answers the absolute path text.
    [[nodiscard]] async::Task<Result<std::string>> create_file(std::string relative_path, std::string content) const;

    // The UTF-8 text of the regular file, at most `max_bytes` long.
    [[nodiscard]] async::Task<Result<std::string>> read_file(std::string relative_path,
                                                             std::uint64_t max_bytes = platform::kDefaultMaxReadBytes) const;

    // Writes `content` to the file without creating folders, as
    // ide/file_write.h describes: links followed within the root, the file's
    // mode, owner and hard links kept, a failed write leaves the old content.
    [[nodiscard]] async::Task<Result<void>> update_file(std::string relative_path, std::string content) const;

    // Moves the file or folder to the desktop's trash. The root itself is
    // refused.
    [[nodiscard]] async::Task<Result<void>> delete_item(std::string relative_path) const;

private:
    explicit WorkspaceFileSystem(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
};

}  // namespace quintavo::ide
