#include "updater/update_apply.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "updater/executable_swap.h"
#include "updater/update_check.h"
#include "updater/update_files.h"

namespace quintavo::updater {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto kRestartExitDelay = 500ms;

}  // namespace

Result<void> discard_pending_update(const ExecutablePath& exe, const fs::path& file) {
    if (is_own_update_file(file)) {
        std::error_code ec;
        fs::remove(file, ec);
    }
    return set_pending_update(exe, false, "");
}

async::Task<Result<void>> verify_before_applying(UpdaterHost host, ExecutablePath exe, fs::path file) {
    auto verified = co_await reverify_update_file(host.source, file);
    if (verified && *verified) co_return Result<void>{};
    if (auto cleared = discard_pending_update(exe, file); !cleared) co_return tl::make_unexpected(cleared.error());
    if (!verified) co_return tl::make_unexpected("Update verification error: " + verified.error() + " - update cancelled");
    co_return tl::make_unexpected(
        std::string("Update file failed verification before applying - update cancelled for security"));
}

Result<void> check_update_size(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return tl::make_unexpected("Cannot read file metadata: " + ec.message());
    if (size < kMinApplyBytes) return tl::make_unexpected(fmt::format("Update file too small ({}bytes)", size));
    return {};
}

async::Task<Result<std::string>> apply_update_files(UpdaterHost host) {
    const ExecutablePath exe = host.executable;
    if (!has_pending_update(exe)) co_return tl::make_unexpected(std::string("No pending update to apply"));
    auto files = program_files(exe);
    if (!files) co_return tl::make_unexpected(files.error());
    auto pending = find_pending_update_file(exe);
    if (!pending) co_return tl::make_unexpected(pending.error());

    auto verified = co_await verify_before_applying(host, exe, *pending);
    if (!verified) co_return tl::make_unexpected(verified.error());
    if (auto sized = check_update_size(*pending); !sized) co_return tl::make_unexpected(sized.error());

    if (auto swapped = swap_in_update(*files, *pending, KeepBackup::Yes); !swapped)
        co_return tl::make_unexpected(swapped.error());
    if (auto removed = remove_old_program(*files); !removed)
        logf("⚠️ Warning: Could not delete .old file: {}", removed.error());

    const std::string version = stored_update_version(exe).value_or("");
    if (auto cleaned = cleanup_stale_update_files(exe, *pending); !cleaned)
        co_return tl::make_unexpected(cleaned.error());
    if (auto cleared = set_pending_update(exe, false, ""); !cleared) co_return tl::make_unexpected(cleared.error());
    if (!version.empty())
        if (auto marked = mark_update_applied(exe, version); !marked) co_return tl::make_unexpected(marked.error());
    co_return std::string(kAppliedText);
}

async::Task<Result<void>> restart_with_update(UpdaterHost host) {
    const ExecutablePath exe = host.executable;
    if (!has_pending_update(exe)) co_return tl::make_unexpected(std::string("No pending update to apply"));
    auto pending = find_pending_update_file(exe);
    if (!pending) co_return tl::make_unexpected(pending.error());

    auto verified = co_await reverify_update_file(host.source, *pending);
    if (!verified || !*verified) {
        if (auto cleared = discard_pending_update(exe, *pending); !cleared)
            co_return tl::make_unexpected(cleared.error());
        if (!verified) co_return tl::make_unexpected("Update verification failed: " + verified.error());
        co_return tl::make_unexpected(std::string("Update file failed final verification"));
    }

    // Taken before the swap: afterwards the running file's path names
    // "quintavo.old", not the new version.
    auto files = program_files(exe);
    if (!files) co_return tl::make_unexpected(files.error());
    auto applied = co_await apply_update_files(host);
    if (!applied) co_return tl::make_unexpected(applied.error());

    host.release_single_instance();
    if (auto launched = launch_program(files->program()); !launched)
        co_return tl::make_unexpected("Failed to restart: " + launched.error());
    schedule_exit(host, kRestartExitDelay);
    co_return Result<void>{};
}

}  // namespace quintavo::updater
