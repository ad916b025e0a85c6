#pragma once
// The installer download of `download_update_exe`: one at a time among the
// hosts that share a DownloadGate (the program's commands share one), with
// "update-download-progress" events to the page, the size check, the file
// in the user's private download folder (update_download_folder), the
// re-verification from disk and the pending record.

#include <cstdint>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/result.h"
#include "updater/updater.h"

namespace quintavo::updater {

inline constexpr const char* kDownloadProgressEvent = "update-download-progress";

// The progress in per cent of `received` bytes of `announced`: truncated,
// saturating at 0 and at the largest 32-bit value; 0 when no length was
// announced.
[[nodiscard]] std::uint32_t download_percent(std::uint64_t received, std::optional<std::uint64_t> announced);

// "Quintavo-" + version + "-update.exe".
[[nodiscard]] std::string update_file_name(const std::string& version);

// The success text, or the first failure's (see the command's texts). A
// recorded download of the offered version is reused only after it passes
// the re-verification again.
[[nodiscard]] async::Task<Result<std::string>> run_update_download(UpdaterHost host);

}  // namespace quintavo::updater
