#include "updater/update_apply.h"

#include <chrono>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "core/paths.h"
#include "updater/executable_swap.h"
#include "updater/update_check.h"
#include "updater/update_files.h"

namespace quintavo::updater {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto kRestartExitDelay = 500ms;

// The steps of the apply once the lock is held.
async::Task<Result<std::string>> apply_locked(UpdaterHost host, ProgramFiles files) {
    const ExecutablePath exe = host.executable;
    if (!has_pending_update(exe)) co_return tl::make_unexpected(std::string("No pending update to apply"));
    auto pending = find_pending_update_file(exe);
    if (!pending) co_return tl::make_unexpected(pending.error());

    auto verified = co_await verify_before_applying(host, exe, *pending);
    if (!verified) co_return tl::make_unexpected(verified.error());

    if (auto swapped = swap_in_update(files, *verified, KeepBackup::Yes); !swapped)
        co_return tl::make_unexpected(swapped.error());
    if (auto removed = remove_old_program(files); !removed)
        logf("⚠️ Warning: Could not delete .old file: {}", removed.error());

    const std::string version = stored_update_version(exe).value_or("");
    if (auto cleaned = remove_used_update_file(exe, *pending); !cleaned) co_return tl::make_unexpected(cleaned.error());
    if (auto cleared = set_pending_update(exe, false, ""); !cleared) co_return tl::make_unexpected(cleared.error());
    if (!version.empty())
        if (auto marked = mark_update_applied(exe, version); !marked) co_return tl::make_unexpected(marked.error());
    co_return std::string(kAppliedText);
}

// The program's files with the swap lock held over them, once an update is
// pending. The files are named before the swap: afterwards the running
// file's path names "quintavo.old", not the new version.
struct HeldSwap {
    ProgramFiles files;
    SwapLock lock;
};

Result<HeldSwap> hold_pending_swap(const ExecutablePath& exe) {
    if (!has_pending_update(exe)) return tl::make_unexpected(std::string("No pending update to apply"));
    auto files = program_files(exe);
    if (!files) return tl::make_unexpected(files.error());
    auto lock = SwapLock::take(*files);
    if (!lock) return tl::make_unexpected(lock.error());
    return HeldSwap{std::move(*files), std::move(*lock)};
}

}  // namespace

Result<void> discard_pending_update(const ExecutablePath& exe, const fs::path& file) {
    // The path may come from the record, which anyone who can write the
    // executable's folder may edit: only an update file of ours in an update
    // folder is deleted.
    struct stat st {};
    if (is_own_update_file(file) && in_update_folder(exe, file) && ::lstat(file.c_str(), &st) == 0 &&
        own_regular_file(st)) {
        std::error_code ec;
        fs::remove(file, ec);
    }
    return set_pending_update(exe, false, "");
}

Result<void> remove_used_update_file(const ExecutablePath& exe, const fs::path& file) {
    if (!in_update_folder(exe, file)) {
        logf("⚠️ Update file left in place: {} is not in an update folder", paths::path_to_string(file));
        return {};
    }
    return cleanup_stale_update_files(exe, file);
}

async::Task<Result<std::string>> verify_before_applying(UpdaterHost host, ExecutablePath exe, fs::path file) {
    auto verified = co_await reverify_update_file(host.source, file);
    if (verified && *verified) co_return std::move(**verified);
    if (auto cleared = discard_pending_update(exe, file); !cleared) co_return tl::make_unexpected(cleared.error());
    if (!verified) co_return tl::make_unexpected("Update verification error: " + verified.error() + " - update cancelled");
    co_return tl::make_unexpected(
        std::string("Update file failed verification before applying - update cancelled for security"));
}

async::Task<Result<std::string>> apply_update_files(UpdaterHost host) {
    auto held = hold_pending_swap(host.executable);
    if (!held) co_return tl::make_unexpected(held.error());
    co_return co_await apply_locked(host, held->files);
}

async::Task<Result<void>> restart_with_update(UpdaterHost host) {
    const ExecutablePath exe = host.executable;
    // Held until the new version runs: one swap, one launch.
    auto held = hold_pending_swap(exe);
    if (!held) co_return tl::make_unexpected(held.error());
    const ProgramFiles& files = held->files;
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

    auto applied = co_await apply_locked(host, files);
    if (!applied) co_return tl::make_unexpected(applied.error());

    host.release_single_instance();
    if (auto launched = launch_program(files.program()); !launched)
        co_return tl::make_unexpected("Failed to restart: " + launched.error());
    schedule_exit(host, kRestartExitDelay);
    co_return Result<void>{};
}

}  // namespace quintavo::updater
