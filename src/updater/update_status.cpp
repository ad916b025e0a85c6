#include "updater/update_status.h"

#include <sys/stat.h>

#include "quintavo/version.h"
#include "updater/update_check.h"
#include "updater/update_download.h"
#include "updater/update_files.h"

namespace quintavo::updater {
namespace fs = std::filesystem;
namespace {

bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

async::Task<Result<std::optional<Release>>> ask_update_server(UpdaterSource source) {
    auto updater = get_updater(source);
    if (!updater) co_return tl::make_unexpected("Failed to get updater: " + updater.error());
    auto offered = co_await check_for_update(std::move(*updater));
    if (!offered) co_return tl::make_unexpected("Update check failed: " + offered.error());
    co_return std::move(*offered);
}

Json to_json(const UpdateStatusInfo& info) {
    return Json{{"status", info.status}, {"version", info.version}, {"details", info.details}};
}

async::Task<Result<UpdateStatusInfo>> check_update_available_custom(UpdaterHost host) {
    if (host.downloads && host.downloads->in_progress())
        co_return UpdateStatusInfo{"downloading", "Downloading...", "Update is currently downloading"};
    const ExecutablePath exe = host.executable;
    if (has_pending_update(exe)) co_return UpdateStatusInfo{"pending-restart", "Unknown", pending_update_version_text(exe)};

    auto offered = co_await ask_update_server(host.source);
    if (!offered) co_return tl::make_unexpected(offered.error());
    if (!*offered) co_return UpdateStatusInfo{"up-to-date", std::string(kVersion), "App is up to date"};
    const std::string version = (*offered)->version_text;
    if (is_version_applied(exe, version)) {
        if (version == kVersion)
            co_return UpdateStatusInfo{"up-to-date", std::string(kVersion), "Already running latest version"};
        // Recorded as applied, yet this program is another version: stale.
        (void)remove_applied_version(exe, version);
    }
    auto found = find_update_file_for_version(exe, version);
    if (found && *found && metadata_readable(**found)) {
        if (auto recorded = record_found_update(exe, version, **found); !recorded)
            co_return tl::make_unexpected(recorded.error());
        co_return UpdateStatusInfo{"downloaded", version, "Update downloaded and ready to install"};
    }
    co_return UpdateStatusInfo{"available", version, "New version available"};
}

}  // namespace quintavo::updater
