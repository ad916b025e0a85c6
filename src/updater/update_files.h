#pragma once
// Where downloaded installers lie and how they are told apart: the update
// folders, the installer test, the tree search, and the clean-up.
//
// Another local account must not be able to hand the updater a file: only
// folders no one else can write (the user's or the system's, without write
// bits for group and others) are listed, only regular files of the user's
// are taken, and no link is followed below a search folder. The walks visit
// each folder once and go at most kMaxWalkDepth folders deep. The clean-up
// deletes only inside the update folders.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <tl/expected.hpp>

#include "core/result.h"
#include "updater/update_state.h"

namespace quintavo::updater {

// The lower-case name of the desktop framework: its folder in the temporary
// folder, and its updater's working folder (the name + "-updater").
inline constexpr std::string_view kFrameworkName = "quintavo-framework";

// An installer holds more than this many bytes.
inline constexpr std::uintmax_t kMinInstallerBytes = 1'000'000;

inline constexpr std::size_t kMaxWalkDepth = 32;

// The user's private folder that downloads go to: "Quintavo/updates" in the
// local data folder. Made (0700) and checked like the single-instance
// folder by update_download_folder; none when the data folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> update_download_folder_path();
[[nodiscard]] Result<std::filesystem::path> update_download_folder();

// Whether no one but the user (or the system) can write the folder `st`
// describes; whether `st` is a regular file of the user's.
[[nodiscard]] bool closed_folder(const struct stat& st);
[[nodiscard]] bool own_regular_file(const struct stat& st);

// Why an update file was not read; `oversized` when it is beyond the bound.
struct UpdateReadError {
    bool oversized = false;
    std::string message;
};

// The bytes of the update file at `path`, read once from one descriptor: a
// regular file of the user's (not a link), in a folder no one else can
// write, of at most `max_bytes`. A pipe or a device never blocks the read.
[[nodiscard]] tl::expected<std::string, UpdateReadError> read_update_file(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes);

// The name a download has in the private download folder until it is
// whole and renamed to its installer's name.
inline constexpr std::string_view kPartialDownloadPrefix = ".Quintavo-download-";

// Removes the partial downloads an earlier run left in the private download
// folder (a download killed while it was written): the user's regular files
// named kPartialDownloadPrefix + anything, never a link or another's file.
// Call while no download of this run can be writing one.
void remove_partial_downloads();

// Writes `bytes` to a new file in `folder` named `prefix` + a random part
// (made with O_EXCL, so nothing already there is opened), with `mode`, and
// flushes it; its path, for the caller to rename into place.
[[nodiscard]] Result<std::filesystem::path> write_fresh_file(const std::filesystem::path& folder,
                                                             std::string_view prefix, std::string_view bytes,
                                                             unsigned mode);

// In search order: the private download folder (when known), the temporary folder, its framework folders and
// "Quintavo", its folders named with "Quintavo" and "updater", then "temp"
// and "updates" beside the executable (when its folder is known). Folders
// need not exist.
[[nodiscard]] std::vector<std::filesystem::path> update_search_dirs(const ExecutablePath& exe);

// Calls `visit` on each entry of each update folder that no one else can
// write, in search order, until it answers true. A folder that cannot be
// listed is passed over; a listing error ends that folder.
void visit_update_folder_entries(const ExecutablePath& exe,
                                 const std::function<bool(const std::filesystem::directory_entry&)>& visit);

// A file whose lower-cased name ends in ".exe" and contains "quintavo",
// "installer" or "update" or starts with "app", of more than 1,000,000 bytes;
// a regular file of the user's, not a link.
[[nodiscard]] bool is_installer_file(const std::filesystem::path& path);

// A file whose lower-cased name contains "quintavo": the only update files
// the updater deletes.
[[nodiscard]] bool is_own_update_file(const std::filesystem::path& path);

// The first installer of a depth-first walk in listing order, through
// folders no one else can write and no links, or
// "Directory does not exist: " / "No update file found in: " + folder.
[[nodiscard]] Result<std::filesystem::path> find_first_update_file(const std::filesystem::path& folder);

// The recorded download while it exists, else the first installer of the
// update folders, else "No downloaded update file found".
[[nodiscard]] Result<std::filesystem::path> find_pending_update_file(const ExecutablePath& exe);

// Whether `path` lies in one of the update folders (links and ".." resolved).
[[nodiscard]] bool in_update_folder(const ExecutablePath& exe, const std::filesystem::path& path);

// Deletes an applied installer (when it is there) and then its folder when
// that is empty and named like an update folder. A path outside the update
// folders is left alone and answered with the error.
[[nodiscard]] Result<void> cleanup_stale_update_files(const ExecutablePath& exe, const std::filesystem::path& path);

// The `cleanup_update_files` command: "Skipping cleanup - pending update
// exists" or "Update files cleaned up successfully".
[[nodiscard]] std::string cleanup_update_files(const ExecutablePath& exe);

}  // namespace quintavo::updater
