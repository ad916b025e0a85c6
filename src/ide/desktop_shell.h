#pragma once
// What the workspace takes from the desktop, through GIO: the trash
// (freedesktop Trash: the item can be restored with the desktop's tools) and
// the default handler of an item (the file manager for a folder). No child
// process of ours and no shell are involved. Both block; run them on a pool.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace quintavo::ide {

// Moves the file or folder (with its content) to the user's trash. Never
// deletes outright: where no trash can be had, the error says so. The error
// is GIO's text.
[[nodiscard]] tl::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

// Opens the item with the desktop's default application for it, without
// waiting for that application. The error is GIO's text.
[[nodiscard]] tl::expected<void, std::string> open_with_default_application(const std::filesystem::path& path);

}  // namespace quintavo::ide
