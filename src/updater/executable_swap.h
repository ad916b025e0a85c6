#pragma once
// Putting a downloaded update in the place of the running executable, and
// starting it. The names beside the executable are fixed and do not follow
// the running file's own name: the new version always becomes "quintavo",
// the running file "quintavo.old", and the backup "quintavo.backup".
//
// The running file is never written: it is renamed out of the way, and the
// new file is written beside it under a temporary name, made executable,
// flushed and renamed into place, so "quintavo" is never a torn file.

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "updater/update_state.h"

namespace quintavo::updater {

inline constexpr std::string_view kProgramFileName = "quintavo";
inline constexpr std::string_view kOldProgramFileName = "quintavo.old";
inline constexpr std::string_view kBackupProgramFileName = "quintavo.backup";

struct ProgramFiles {
    std::filesystem::path running;  // the running executable, as the system named it
    std::filesystem::path folder;   // its folder

    [[nodiscard]] std::filesystem::path program() const { return folder / kProgramFileName; }
    [[nodiscard]] std::filesystem::path old_program() const { return folder / kOldProgramFileName; }
    [[nodiscard]] std::filesystem::path backup() const { return folder / kBackupProgramFileName; }
};

// "Failed to get current exe: " + reason, or "Failed to get exe directory".
[[nodiscard]] Result<ProgramFiles> program_files(const ExecutablePath& exe);

enum class KeepBackup : bool { No, Yes };

// When the running executable's path exists, renames it to "quintavo.old"
// (replacing a file of that name) and, with a backup, copies that to
// "quintavo.backup" (replacing the earlier one); then writes `update` as
// "quintavo". A failed step undoes what came before, each undo ignoring its
// own failure:
//   "Failed to rename current exe: " + reason   nothing was changed
//   "Failed to create backup: " + reason        the executable is back under its path
//   "Failed to copy new exe: " + reason         "quintavo.old", when there, is back
//                                               as "quintavo" (a ".backup" stays)
[[nodiscard]] Result<void> swap_in_update(const ProgramFiles& files, const std::filesystem::path& update,
                                          KeepBackup backup);

// After a failed launch: "quintavo" goes and "quintavo.old", when it exists,
// is renamed back to "quintavo". Failures are ignored.
void put_old_program_back(const ProgramFiles& files);

// Deletes "quintavo.old" when it exists; the system's reason when that
// fails. Linux lets a running file be deleted; its process keeps running.
[[nodiscard]] Result<void> remove_old_program(const ProgramFiles& files);

// Starts `program` with no arguments, neither waited for nor kept; it
// inherits the working folder, the environment and the standard streams.
// The error is the system's reason, also when the file cannot be executed.
[[nodiscard]] Result<void> launch_program(const std::filesystem::path& program);

}  // namespace quintavo::updater
