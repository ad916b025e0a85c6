#pragma once
// The page's plain file commands on absolute paths, outside the workspace
// rules: a path that begins with "Documents/" is taken under the Documents
// folder, any other is used as it stands. They block and are meant to run on
// the spot. Texts travel as UTF-8.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/result.h"

namespace quintavo::ide::plain {

inline constexpr std::string_view kNoDocuments = "Could not find Documents directory";

// "Documents/rest" -> <Documents>/rest; anything else unchanged.
[[nodiscard]] Result<std::string> resolve_documents_path(std::string_view path);

// True when something is there or the folder (with its parents) was made.
[[nodiscard]] Result<bool> create_directory(std::string_view path);
[[nodiscard]] Result<bool> file_exists(std::string_view path);
// Reads and appends reach regular files only (platform::open_regular_file): a
// named pipe or a device is refused at once, never waited on.
[[nodiscard]] Result<std::string> read_file(std::string_view path);
[[nodiscard]] Result<void> append_to_file(std::string_view path, std::string_view content);

// Writes `content` before the file's text. The file is replaced whole
// through a temporary file, so a failed write leaves it as it was.
[[nodiscard]] Result<void> prepend_to_file(std::string_view path, std::string_view content);

// True when the file was removed; folders are never removed.
[[nodiscard]] Result<bool> delete_file(std::string_view path);

}  // namespace quintavo::ide::plain
