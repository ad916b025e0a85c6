#include "ide/workspace_items.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/log.h"
#include "core/os_text.h"
#include "core/paths.h"
#include "ide/workspace_path.h"
#include "platform/desktop_shell.h"

namespace quintavo::ide {
namespace fs = std::filesystem;
using async::run_blocking;

namespace {

// Renames the held item in its folder without ever replacing what is at
// `to`.
tl::expected<void, std::string> rename_no_replace(const HeldItem& item, const std::string& to) {
    const int folder = item.folder();
    if (::renameat2(folder, item.name().c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return tl::make_unexpected(os_text(errno));
    // A file system without the flag: test first (a narrow race remains).
    struct stat st {};
    if (::fstatat(folder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return tl::make_unexpected(os_text(EEXIST));
    if (::renameat(folder, item.name().c_str(), folder, to.c_str()) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

// What lstat (or stat, `follow`) finds at `path`: nothing when it is missing,
// the system's text when it cannot tell.
tl::expected<std::optional<struct stat>, std::string> status_of(const fs::path& path, bool follow) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return st;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return tl::make_unexpected(os_text(errno));
}

// The root opens as itself (what holds it lies outside the workspace); any
// other item is shown in its folder; a missing one opens the nearest folder
// that exists.
tl::expected<void, std::string> show_or_open(const fs::path& root, const fs::path& path) {
    if (path != root) {
        auto item = status_of(path, false);
        if (!item) return tl::make_unexpected(std::move(item.error()));
        if (*item) return platform::show_in_file_manager(path);
    }
    fs::path folder = path;
    while (folder.has_relative_path()) {
        auto status = status_of(folder, true);
        if (!status) return tl::make_unexpected(std::move(status.error()));
        if (*status && S_ISDIR((*status)->st_mode)) break;
        folder = folder.parent_path();
    }
    return platform::open_with_default_application(folder);
}

}  // namespace

async::Task<Result<void>> create_folder(WorkspaceFileSystem workspace, std::string relative_path) {
    auto path = workspace.resolve(relative_path);
    if (!path) co_return tl::make_unexpected(path.error());
    co_return co_await run_blocking([&root = workspace.root(), &path = *path]() -> Result<void> {
        // Never through a link that leads out of the workspace.
        auto target = hold_within(root, path, LastLink::Follow, MissingFolders::Make);
        if (!target) return tl::make_unexpected("Failed to create folder: " + target.error().message);
        if (!target->name().empty() && ::mkdirat(target->folder(), target->name().c_str(), 0777) != 0) {
            struct stat st {};
            const int error = errno;
            if (error != EEXIST || ::fstatat(target->folder(), target->name().c_str(), &st, 0) != 0 ||
                !S_ISDIR(st.st_mode))
                return tl::make_unexpected("Failed to create folder: " + os_text(error));
        }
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
    co_return co_await run_blocking([&root = workspace.root(), &from = *path, &target, &new_name]() -> Result<void> {
        // The item itself, a link included; never through a folder link that
        // leads out.
        auto item = hold_within(root, from, LastLink::Keep);
        if (!item) return tl::make_unexpected("Failed to rename: " + item.error().message);
        if (auto renamed = rename_no_replace(*item, new_name); !renamed)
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
