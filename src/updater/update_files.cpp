#include "updater/update_files.h"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/utf8.h"
#include "platform/known_folders.h"

namespace quintavo::updater {
namespace fs = std::filesystem;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string shown(const fs::path& path) { return paths::path_to_string(path); }

// The folder with links and ".." resolved as far as it exists, for
// comparing places; the lexical form when even that fails.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    auto out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path.lexically_normal() : out;
}

bool lies_within(const fs::path& path, const fs::path& root) {
    auto rel = paths::relative_within(path, root);
    return rel && !rel->empty() && *rel != ".";
}

using FolderIds = std::set<std::pair<dev_t, ino_t>>;

Result<fs::path> walk(const fs::path& folder, std::size_t depth, FolderIds& seen) {
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) return tl::make_unexpected("Directory does not exist: " + shown(folder));
    const auto none = [&] { return tl::make_unexpected("No update file found in: " + shown(folder)); };
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !seen.emplace(st.st_dev, st.st_ino).second) return none();
    fs::directory_iterator it(folder, ec);
    if (ec) return none();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kind;
        if (entry.is_regular_file(kind) && is_installer_file(entry.path())) return entry.path();
        if (entry.is_directory(kind) && depth < kMaxWalkDepth) {
            auto found = walk(entry.path(), depth + 1, seen);
            if (found) return found;
        }
        if (ec) break;
    }
    return none();
}

}  // namespace

std::vector<fs::path> update_search_dirs(const ExecutablePath& exe) {
    const fs::path temp = platform::temp_folder();
    const std::string framework(kFrameworkName);
    const std::string framework_updater = framework + "-updater";
    std::vector<fs::path> dirs;
    dirs.push_back(temp);
    dirs.push_back(temp / framework_updater);
    dirs.push_back(temp / framework);
    dirs.push_back(temp / "Quintavo");
    std::error_code ec;
    fs::directory_iterator it(temp, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            std::error_code kind;
            const std::string name = entry.path().filename().string();
            if (entry.is_directory(kind) && contains(name, "Quintavo") && contains(name, "updater"))
                dirs.push_back(entry.path());
            if (ec) break;
        }
    }
    if (auto folder = executable_folder(exe)) {
        dirs.push_back(*folder / "temp");
        dirs.push_back(*folder / "updates");
    }
    return dirs;
}

bool is_installer_file(const fs::path& path) {
    const std::string name = utf8::to_lower(path.filename().string());
    if (!name.ends_with(".exe")) return false;
    if (!contains(name, "quintavo") && !contains(name, "installer") && !contains(name, "update") && !name.starts_with("app"))
        return false;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size > kMinInstallerBytes;
}

bool is_own_update_file(const fs::path& path) { return contains(utf8::to_lower(path.filename().string()), "quintavo"); }

Result<fs::path> find_first_update_file(const fs::path& folder) {
    FolderIds seen;
    return walk(folder, 0, seen);
}

Result<fs::path> find_pending_update_file(const ExecutablePath& exe) {
    if (auto recorded = downloaded_update_path(exe)) return *recorded;
    for (const auto& dir : update_search_dirs(exe))
        if (auto found = find_first_update_file(dir)) return found;
    return tl::make_unexpected(std::string("No downloaded update file found"));
}

Result<void> cleanup_stale_update_files(const ExecutablePath& exe, const fs::path& path) {
    const auto failed = [&](const std::string& why) {
        return tl::make_unexpected("Failed to delete update file " + shown(path) + ": " + why);
    };
    // The recorded path comes from a file anyone may edit: nothing outside
    // the update folders is deleted.
    const fs::path parent = resolved(path.parent_path());
    const fs::path target = parent / path.filename();
    bool inside = false;
    for (const auto& dir : update_search_dirs(exe)) inside = inside || lies_within(target, resolved(dir));
    if (!inside) return failed("the file is not in an update folder");

    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (!ec) {
        if (!fs::remove(path, ec) && ec) return failed(ec.message());
    }

    if (!path.has_parent_path() || path.parent_path() == path) return {};
    if (parent == resolved(platform::temp_folder())) return {};
    if (auto folder = executable_folder(exe); folder && parent == resolved(*folder)) return {};
    const std::string name = utf8::to_lower(path.parent_path().filename().string());
    if (contains(name, kFrameworkName) || contains(name, "update") || contains(name, "temp")) {
        fs::directory_iterator it(path.parent_path(), ec);
        if (!ec && it == fs::directory_iterator()) fs::remove(path.parent_path(), ec);
    }
    return {};
}

void visit_update_folder_entries(const ExecutablePath& exe,
                                 const std::function<bool(const fs::directory_entry&)>& visit) {
    for (const auto& dir : update_search_dirs(exe)) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (visit(*it)) return;
            if (ec) break;
        }
    }
}

std::string cleanup_update_files(const ExecutablePath& exe) {
    if (has_pending_update(exe)) return "Skipping cleanup - pending update exists";
    visit_update_folder_entries(exe, [](const fs::directory_entry& entry) {
        std::error_code kind;
        if (entry.is_regular_file(kind) && is_installer_file(entry.path()) && is_own_update_file(entry.path())) {
            std::error_code removed;
            fs::remove(entry.path(), removed);
        }
        return false;
    });
    return "Update files cleaned up successfully";
}

}  // namespace quintavo::updater
