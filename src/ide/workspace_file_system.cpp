#include "ide/workspace_file_system.h"

#include <array>
#include <cerrno>
#include <system_error>

#include <climits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "ide/file_write.h"
#include "ide/workspace_path.h"
#include "ide/workspace_templates.h"
#include "platform/trash.h"
#include "platform/known_folders.h"
#include "platform/file_io.h"

namespace quintavo::ide {
namespace fs = std::filesystem;
using async::run_blocking;

// Work handed to the pool captures by reference: the awaiting frame outlives
// it, and g++ 12 destroys by-value captures of a lambda temporary inside a
// co_await expression twice.

namespace {

constexpr std::array<std::string_view, 7> kLayout = {"strategies", "indicators", "scripts", "bots",
                                                      "templates",  "projects",   "exports"};

bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

tl::expected<void, std::string> create_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return tl::make_unexpected(ec.message());
    return {};
}

// Writes to the file that `path` names, through its links, held to the root.
tl::expected<void, std::string> write_within(const fs::path& root, const fs::path& path, std::string_view bytes) {
    auto target = hold_within(root, path, LastLink::Follow);
    if (!target) return tl::make_unexpected(std::move(target.error().message));
    return write_or_replace(target->through_folder(), bytes);
}

Result<void> initialize_blocking(const fs::path& root) {
    if (auto made = create_folders(root); !made)
        return tl::make_unexpected("Failed to create workspace: " + made.error());
    for (const auto name : kLayout) {
        if (auto made = create_folders(root / name); !made) logf("⚠️ Failed to create folder {}: {}", name, made.error());
    }
    const fs::path templates = root / "templates";
    struct Template {
        std::string_view name, bytes, failure;
    };
    for (const Template& t : {Template{kPineScriptTemplateName, kPineScriptTemplate, "Failed to create PineScript template: "},
                              Template{kMql5TemplateName, kMql5Template, "Failed to create MQL5 template: "}}) {
        const fs::path path = templates / t.name;
        if (exists_following_links(path)) continue;  // an edited template stays
        auto place = hold_within(root, path, LastLink::Follow);
        if (!place) return tl::make_unexpected(std::string(t.failure) + place.error().message);
        if (auto written = write_if_absent(place->through_folder(), t.bytes); !written)
            return tl::make_unexpected(std::string(t.failure) + written.error());
    }
    return {};
}

}  // namespace

Result<WorkspaceFileSystem> WorkspaceFileSystem::create() {
    if (auto folder = platform::workspace_folder()) return WorkspaceFileSystem(*folder);
    return tl::make_unexpected(std::string(kNoWorkspace));
}

async::Task<Result<void>> WorkspaceFileSystem::initialize_workspace() const {
    co_return co_await run_blocking([this] { return initialize_blocking(root_); });
}

Result<fs::path> WorkspaceFileSystem::resolve(std::string_view relative_path) const {
    auto path = paths::confine(root_, relative_path);
    // The system names nothing longer; refused before a folder of it is made.
    if (path && path->native().size() >= PATH_MAX)
        return tl::make_unexpected(fmt::format("Invalid path: {} bytes with the workspace folder, beyond the system's "
                                               "limit of {} bytes for a path",
                                               path->native().size(), PATH_MAX));
    return path;
}

async::Task<std::string> WorkspaceFileSystem::file_key(std::string relative_path) const {
    const std::string spelled = paths::normalise_relative(relative_path).value_or(relative_path);
    auto path = resolve(relative_path);
    if (!path) co_return spelled;
    co_return co_await run_blocking([&root = root_, &path = *path, &spelled] {
        auto target = hold_within(root, path, LastLink::Follow);
        return target ? target->relative().generic_string() : spelled;
    });
}

