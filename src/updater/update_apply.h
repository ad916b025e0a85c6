#pragma once
// Applying the pending update in place of the running executable, with and
// without starting the new version.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/result.h"
#include "updater/updater.h"

namespace quintavo::updater {

inline constexpr std::string_view kAppliedText = "Update applied successfully. Restart to use new version.";

// Verifies the pending file once more and swaps the bytes that passed in as
// "quintavo", keeping the running file as "quintavo.old" and as
// "quintavo.backup"; then the used file is cleaned up, the pending record
// cleared and the version marked applied. The error is the first failing
// step's text; a failed verification also deletes the file (when it is one
// of ours) and clears the record. Applies and restarts, of this process or
// another, hold one SwapLock: an overlapping one fails with its text.
[[nodiscard]] async::Task<Result<std::string>> apply_update_files(UpdaterHost host);

// Verifies, applies (under the same lock), gives up the single-instance lock, starts
// "<executable folder>/quintavo" (the name taken before the swap: afterwards
// the running file's path names "quintavo.old") and ends the program 500 ms
// later through the host, once its history is written.
[[nodiscard]] async::Task<Result<void>> restart_with_update(UpdaterHost host);

// The steps the start-up check shares with the apply.

// Deletes the pending file when it is an update file of ours in an update
// folder (a failure is ignored) and clears the pending record; the
// clearing's error.
[[nodiscard]] Result<void> discard_pending_update(const ExecutablePath& exe, const std::filesystem::path& file);

// After a completed swap: the used file is cleaned up; one recorded outside
// today's update folders is left where it is, with one line, and the swap
// still counts as done. The clean-up's error.
[[nodiscard]] Result<void> remove_used_update_file(const ExecutablePath& exe, const std::filesystem::path& file);

// The verification right before a swap: the bytes that passed, which are
// the ones to install. An error E or a refusal discards the file; the text
// is then the clearing's error, else "Update verification error: " + E +
// " - update cancelled" or "Update file failed verification before applying
// - update cancelled for security".
[[nodiscard]] async::Task<Result<std::string>> verify_before_applying(UpdaterHost host, ExecutablePath exe,
                                                                      std::filesystem::path file);

}  // namespace quintavo::updater
