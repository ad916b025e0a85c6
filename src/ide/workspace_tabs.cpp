#include "ide/workspace_tabs.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "ide/auto_save.h"
#include "ide/file_manager.h"
#include "ide/ide_manager.h"
#include "ide/workspace_items.h"

namespace quintavo::ide {
namespace {

std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The tabs of the file `key` follow `text` (none: the file is gone), under the
// file's write lock.
async::Task<void> follow(IDEManager& editor, PathWriteGuard& writes, const std::string& key,
                         const std::optional<std::string>& text, const EventSinkPtr& sink) {
    std::vector<std::string> told;
    {
        auto files = co_await editor.open_files.write();
        auto large = co_await editor.large_file_contents.write();
        for (auto& [path, open] : *files) {
            if (open.key != key) continue;
            // No auto-save of a buffer from before this change writes over it.
            writes.raise_written_version(open.version);
            IDEFile& file = open.file;
            if (text && file.content == *text) continue;
            if (text && !file.is_dirty) {
                file.content = *text;
                file.size = text->size();
                file.last_modified = now_seconds();
                open.version = editor.next_version();
                if (file.size > kLargeFileThreshold) (*large)[path] = *text;
                else large->erase(path);
                continue;
            }
            // The user's buffer stays; writing it over the change is theirs to ask.
            file.is_dirty = true;
            open.held = true;
            told.push_back(path);
        }
    }
    writes.set_disk(text ? PathWriteGuard::disk_of(*text) : PathWriteGuard::missing_disk());
    if (!sink) co_return;
    for (const auto& path : told) sink->emit(kFileChangedOnDisk, Json{{"path", path}, {"exists", text.has_value()}});
}

// The open tabs whose path lies at or under the normalised `item` (with the
// rest of their path below it), the tabs that name a file there through
// another spelling (a link elsewhere), and the files they all name.
struct Affected {
    struct Tab {
        std::string path;
        std::string rest;  // "" for the item itself, "/x.md" below it
    };
    std::vector<Tab> tabs;
    std::vector<std::string> through_links;
    std::set<std::string> keys;
};

bool at_or_under(const std::string& path, const std::string& item) {
    return path == item || (path.size() > item.size() && path.starts_with(item) && path[item.size()] == '/');
}

async::Task<Affected> tabs_under(IDEManager& editor, const WorkspaceFileSystem& workspace, const std::string& item) {
    const std::string item_key = co_await workspace.file_key(item);
    Affected affected;
    auto files = co_await editor.open_files.read();
    for (const auto& [path, open] : *files) {
        auto normal = paths::normalise_relative(path);
        if (normal && at_or_under(*normal, item)) {
            affected.tabs.push_back({path, normal->substr(item.size())});
        } else if (at_or_under(open.key, item_key)) {
            affected.through_links.push_back(path);
        } else {
            continue;
        }
        affected.keys.insert(open.key);
    }
    co_return affected;
}

// Tabs whose file went away under them keep their text, dirty, and write it
// only when the user saves them.
async::Task<void> hold(IDEManager& editor, const std::vector<std::string>& tab_paths) {
    {
        auto files = co_await editor.open_files.write();
        for (const auto& path : tab_paths) {
            auto it = files->find(path);
            if (it == files->end()) continue;
            it->second.file.is_dirty = true;
            it->second.held = true;
        }
    }
    for (const auto& path : tab_paths) (void)co_await take_auto_save(editor, path);
}

// The write locks of `keys`, taken in one order.
async::Task<std::map<std::string, PathWriteGuard>> lock_all(IDEManager& editor, const std::set<std::string>& keys) {
    std::map<std::string, PathWriteGuard> guards;
    for (const auto& key : keys) guards.emplace(key, co_await editor.lock_path(key));
    co_return guards;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// What the file at `relative_path` holds, as the editor keeps it.
async::Task<PathWriteGuard::Disk> disk_at(const WorkspaceFileSystem& workspace, const std::string& relative_path) {
    auto path = workspace.resolve(relative_path);
    if (!path) co_return PathWriteGuard::Disk{};
    auto read = co_await async::run_blocking([&path = *path] { return platform::read_regular_file(path); });
    if (read) co_return PathWriteGuard::disk_of(*read);
    co_return read.error().missing ? PathWriteGuard::missing_disk() : PathWriteGuard::Disk{};
}

struct MovedTab {
    std::string from, to;
    std::string old_key, new_key;
    bool reschedule = false;
    std::string content;
    std::uint64_t version = 0;
};

// A workspace write under the file's write lock, its tabs following it.
template <class T>
using Write = async::Task<Result<T>> (WorkspaceFileSystem::*)(std::string, std::string) const;

template <class T>
async::Task<Result<T>> write_for_tabs(IDEManager* editor, EventSinkPtr sink, WorkspaceFileSystem workspace,
                                      std::string relative_path, std::string content, Write<T> write) {
    if (!editor) co_return co_await (workspace.*write)(std::move(relative_path), std::move(content));
    const std::string key = co_await workspace.file_key(relative_path);
    auto writes = co_await editor->lock_path(key);
    auto written = co_await (workspace.*write)(relative_path, content);
    if (written) co_await follow(*editor, writes, key, content, sink);
    co_return written;
}

// A delete of the normalised `item` under the write locks of the files its
// tabs name; the tabs whose file went away are held, their auto-saves taken.
template <class Delete>
async::Task<Result<void>> delete_for_tabs(IDEManager& editor, const WorkspaceFileSystem& workspace,
                                          const std::string& item, Delete remove) {
    auto affected = co_await tabs_under(editor, workspace, item);
    auto guards = co_await lock_all(editor, affected.keys);
    auto deleted = co_await remove();
    if (!deleted) co_return deleted;
    std::vector<std::string> held = std::move(affected.through_links);
    for (const auto& tab : affected.tabs) held.push_back(tab.path);
    // Taken while the files' locks are held: an auto-save waiting for one
    // finds its tab held back.
    co_await hold(editor, held);
    for (auto& [key, guard] : guards) guard.set_disk(PathWriteGuard::missing_disk());
    co_return deleted;
}

}  // namespace

async::Task<Result<std::string>> create_file_for_tabs(IDEManager* editor, EventSinkPtr sink,
                                                      WorkspaceFileSystem workspace, std::string relative_path,
                                                      std::string content) {
    return write_for_tabs<std::string>(editor, std::move(sink), std::move(workspace), std::move(relative_path),
                                       std::move(content), &WorkspaceFileSystem::create_file);
}

async::Task<Result<void>> update_file_for_tabs(IDEManager* editor, EventSinkPtr sink, WorkspaceFileSystem workspace,
                                               std::string relative_path, std::string content) {
    return write_for_tabs<void>(editor, std::move(sink), std::move(workspace), std::move(relative_path),
                                std::move(content), &WorkspaceFileSystem::update_file);
}

async::Task<Result<void>> rename_item_for_tabs(IDEManager* editor, WorkspaceFileSystem workspace,
                                               std::string relative_path, std::string new_name) {
    auto item = paths::normalise_relative(relative_path);
    if (!editor || !item || item->empty() || !paths::is_plain_name(new_name))
        co_return co_await rename_item(std::move(workspace), std::move(relative_path), std::move(new_name));
    const std::string parent = parent_of(*item);
    const std::string target = parent.empty() ? new_name : parent + "/" + new_name;

    {
        // A tab there would be replaced by the moving one, and its text lost.
        auto taken = co_await tabs_under(*editor, workspace, target);
        if (!taken.tabs.empty())
            co_return tl::make_unexpected(fmt::format("Failed to rename: {} is open in the editor", taken.tabs.front().path));
    }
    auto affected = co_await tabs_under(*editor, workspace, *item);
    std::vector<MovedTab> moved;
    for (const auto& tab : affected.tabs) moved.push_back({tab.path, target + tab.rest});
    // The files under their new names too (nothing is there yet): the
    // watcher's report of the move waits until the editor knows of it.
    std::set<std::string> keys = affected.keys;
    for (auto& tab : moved) keys.insert(tab.new_key = co_await workspace.file_key(tab.to));
    // No write of a moving tab's file is under way while the item moves.
    auto guards = co_await lock_all(*editor, keys);
    auto renamed = co_await rename_item(workspace, relative_path, new_name);
    if (!renamed) co_return renamed;
    co_await hold(*editor, affected.through_links);
    if (moved.empty()) co_return renamed;

    {
        auto files = co_await editor->open_files.write();
        auto large = co_await editor->large_file_contents.write();
        auto active = co_await editor->active_file.write();
        for (MovedTab& tab : moved) {
            auto node = files->extract(tab.from);
            if (!node) continue;
            OpenFile open = std::move(node.mapped());
            open.file.path = tab.to;
            open.file.name = file_name_of(tab.to);
            open.file.language = detect_language(open.file.name);
            tab.old_key = std::exchange(open.key, tab.new_key);
            tab.reschedule = open.file.is_dirty && !open.held;
            tab.content = open.file.content;
            tab.version = open.version;
            (*files)[tab.to] = std::move(open);
            if (auto copy = large->extract(tab.from)) (*large)[tab.to] = std::move(copy.mapped());
            if (*active == tab.from) *active = tab.to;
        }
    }
    // The pending write goes with its tab: the old name is not re-created.
    // Taken before the locks go, so an auto-save waiting for one counts as
    // pending.
    for (auto& tab : moved) {
        const bool pending = co_await take_auto_save(*editor, tab.from);
        if (tab.old_key.empty()) continue;  // closed meanwhile
        PathWriteGuard& now = guards.at(tab.new_key);
        // The editor knows what is on disk under the new name, so the
        // watcher's report of the move is no news; an auto-save a later write
        // made stale stays so.
        now.set_disk(co_await disk_at(workspace, tab.to));
        now.raise_written_version(guards.at(tab.old_key).written_version());
        tab.reschedule = pending && tab.reschedule && tab.version > guards.at(tab.old_key).written_version();
    }
    for (const auto& key : affected.keys)
        if (std::none_of(moved.begin(), moved.end(), [&](const MovedTab& t) { return t.new_key == key; }))
            guards.at(key).set_disk(PathWriteGuard::missing_disk());
    guards.clear();
    for (auto& tab : moved)
        if (tab.reschedule) co_await schedule_auto_save(*editor, tab.to, std::move(tab.content), tab.version);
    co_return renamed;
}

async::Task<Result<void>> delete_item_for_tabs(IDEManager* editor, WorkspaceFileSystem workspace,
                                               std::string relative_path) {
    auto item = paths::normalise_relative(relative_path);
    if (!editor || !item || item->empty()) co_return co_await workspace.delete_item(std::move(relative_path));
    co_return co_await delete_for_tabs(*editor, workspace, *item,
                                       [&workspace, &relative_path] { return workspace.delete_item(relative_path); });
}

async::Task<Result<bool>> write_file_for_tabs(IDEManager* editor, EventSinkPtr sink, WorkspaceFileSystem workspace,
                                              std::string relative_path, std::string content,
                                              std::function<Result<bool>()> write) {
    if (!editor) co_return co_await async::run_blocking(std::move(write));
    const std::string key = co_await workspace.file_key(relative_path);
    auto writes = co_await editor->lock_path(key);
    auto written = co_await async::run_blocking(std::move(write));
    if (written && *written) co_await follow(*editor, writes, key, content, sink);
    co_return written;
}

async::Task<Result<void>> remove_file_for_tabs(IDEManager* editor, WorkspaceFileSystem workspace,
                                               std::string relative_path, std::function<Result<void>()> remove) {
    auto item = paths::normalise_relative(relative_path);
    if (!editor || !item || item->empty()) co_return co_await async::run_blocking(std::move(remove));
    co_return co_await delete_for_tabs(*editor, workspace, *item,
                                       [&remove] { return async::run_blocking(std::move(remove)); });
}

async::Task<void> follow_disk_change(IDEManager& editor, EventSinkPtr sink, std::string relative_path) {
    auto workspace = WorkspaceFileSystem::create();
    if (!workspace) co_return;
    auto path = workspace->resolve(relative_path);
    if (!path) co_return;
    const std::string key = co_await workspace->file_key(relative_path);
    {
        auto files = co_await editor.open_files.read();
        if (std::none_of(files->begin(), files->end(), [&](const auto& e) { return e.second.key == key; })) co_return;
    }
    auto writes = co_await editor.lock_path(key);
    auto read = co_await async::run_blocking([&path = *path] { return platform::read_regular_file(path); });
    std::optional<std::string> text;
    if (read) text = std::move(*read);
    // Unreadable for now, or not text: what the tabs hold stays.
    if ((!read && !read.error().missing) || (text && !utf8::is_valid(*text))) co_return;
    const auto disk = text ? PathWriteGuard::disk_of(*text) : PathWriteGuard::missing_disk();
    // The echo of the editor's own write, or a change already followed.
    if (writes.disk() == disk) co_return;
    co_await follow(editor, writes, key, text, sink);
}

}  // namespace quintavo::ide
