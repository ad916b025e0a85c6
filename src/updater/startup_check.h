#pragma once
// The start-up update check, run once at every start and on the page's
// request: it finishes an update an earlier run downloaded, else asks the
// update endpoint whether a newer version exists and tells the page.

#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/result.h"
#include "updater/updater.h"

namespace quintavo::updater {

inline constexpr std::string_view kRelaunchingText = "Updated and relaunching...";

// Under the swap lock, removes what an earlier swap left (remove_leftovers);
// then, for a pending update, verifies its file twice, swaps the bytes that
// passed the second verification in as "quintavo" (no backup), starts it
// and ends this program 100 ms later. The pending record is cleared before the start,
// so that the new process does not apply it again, and recorded again when
// the start fails; the used file goes only once the new process runs, and
// from then on the exit is scheduled whatever else fails. Without a pending
// update, or when finishing it failed, it runs the update check: events
// "update-download-complete" or "update-available". The texts are the
// outcome's; the failures are those of clearing or recording the pending
// record, getting the updater and the check.
[[nodiscard]] async::Task<Result<std::string>> run_startup_update_check(UpdaterHost host);

}  // namespace quintavo::updater
