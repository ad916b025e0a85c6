#pragma once
// The page's question whether an update exists and in which state it is.

#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/json.h"
#include "core/result.h"
#include "updater/update_client.h"
#include "updater/updater.h"

namespace quintavo::updater {

// "status" is "downloading", "pending-restart", "up-to-date", "downloaded"
// or "available".
struct UpdateStatusInfo {
    std::string status;
    std::string version;
    std::string details;
};

// The update server's offer as the start-up check and the status command
// ask for it: "Failed to get updater: " or "Update check failed: " + reason.
[[nodiscard]] async::Task<Result<std::optional<Release>>> ask_update_server(UpdaterSource source);

// {"status", "version", "details"}, in this order.
[[nodiscard]] Json to_json(const UpdateStatusInfo& info);

// A running download or a pending record answers without asking the
// server; otherwise the offered release is looked for among the downloads,
// and a found one is recorded as pending, with its path. Reports only: no download, no
// event. Fails with "Failed to get updater: " / "Update check failed: " and
// the reason, or the recording's error.
[[nodiscard]] async::Task<Result<UpdateStatusInfo>> check_update_available_custom(UpdaterHost host);

}  // namespace quintavo::updater
