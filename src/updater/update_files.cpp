#include "updater/update_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/os_text.h"
#include "core/paths.h"
#include "core/sodium.h"
#include "core/utf8.h"
#include "platform/known_folders.h"
#include "platform/private_folder.h"
#include "platform/file_io.h"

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

bool installer_name(const std::string& filename) {
    const std::string name = utf8::to_lower(filename);
    if (!name.ends_with(".exe")) return false;
    return contains(name, "quintavo") || contains(name, "installer") || contains(name, "update") ||
           name.starts_with("app");
}

bool installer_entry(const std::string& filename, const struct stat& st) {
    return own_regular_file(st) && static_cast<std::uintmax_t>(st.st_size) > kMinInstallerBytes &&
           installer_name(filename);
}

// Opens a folder to list it, when no one else can write it. `at` and
// `nofollow` open an entry of a walked folder without following a link.
std::optional<platform::UniqueFd> open_closed_folder(int at, const char* name, bool nofollow) {
    platform::UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0)));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !closed_folder(st)) return std::nullopt;
    return std::optional<platform::UniqueFd>(std::in_place, fd.release());
}

// Lists the folder `fd` (which stays open) entry by entry, in listing order.
template <class Visit>
void for_each_entry(int fd, Visit&& visit) {
    const int listing = ::dup(fd);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (visit(name)) break;
    }
    ::closedir(dir);
}

std::optional<fs::path> walk(int fd, const fs::path& folder, std::size_t depth, FolderIds& seen) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) return std::nullopt;
    std::optional<fs::path> found;
    for_each_entry(fd, [&](const std::string& name) {
        struct stat entry {};
        if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISREG(entry.st_mode)) {
            if (installer_entry(name, entry)) found = folder / name;
        } else if (S_ISDIR(entry.st_mode) && depth < kMaxWalkDepth) {
            if (auto sub = open_closed_folder(fd, name.c_str(), true)) found = walk(sub->get(), folder / name, depth + 1, seen);
        }
        return found.has_value();
    });
    return found;
}

}  // namespace

std::optional<fs::path> update_download_folder_path() {
    auto data = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!data) return std::nullopt;
    return *data / "Quintavo" / "updates";
}

Result<fs::path> update_download_folder() {
    auto path = update_download_folder_path();
    if (!path) return tl::make_unexpected(std::string("the local data folder is not known"));
    auto made = platform::ensure_private_folder(*path);
    if (!made) return tl::make_unexpected("the download folder " + shown(*path) + " cannot be used: " + made.error());
    return *made;
}

void remove_partial_downloads() {
    const auto path = update_download_folder_path();
    if (!path) return;
    const auto folder = open_closed_folder(AT_FDCWD, path->c_str(), true);
    if (!folder) return;
    for_each_entry(folder->get(), [&](const std::string& name) {
        struct stat st {};
        if (name.starts_with(kPartialDownloadPrefix) &&
            ::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && own_regular_file(st))
            ::unlinkat(folder->get(), name.c_str(), 0);
        return false;
    });
}

bool closed_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_uid == ::getuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

bool own_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::getuid(); }

tl::expected<std::string, UpdateReadError> read_update_file(const fs::path& path, std::uint64_t max_bytes) {
    const auto fail = [](std::string message) { return tl::make_unexpected(UpdateReadError{false, std::move(message)}); };
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return fail(os_text(errno));
    if (!closed_folder(st)) return fail("its folder can be written by other users");
    // No link, and without blocking: a pipe or a device put there is refused, not read.
    const std::string name = path.filename().string();
    platform::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(errno == ELOOP ? std::string("it is a symbolic link") : os_text(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(os_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
    if (st.st_uid != ::getuid()) return fail("it belongs to another user");
    const auto too_large = [&] {
        return tl::make_unexpected(UpdateReadError{true, fmt::format("the file is larger than {} bytes", max_bytes)});
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    auto content = platform::read_bounded(fd.get(), max_bytes);
    if (!content) return fail(std::move(content.error()));
    if (!*content) return too_large();
    return std::move(**content);
}

Result<fs::path> write_fresh_file(const fs::path& folder, std::string_view prefix, std::string_view bytes,
                                  unsigned mode) {
    for (int attempt = 0;; ++attempt) {
        const fs::path path = folder / (std::string(prefix) + random_uuid());
        platform::UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
        if (fd.get() < 0) {
            if (errno == EEXIST && attempt < 10) continue;
            return tl::make_unexpected(os_text(errno));
        }
        const auto fail = [&](int error) {
            ::unlink(path.c_str());
            return tl::make_unexpected(os_text(error));
        };
        // The umask must not take the execute bits of a program.
        if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno);
        if (!platform::write_all(fd.get(), bytes)) return fail(errno);
        if (::fdatasync(fd.get()) != 0) return fail(errno);
        if (::close(fd.release()) != 0) return fail(errno);
        return path;
    }
}

std::vector<fs::path> update_search_dirs(const ExecutablePath& exe) {
    const fs::path temp = platform::temp_folder();
    const std::string framework(kFrameworkName);
    const std::string framework_updater = framework + "-updater";
    std::vector<fs::path> dirs;
    if (auto downloads = update_download_folder_path()) dirs.push_back(*downloads);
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
            if (entry.is_directory(kind) && !entry.is_symlink(kind) && contains(name, "Quintavo") &&
                contains(name, "updater"))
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
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && installer_entry(path.filename().string(), st);
}

bool is_own_update_file(const fs::path& path) { return contains(utf8::to_lower(path.filename().string()), "quintavo"); }

Result<fs::path> find_first_update_file(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return tl::make_unexpected("Directory does not exist: " + shown(folder));
    FolderIds seen;
    std::optional<fs::path> found;
    // A search folder that is itself a link is not searched: under the shared
    // temporary folder anyone may make "Quintavo" a link to "/".
    if (auto fd = open_closed_folder(AT_FDCWD, folder.c_str(), true)) found = walk(fd->get(), folder, 0, seen);
    if (!found) return tl::make_unexpected("No update file found in: " + shown(folder));
    return *found;
}

Result<fs::path> find_pending_update_file(const ExecutablePath& exe) {
    if (auto recorded = downloaded_update_path(exe)) return *recorded;
    for (const auto& dir : update_search_dirs(exe))
        if (auto found = find_first_update_file(dir)) return found;
    return tl::make_unexpected(std::string("No downloaded update file found"));
}

bool in_update_folder(const ExecutablePath& exe, const fs::path& path) {
    const fs::path target = resolved(path.parent_path()) / path.filename();
    for (const auto& dir : update_search_dirs(exe)) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(dir, ec))) continue;
        if (lies_within(target, resolved(dir))) return true;
    }
    return false;
}

Result<void> cleanup_stale_update_files(const ExecutablePath& exe, const fs::path& path) {
    const auto failed = [&](const std::string& why) {
        return tl::make_unexpected("Failed to delete update file " + shown(path) + ": " + why);
    };
    // The recorded path comes from a file anyone may edit: nothing outside
    // the update folders is deleted.
    if (!in_update_folder(exe, path)) return failed("the file is not in an update folder");
    const fs::path parent = resolved(path.parent_path());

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
        if (!open_closed_folder(AT_FDCWD, dir.c_str(), true)) continue;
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
        if (is_installer_file(entry.path()) && is_own_update_file(entry.path())) {
            std::error_code removed;
            fs::remove(entry.path(), removed);
        }
        return false;
    });
    return "Update files cleaned up successfully";
}

}  // namespace quintavo::updater
