#include "updater/update_check.h"

#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "updater/update_files.h"
#include "updater/verify.h"

namespace quintavo::updater {
namespace fs = std::filesystem;

async::Task<Result<std::optional<std::string>>> reverify_update_file(UpdaterSource source, fs::path path) {
    // Read once: these bytes, and no later read of the path, are what passes.
    // A file beyond the download limit is no download of ours: it fails.
    auto read = read_update_file(path, source.limits.max_download_bytes);
    if (!read && !read.error().oversized)
        co_return tl::make_unexpected("Failed to read update file: " + read.error().message);
    std::string bytes = read ? std::move(*read) : std::string();
    auto updater = get_updater(source);
    if (!updater) co_return tl::make_unexpected("Failed to get updater: " + updater.error());
    auto pubkey = updater->settings.pubkey;
    auto release = co_await check_for_update(std::move(*updater));
    if (!release) co_return tl::make_unexpected("Update check failed: " + release.error());
    if (!*release) co_return tl::make_unexpected(std::string("No update available for verification"));

    std::error_code ec;
    const bool passes = read && bytes.size() > kMinInstallerBytes &&
                        verify_release_signature(bytes, **release, pubkey).has_value() &&
                        (static_cast<void>(fs::status(path, ec)), !ec);
    if (!passes) {
        log_line("❌ Update file re-verification failed");
        co_return std::optional<std::string>{};
    }
    co_return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<fs::path>> find_update_file_for_version(const ExecutablePath& exe, const std::string& version) {
    std::optional<fs::path> found;
    visit_update_folder_entries(exe, [&](const fs::directory_entry& entry) {
        std::error_code kind;
        const std::string name = paths::path_to_string(entry.path().filename());
        if (entry.is_directory(kind) && !entry.is_symlink(kind) && name.find("updater") != std::string::npos &&
            name.find(version) != std::string::npos) {
            if (auto file = find_first_update_file(entry.path())) found = std::move(*file);
        }
        return found.has_value();
    });
    return found;
}

}  // namespace quintavo::updater
