#pragma once
// Where downloaded installers lie and how they are told apart: the update
// folders, the installer test, the tree search, and the clean-up. The walks
// follow links to folders but visit each folder once and go at most
// kMaxWalkDepth folders deep, so a link loop or a very deep tree ends.
// The clean-up deletes only inside the update folders.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "updater/update_state.h"

namespace quintavo::updater {

// The lower-case name of the desktop framework: its folder in the temporary
// folder, and its updater's working folder (the name + "-updater").
inline constexpr std::string_view kFrameworkName = "quintavo-framework";

// An installer holds more than this many bytes.
inline constexpr std::uintmax_t kMinInstallerBytes = 1'000'000;

inline constexpr std::size_t kMaxWalkDepth = 32;

// In search order: the temporary folder, its framework folders and
// "Quintavo", its folders named with "Quintavo" and "updater", then "temp"
// and "updates" beside the executable (when its folder is known). Folders
// need not exist.
[[nodiscard]] std::vector<std::filesystem::path> update_search_dirs(const ExecutablePath& exe);

// Calls `visit` on each entry of each update folder, in search order, until
// it answers true. A folder that cannot be listed is passed over; a listing
// error ends that folder.
void visit_update_folder_entries(const ExecutablePath& exe,
                                 const std::function<bool(const std::filesystem::directory_entry&)>& visit);

// A file whose lower-cased name ends in ".exe" and contains "quintavo",
// "installer" or "update" or starts with "app", of more than 1,000,000 bytes.
[[nodiscard]] bool is_installer_file(const std::filesystem::path& path);

// A file whose lower-cased name contains "quintavo": the only update files
// the updater deletes.
[[nodiscard]] bool is_own_update_file(const std::filesystem::path& path);

// The first installer of a depth-first walk in listing order, or
// "Directory does not exist: " / "No update file found in: " + folder.
[[nodiscard]] Result<std::filesystem::path> find_first_update_file(const std::filesystem::path& folder);

// The recorded download while it exists, else the first installer of the
// update folders, else "No downloaded update file found".
[[nodiscard]] Result<std::filesystem::path> find_pending_update_file(const ExecutablePath& exe);

// Deletes an applied installer (when it is there) and then its folder when
// that is empty and named like an update folder. A path outside the update
// folders is left alone and answered with the error.
[[nodiscard]] Result<void> cleanup_stale_update_files(const ExecutablePath& exe, const std::filesystem::path& path);

// The `cleanup_update_files` command: "Skipping cleanup - pending update
// exists" or "Update files cleaned up successfully".
[[nodiscard]] std::string cleanup_update_files(const ExecutablePath& exe);

}  // namespace quintavo::updater
