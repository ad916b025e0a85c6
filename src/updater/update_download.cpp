#include "updater/update_download.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "core/log.h"
#include "core/os_text.h"
#include "updater/update_check.h"
#include "updater/update_files.h"

namespace quintavo::updater {
namespace fs = std::filesystem;

namespace {

void emit_progress(const EventSinkPtr& events, std::uint32_t percent) {
    if (events) (void)events->emit(kDownloadProgressEvent, Json(percent));
}

// The recorded download of `version`, when it is large enough to be one.
std::optional<fs::path> reusable_download(const ExecutablePath& exe, const std::string& version) {
    auto path = downloaded_update_path(exe);
    if (!path) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec || size <= kMinInstallerBytes) return std::nullopt;
    auto stored = stored_update_version(exe);
    if (!stored || *stored != version) return std::nullopt;
    return path;
}

}  // namespace

std::uint32_t download_percent(std::uint64_t received, std::optional<std::uint64_t> announced) {
    if (!announced) return 0;
    const double percent = static_cast<double>(received) / static_cast<double>(*announced) * 100.0;
    if (std::isnan(percent) || percent <= 0.0) return 0;
    if (percent >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(percent);
}

std::string update_file_name(const std::string& version) { return "Quintavo-" + version + "-update.exe"; }

async::Task<Result<std::string>> run_update_download(UpdaterHost host) {
    // A host without a gate shares it with no other download.
    const auto gate = host.downloads ? host.downloads : std::make_shared<DownloadGate>();
    const auto claim = gate->try_claim();
    if (!claim) {
        log_line("⚠️ download_update_exe called but download already in progress - ignoring");
        co_return tl::make_unexpected(std::string("Download already in progress"));
    }

    auto updater = get_updater(host.source);
    if (!updater) co_return tl::make_unexpected("Failed to get updater: " + updater.error());
    auto checked = co_await check_for_update(*updater);
    if (!checked) co_return tl::make_unexpected("Update check failed: " + checked.error());
    if (!*checked) co_return tl::make_unexpected(std::string("No update available"));
    const Release release = std::move(**checked);
    const std::string& version = release.version_text;

    // A file an earlier call left is used again only once it passes the
    // checks of a fresh download.
    if (auto earlier = reusable_download(host.executable, version)) {
        auto reverified = co_await reverify_update_file(host.source, *earlier);
        if (reverified && *reverified) {
            if (auto pending = set_pending_update(host.executable, true, version); !pending)
                co_return tl::make_unexpected(std::move(pending.error()));
            co_return "Update v" + version + " already downloaded and verified";
        }
    }

    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    OnChunk on_chunk = [events = host.events, received](std::size_t bytes, std::optional<std::uint64_t> announced) {
        const std::uint64_t total = received->fetch_add(bytes) + bytes;
        emit_progress(events, download_percent(total, announced));
    };
    OnFinish on_finish = [events = host.events] { emit_progress(events, 100); };
    auto body = co_await download_release(*updater, release, std::move(on_chunk), std::move(on_finish));
    if (!body) co_return tl::make_unexpected("Download failed: " + body.error());
    if (body->size() < kMinInstallerBytes)
        co_return tl::make_unexpected(std::string("Downloaded file too small, might be corrupted"));

    // Into the user's private folder, never the shared temporary folder,
    // where another account could take the name first or swap the file.
    // Named from the parsed version, so no text of the server shapes the path.
    auto folder = update_download_folder();
    if (!folder) co_return tl::make_unexpected("Failed to save file: " + folder.error());
    const fs::path path = *folder / update_file_name(to_string(release.version));
    auto written = write_fresh_file(*folder, kPartialDownloadPrefix, *body, 0600);
    if (!written) co_return tl::make_unexpected("Failed to save file: " + written.error());
    if (::rename(written->c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(written->c_str());
        co_return tl::make_unexpected("Failed to save file: " + os_text(error));
    }
    body->clear();
    body->shrink_to_fit();

    auto reverified = co_await reverify_update_file(host.source, path);
    if (!reverified || !*reverified) {
        std::error_code ec;
        fs::remove(path, ec);
        if (!reverified)
            co_return tl::make_unexpected("Update re-verification error: " + reverified.error() + " - file deleted");
        co_return tl::make_unexpected(std::string("Downloaded update failed re-verification - file deleted for security"));
    }

    auto recorded = change_update_state(host.executable, [&](UpdateState& state) {
        state.downloaded_file_path = recordable_path(path);
        state.version = version;
        state.timestamp = unix_seconds_now();
        return true;
    });
    if (!recorded) co_return tl::make_unexpected(std::move(recorded.error()));
    if (auto pending = set_pending_update(host.executable, true, version); !pending)
        co_return tl::make_unexpected(std::move(pending.error()));
    co_return "Update v" + version + " downloaded and verified successfully";
}

}  // namespace quintavo::updater
