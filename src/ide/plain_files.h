#pragma once
// The page's plain file commands on absolute paths, outside the workspace
// rules: a path that begins with "Documents/" is taken under the Documents
// folder, any other is used as it stands. They block and are meant to run on
// the spot. Texts travel as UTF-8.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::ide::plain {

template <class T>
using Expected = tl::expected<T, std::string>;

inline constexpr std::string_view kNoDocuments = "Could not find Documents directory";

// "Documents/rest" -> <Documents>/rest; anything else unchanged.
[[nodiscard]] Expected<std::string> resolve_documents_path(std::string_view path);

// True when something is there or the folder (with its parents) was made.
[[nodiscard]] Expected<bool> create_directory(std::string_view path);
[[nodiscard]] Expected<bool> file_exists(std::string_view path);
[[nodiscard]] Expected<std::string> read_file(std::string_view path);
[[nodiscard]] Expected<void> append_to_file(std::string_view path, std::string_view content);

// Writes `content` before the file's text. The file is replaced whole
// through a temporary file, so a failed write leaves it as it was.
[[nodiscard]] Expected<void> prepend_to_file(std::string_view path, std::string_view content);

// True when the file was removed; folders are never removed.
[[nodiscard]] Expected<bool> delete_file(std::string_view path);

}  // namespace quintavo::ide::plain
