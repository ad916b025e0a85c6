#include "ide/tree_scan.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

#include "core/async/blocking.h"
#include "core/log.h"
#include "core/os_text.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "ide/file_write.h"

namespace quintavo::ide {
namespace fs = std::filesystem;
namespace {

struct Entry {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_seconds;
};

struct Listing {
    std::optional<std::string> error;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string_view>> left_out;  // with why
};

// One job per folder: the listing and each entry's own metadata (links not
// followed, nothing opened).
Listing list_folder(const fs::path& folder) {
    Listing out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        out.error = os_text(errno);
        return out;
    }
    const int fd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) break;  // the end, or a failed fetch: keep what was gathered
        const std::string_view name = e->d_name;
        if (name.empty() || name.front() == '.' || name.front() == '$') continue;
        if (auto why = unaddressable(name)) {
            out.left_out.emplace_back(name, *why);
            continue;
        }
        Entry entry;
        entry.name = std::string(name);
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.folder = S_ISDIR(st.st_mode);
            entry.size = static_cast<std::uint64_t>(st.st_size);
            entry.mtime_seconds = st.st_mtim.tv_sec;
        } else if (errno == ENOENT) {
            // Gone since it was listed: shown from the listing's own data.
            entry.folder = e->d_type == DT_DIR;
            entry.mtime_seconds.reset();
        } else {
            continue;
        }
        out.entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::optional<std::string_view> unaddressable(std::string_view name) {
    if (name.find('\\') != std::string_view::npos) return kBackslashName;
    if (!utf8::is_valid(name)) return kNotUtf8Name;
    return std::nullopt;
}

FileItemType classify_file(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return FileItemType::File;
    // The extensions that count are ASCII: no other character lower-cases to
    // one of their letters, so ASCII lower-casing decides the same.
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "tbc") return FileItemType::TradingBytecode;
    if (ext == "json" || ext == "toml" || ext == "yaml" || ext == "yml" || ext == "ini") return FileItemType::Config;
    return FileItemType::File;
}

async::Task<std::vector<FileTreeItem>> scan_directory(fs::path folder, fs::path base, int depth, bool top_level) {
    Listing listing = co_await async::run_blocking([&folder] { return list_folder(folder); });
    if (listing.error) {
        logf("⚠️ Failed to read directory {}: {}", paths::path_to_string(folder), *listing.error);
        co_return std::vector<FileTreeItem>{};
    }
    for (const auto& [name, why] : listing.left_out) logf("⚠️ Left out {}: {}", paths::path_to_string(folder / name), why);
    std::string prefix;
    if (!top_level) {
        if (auto rel = paths::relative_within(folder, base)) prefix = paths::path_to_string(*rel);
        if (!prefix.empty()) prefix += '/';
    }
    std::vector<FileTreeItem> items;
    items.reserve(listing.entries.size());
    for (auto& entry : listing.entries) {
        FileTreeItem item;
        item.name = entry.name;
        item.path = prefix + entry.name;
        if (entry.mtime_seconds && *entry.mtime_seconds >= 0) item.modified = entry.mtime_seconds;
        if (entry.folder) {
            item.item_type = FileItemType::Folder;
            item.children.emplace();
            if (depth < kMaxScanDepth)
                *item.children = co_await scan_directory(folder / entry.name, base, depth + 1, false);
        } else {
            item.item_type = classify_file(entry.name);
            item.size = entry.size;
        }
        items.push_back(std::move(item));
    }
    std::stable_sort(items.begin(), items.end(), [](const FileTreeItem& a, const FileTreeItem& b) {
        const bool a_folder = a.item_type == FileItemType::Folder;
        const bool b_folder = b.item_type == FileItemType::Folder;
        if (a_folder != b_folder) return a_folder;
        return a.name < b.name;  // char_traits<char> compares as unsigned bytes
    });
    co_return items;
}

async::Task<Result<std::vector<FileTreeItem>>> scan_workspace(WorkspaceFileSystem workspace) {
    const fs::path root = workspace.root();
    const bool present = co_await async::run_blocking([&root] {
        struct stat st {};
        return ::stat(root.c_str(), &st) == 0;
    });
    if (!present) {
        auto initialised = co_await workspace.initialize_workspace();
        if (!initialised) co_return tl::make_unexpected(initialised.error());
    }
    co_return co_await scan_directory(root, root, 0, true);
}

}  // namespace quintavo::ide
