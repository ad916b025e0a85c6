#pragma once
// Writing user files in the workspace and on the page's absolute paths
// (reads go through the platform's read_regular_file).
//
// A write to an existing file keeps what the file is: its mode and owner
// (where the system lets us), its hard links (a file with more than one is
// written in place) and, in the workspace, its symbolic links (the write
// lands on the target). A file with one link is replaced through a short
// temporary file in its folder and a rename, so a failed write never leaves
// a torn or emptied file. A file written in place first gets the room for
// its new content, so a full disk fails the write with the old content
// whole. A missing file is created in place (the watcher reports it as
// created); when its write fails it is removed again.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::ide {

// The error is the system's text. The file's folder must exist; `path`
// itself must not be a symbolic link (resolve it first, ide/workspace_path.h).
[[nodiscard]] tl::expected<void, std::string> write_or_replace(const std::filesystem::path& path,
                                                               std::string_view bytes);

// Creates the regular file at `path` or writes `bytes` over it in place
// (links followed; anything else is refused, as platform::open_regular_file
// does): the folder need not be writable, only the file. Room is made before
// the old content is touched.
[[nodiscard]] tl::expected<void, std::string> write_in_place(const std::filesystem::path& path,
                                                             std::string_view bytes);

// Creates the file and writes `bytes` unless something (even a dangling link)
// is already there. True when it wrote.
[[nodiscard]] tl::expected<bool, std::string> write_if_absent(const std::filesystem::path& path,
                                                              std::string_view bytes);

}  // namespace quintavo::ide
