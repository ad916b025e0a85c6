#pragma once
// Putting a downloaded update in the place of the running executable, and
// starting it. The names beside the executable are fixed and do not follow
// the running file's own name: the new version always becomes "quintavo",
// the running file "quintavo.old", and the backup "quintavo.backup".
//
// "quintavo" exists at every moment of a swap, so a crash or a kill at any
// step leaves a program to start: the new file is written and flushed under
// a temporary name first, the old file is kept as "quintavo.old" (and the
// backup) by hard links made before, and only then is the new file renamed
// over "quintavo" (Linux lets a running file be replaced so). The running
// file is never written.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "updater/update_state.h"

namespace quintavo::updater {

inline constexpr std::string_view kProgramFileName = "quintavo";
inline constexpr std::string_view kOldProgramFileName = "quintavo.old";
inline constexpr std::string_view kBackupProgramFileName = "quintavo.backup";

// What a swap leaves beside the executable while it runs; a killed swap's
// leftovers are removed by remove_leftovers.
inline constexpr std::string_view kSwapTempPrefix = ".quintavo.swap-";

struct ProgramFiles {
    std::filesystem::path running;  // the running executable, as the system named it
    std::filesystem::path folder;   // its folder

    [[nodiscard]] std::filesystem::path program() const { return folder / kProgramFileName; }
    [[nodiscard]] std::filesystem::path old_program() const { return folder / kOldProgramFileName; }
    [[nodiscard]] std::filesystem::path backup() const { return folder / kBackupProgramFileName; }
};

// "Failed to get current exe: " + reason, or "Failed to get exe directory".
[[nodiscard]] Result<ProgramFiles> program_files(const ExecutablePath& exe);

// One apply or restart at a time, across processes and within one: an
// advisory lock on ".update.lock" in the executable's folder, held while
// the object lives. Taking it never waits.
class SwapLock {
public:
    // The lock, or "Another update is being applied" while it is held, or
    // "Failed to lock the update: " + reason.
    [[nodiscard]] static Result<SwapLock> take(const ProgramFiles& files);
    SwapLock(SwapLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SwapLock& operator=(SwapLock&&) = delete;
    SwapLock(const SwapLock&) = delete;
    SwapLock& operator=(const SwapLock&) = delete;
    ~SwapLock();

private:
    explicit SwapLock(int fd) : fd_(fd) {}
    int fd_;
};

enum class KeepBackup : bool { No, Yes };

// The steps of a swap, each reported once it is done.
enum class SwapStep { NewFileWritten, BackupKept, OldKept, NewFileInPlace };
using SwapObserver = std::function<void(SwapStep)>;

// Writes `update` (the verified bytes) beside the executable under a
// temporary name, executable and flushed; with a backup, keeps the running
// file as "quintavo.backup" (replacing the earlier one); keeps it as
// "quintavo.old" (replacing a file of that name); then renames the new file
// over "quintavo". When the running file had another name, that name goes
// last. A failed step removes the temporary file; "quintavo" is untouched:
//   "Failed to copy new exe: " + reason         writing or renaming the new file
//   "Failed to create backup: " + reason        a ".backup" may be the running file
//   "Failed to rename current exe: " + reason   keeping "quintavo.old"
// `observe` sees each step done (tests stop a swap between its steps).
[[nodiscard]] Result<void> swap_in_update(const ProgramFiles& files, std::string_view update, KeepBackup backup,
                                          const SwapObserver& observe = {});

// After a failed launch: "quintavo.old", when it exists, is renamed over
// "quintavo". Failures are ignored.
void put_old_program_back(const ProgramFiles& files);

// Deletes "quintavo.old" when it exists and "quintavo" does too, so that it
// never deletes the only program; the system's reason when that fails.
// Linux lets a running file be deleted; its process keeps running.
[[nodiscard]] Result<void> remove_old_program(const ProgramFiles& files);

// At start: what an earlier swap left. "quintavo.old" goes as
// remove_old_program says, but not when it is the running file; the
// temporary files of a swap that was killed go too. Failures are ignored.
void remove_leftovers(const ProgramFiles& files);

// Starts `program` with no arguments, neither waited for nor kept; it
// inherits the working folder, the environment and the standard streams.
// The error is the system's reason, also when the file cannot be executed.
[[nodiscard]] Result<void> launch_program(const std::filesystem::path& program);

}  // namespace quintavo::updater
