#pragma once
// Folders only the user can enter: what the program keeps where another
// local account must not reach it (the single-instance lock, update
// downloads). A folder qualifies when it is a real folder (not a link),
// belongs to the user and is closed to everyone else.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace quintavo::platform {

// Opens `dir` (O_DIRECTORY) when it qualifies; the checks are made on the
// opened folder, so the folder checked is the folder used. Else why not.
[[nodiscard]] tl::expected<int, std::string> open_private_folder(const std::filesystem::path& dir);

// Creates `dir` with mode 0700 (its parents as needed) when it is not
// there, then checks it as open_private_folder does; an existing folder is
// never changed. The folder, or why it cannot be used.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> ensure_private_folder(const std::filesystem::path& dir);

}  // namespace quintavo::platform
