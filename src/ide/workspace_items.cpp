#include "ide/workspace_items.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/log.h"
#include "core/os_text.h"
#include "core/paths.h"
#include "ide/file_write.h"
#include "platform/desktop_shell.h"

namespace quintavo::ide {
namespace fs = std::filesystem;
using async::run_blocking;

namespace {

// Renames without ever replacing what is at `to`.
tl::expected<void, std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return tl::make_unexpected(os_text(errno));
    // A file system without the flag: test first (a narrow race remains).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return tl::make_unexpected(os_text(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

bool exists_without_following(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The root opens as itself (what holds it lies outside the workspace); any
// other item is shown in its folder; a missing one opens the nearest folder
// that exists.
tl::expected<void, std::string> show_or_open(const fs::path& root, const fs::path& path) {
    if (path != root && exists_without_following(path)) return platform::show_in_file_manager(path);
    fs::path folder = path;
    while (folder.has_relative_path() && !fs::is_directory(folder)) folder = folder.parent_path();
    return platform::open_with_default_application(folder);
}

}  // namespace

async::Task<Result<void>> create_folder(WorkspaceFileSystem workspace, std::string relative_path) {
    auto path = workspace.resolve(relative_path);
    if (!path) co_return tl::make_unexpected(path.error());
    co_return co_await run_blocking([&root = workspace.root(), &path = *path]() -> Result<void> {
        // Never through a link that leads out of the workspace.
        auto target = write_target_within(root, path);
        if (!target) return tl::make_unexpected("Failed to create folder: " + target.error());
        std::error_code ec;
        fs::create_directories(*target, ec);
        if (ec) return tl::make_unexpected("Failed to create folder: " + ec.message());
        logf("📁 Created folder: {}", paths::path_to_string(path));
        return {};
    });
}

async::Task<Result<void>> rename_item(WorkspaceFileSystem workspace, std::string relative_path,
                                        std::string new_name) {
    auto path = workspace.resolve(relative_path);
    if (!path) co_return tl::make_unexpected(path.error());
    if (!paths::is_plain_name(new_name))
        co_return tl::make_unexpected(fmt::format("Invalid name: {} is not a single file or folder name", new_name));
    if (*path == workspace.root())
        co_return tl::make_unexpected(std::string("The workspace folder itself cannot be renamed"));
    if (!path->has_parent_path()) co_return tl::make_unexpected(std::string("Cannot determine parent directory"));
    const fs::path target = path->parent_path() / new_name;
    co_return co_await run_blocking([&from = *path, &target]() -> Result<void> {
        if (auto renamed = rename_no_replace(from, target); !renamed)
            return tl::make_unexpected("Failed to rename: " + renamed.error());
        logf("✏️ Renamed: {} -> {}", paths::path_to_string(from), paths::path_to_string(target));
        return {};
    });
}

async::Task<Result<void>> open_in_explorer(WorkspaceFileSystem workspace, std::string relative_path) {
    auto path = workspace.resolve(relative_path);
    if (!path) co_return tl::make_unexpected(path.error());
    co_return co_await run_blocking([&path = *path, &root = workspace.root()]() -> Result<void> {
        if (auto opened = show_or_open(root, path); !opened)
            return tl::make_unexpected("Failed to open explorer: " + opened.error());
        logf("🗂️ Opened in explorer: {}", paths::path_to_string(path));
        return {};
    });
}

}  // namespace quintavo::ide
