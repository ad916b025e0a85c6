#pragma once
// What the program takes from the desktop, through GIO: the file manager
// (over D-Bus) and the default handler of an item or address (the file
// manager for a folder, the browser for a web address). No child process of
// ours and no shell are involved. Each call may block briefly (it starts a process or asks the
// session bus): run it off the main thread. Errors are GIO's text.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace quintavo::platform {

// Opens the item with the desktop's default application for it, without
// waiting for that application.
[[nodiscard]] tl::expected<void, std::string> open_with_default_application(const std::filesystem::path& path);

// Shows the item in the desktop's file manager: the freedesktop
// FileManager1.ShowItems call on the session bus. Where no file manager
// answers it (no session bus, no such service), the folder that holds the
// item is opened with its default application instead.
[[nodiscard]] tl::expected<void, std::string> show_in_file_manager(const std::filesystem::path& item);

// Opens an address with the desktop's default handler for its scheme, without
// waiting for the handler.
[[nodiscard]] tl::expected<void, std::string> open_with_default_handler(const std::string& uri);

}  // namespace quintavo::platform
