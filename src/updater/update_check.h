#pragma once
// The last check of a downloaded file before it is trusted, and the search
// for a file an earlier download left for a given version.

#include <filesystem>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/result.h"
#include "updater/update_client.h"
#include "updater/update_state.h"

namespace quintavo::updater {

// Reads the file once (read_update_file) and asks the update server for the
// offered release, then checks those bytes against it: more than 1,000,000
// bytes (and within the download limit), a valid signature of the
// configured key for the offered file, the file still there. The bytes that
// passed, which are what may be installed; none (after the line "❌ Update
// file re-verification failed") when they fail; an error when the file
// cannot be read ("Failed to read update file: "), the updater cannot be
// made ("Failed to get updater: "), the check fails ("Update check failed: ")
// or nothing is offered ("No update available for verification").
[[nodiscard]] async::Task<Result<std::optional<std::string>>> reverify_update_file(UpdaterSource source,
                                                                                   std::filesystem::path path);

// The first installer inside a sub-folder of an update folder whose name
// contains "updater" and `version` (both case-sensitive), or none.
[[nodiscard]] Result<std::optional<std::filesystem::path>> find_update_file_for_version(const ExecutablePath& exe,
                                                                                     const std::string& version);

}  // namespace quintavo::updater