async::Task<Result<std::string>> WorkspaceFileSystem::create_file(std::string relative_path,
                                                                    std::string content) const {
    auto path = resolve(relative_path);
    if (!path) co_return tl::make_unexpected(path.error());
    co_return co_await run_blocking([&root = root_, &path = *path, &content]() -> Result<std::string> {
        // No folder is made through a link that leads out.
        auto target = hold_within(root, path, LastLink::Follow, MissingFolders::Make);
        if (!target)
            return tl::make_unexpected((target.error().making_folder ? "Failed to create directories: "
                                                                     : "Failed to write file: ") +
                                       target.error().message);
        auto written = write_or_replace(target->through_folder(), content);
        if (!written) return tl::make_unexpected("Failed to write file: " + written.error());
        auto text = paths::path_to_string(path);
        logf("📁 Created file: {}", text);
        return text;
    });
}

async::Task<Result<std::string>> WorkspaceFileSystem::read_file(std::string relative_path,
                                                                  std::uint64_t max_bytes) const {
    auto path = resolve(relative_path);
    if (!path) co_return tl::make_unexpected(path.error());
    co_return co_await run_blocking([&path = *path, max_bytes]() -> Result<std::string> {
        auto bytes = platform::read_regular_file(path, max_bytes);
        if (!bytes) return tl::make_unexpected("Failed to read file: " + bytes.error().message);
        if (!utf8::is_valid(*bytes))
            return tl::make_unexpected("Failed to read file: " + std::string(platform::kInvalidUtf8));
        return std::move(*bytes);
    });
}

async::Task<Result<void>> WorkspaceFileSystem::update_file(std::string relative_path, std::string content) const {
    auto path = resolve(relative_path);
    if (!path) co_return tl::make_unexpected(path.error());
    co_return co_await run_blocking([&root = root_, &path = *path, &content]() -> Result<void> {
        if (auto written = write_within(root, path, content); !written)
            return tl::make_unexpected("Failed to update file: " + written.error());
        logf("✏️ Updated file: {}", paths::path_to_string(path));
        return {};
    });
}

async::Task<Result<void>> WorkspaceFileSystem::delete_item(std::string relative_path) const {
    auto path = resolve(relative_path);
    if (!path) co_return tl::make_unexpected(path.error());
    // Trashing the root would take the whole workspace with it.
    if (*path == root_) co_return tl::make_unexpected(std::string("The workspace folder itself cannot be deleted"));
    const std::string text = paths::path_to_string(*path);
    const std::string named = paths::normalise_relative(relative_path).value_or(relative_path);
    co_return co_await run_blocking([&root = root_, &path = *path, &text, &named]() -> Result<void> {
        // The item itself, a link included; never through a folder link that
        // leads out.
        auto item = hold_within(root, path, LastLink::Keep);
        if (!item && item.error().system_error == ENOENT)
            return tl::make_unexpected("File or folder does not exist: " + text);
        if (!item && item.error().system_error != 0)
            return tl::make_unexpected("Failed to move to recycle bin: " + named + ": " + item.error().message);
        if (!item) return tl::make_unexpected("Failed to move to recycle bin: " + item.error().message);
        struct stat st {};
        if (::fstatat(item->folder(), item->name().c_str(), &st, 0) != 0)
            return tl::make_unexpected("File or folder does not exist: " + text);
        // Moved from the held folder, so what was checked is what moves; the
        // trash records its real, link-free path.
        auto trashed = platform::move_entry_to_trash(item->folder(), item->name(), root / item->relative());
        if (!trashed) {
            switch (trashed.error().refusal) {
            case platform::TrashRefusal::Missing:
                return tl::make_unexpected("File or folder does not exist: " + text);
            case platform::TrashRefusal::OtherFileSystem:
                return tl::make_unexpected("Failed to move to recycle bin: " + named +
                                           " lies on another file system than the trash");
            case platform::TrashRefusal::Failed:
                break;
            }
            return tl::make_unexpected("Failed to move to recycle bin: " + named + ": " + trashed.error().cause);
        }
        logf("♻️ Moved to recycle bin (fast): {}", text);
        return {};
    });
}

}  // namespace quintavo::ide
