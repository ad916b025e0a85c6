#include "updater/startup_check.h"

#include <chrono>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "quintavo/version.h"
#include "updater/executable_swap.h"
#include "updater/update_apply.h"
#include "updater/update_check.h"
#include "updater/update_files.h"
#include "updater/update_status.h"

namespace quintavo::updater {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto kStartupExitDelay = 100ms;

// Step by step as at the other apply, without the backup; a failure before
// the launch leaves "quintavo" and the pending record as they were (apart
// from a failed verification, which discards the file). Once the new process
// runs, the exit is scheduled whatever fails after it: the failure is only
// printed.
async::Task<Result<void>> apply_and_relaunch(UpdaterHost host, ProgramFiles files, fs::path pending) {
    const ExecutablePath exe = host.executable;
    auto verified = co_await verify_before_applying(host, exe, pending);
    if (!verified) co_return tl::make_unexpected(verified.error());
    const std::string version = stored_update_version(exe).value_or("");

    if (auto swapped = swap_in_update(files, *verified, KeepBackup::No); !swapped)
        co_return tl::make_unexpected(swapped.error());
    // The new process runs this check too: it must not find the update
    // still pending and swap again.
    if (auto cleared = set_pending_update(exe, false, ""); !cleared) {
        put_old_program_back(files);
        co_return tl::make_unexpected(cleared.error());
    }
    host.release_single_instance();
    if (auto launched = launch_program(files.program()); !launched) {
        put_old_program_back(files);
        (void)set_pending_update(exe, true, version);
        co_return tl::make_unexpected("Failed to launch new exe: " + launched.error());
    }

    (void)remove_old_program(files);
    auto finished = remove_used_update_file(exe, pending);
    if (finished && !version.empty()) finished = mark_update_applied(exe, version);
    if (!finished) logf("❌ Failed to apply update: {}", finished.error());
    schedule_exit(host, kStartupExitDelay);
    co_return Result<void>{};
}

async::Task<Result<std::string>> check_for_newer_version(UpdaterHost host, ExecutablePath exe) {
    auto offered = co_await ask_update_server(host.source);
    if (!offered) co_return tl::make_unexpected(offered.error());
    if (!*offered) co_return std::string("No updates available - app is up to date");
    const std::string version = (*offered)->version_text;
    if (version == kVersion && is_version_applied(exe, version))
        co_return "Already running latest version v" + version;

    auto found = find_update_file_for_version(exe, version);
    std::error_code ec;
    if (found && *found && fs::exists(**found, ec)) {
        if (auto recorded = record_found_update(exe, version, **found); !recorded)
            co_return tl::make_unexpected(recorded.error());
        if (host.events) (void)host.events->emit("update-download-complete", Json{{"status", "download-complete"}});
        co_return "Update v" + version + " ready for restart";
    }
    if (host.events) (void)host.events->emit("update-available", Json{{"version", version}, {"status", "available"}});
    co_return std::string("New version available");
}

}  // namespace

async::Task<Result<std::string>> run_startup_update_check(UpdaterHost host) {
    const ExecutablePath exe = host.executable;
    // Held while the earlier run's partial downloads go, so a download this
    // run has already started keeps its file.
    if (auto claim = host.downloads ? host.downloads->try_claim() : DownloadGate::Claim(); claim || !host.downloads)
        remove_partial_downloads();
    auto files = program_files(exe);
    // Held through the apply, so that no other apply or restart swaps at
    // the same time; without it the leftovers may still be in use.
    std::optional<Result<SwapLock>> lock;
    if (files) {
        lock.emplace(SwapLock::take(*files));
        if (*lock) remove_leftovers(*files);
    }
    if (has_pending_update(exe)) {
        auto pending = find_pending_update_file(exe);
        if (!pending) {
            if (auto cleared = set_pending_update(exe, false, ""); !cleared)
                co_return tl::make_unexpected(cleared.error());
        } else {
            auto verified = co_await reverify_update_file(host.source, *pending);
            if (verified && *verified) {
                Result<void> relaunched;
                if (!files) relaunched = tl::make_unexpected(files.error());
                else if (!*lock) relaunched = tl::make_unexpected(lock->error());
                else relaunched = co_await apply_and_relaunch(host, *files, *pending);
                if (relaunched) co_return std::string(kRelaunchingText);
                logf("❌ Failed to apply update: {}", relaunched.error());
            } else {
                if (!verified) logf("❌ Pending update verification error: {} - removing...", verified.error());
                else log_line("❌ Pending update failed verification - removing...");
                if (auto cleared = discard_pending_update(exe, *pending); !cleared)
                    co_return tl::make_unexpected(cleared.error());
            }
        }
    }
    lock.reset();
    co_return co_await check_for_newer_version(host, exe);
}

}  // namespace quintavo::updater
