/*
 * Turns raw notifications of the platform's file watcher into filtered change records for the
 * page. The callback that start installs passes each notification to on_workspace_file_event,
 * which has change_records filter it, then emits each surviving record and hands it to the
 * listener. The callback owns its sink, root and listener and touches no member of
 * WorkspaceWatcher, so the mutex only has to cover replacing and dropping the held watcher.
 */
#include "ide/workspace_watcher.h"

#include <array>
#include <memory>
#include <mutex>

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"
#include "core/paths.h"
#include "ide/tree_scan.h"

namespace quintavo::ide {
namespace fs = std::filesystem;
namespace {

// TDSL sources too: the strategies' and indicators' own files, whose open
// tabs follow their changes.
constexpr std::array<std::string_view, 8> kReportedExtensions = {"md",   "txt",  "tbc",  "yml",
                                                                  "yaml", "json", "toml", "tdsl"};

// stat follows symbolic links, so a link to a folder counts as a folder; a path that is already
// gone answers false.
bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_reported_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".md" is refused, while "Notes.MD"
    // gives "MD", lowered to "md" below, and passes.
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto wanted : kReportedExtensions)
        if (ext == wanted) return true;
    return false;
}

bool dropped_by_name(std::string_view text) {
    if (!text.empty() && text.front() == '.') return true;
    // These match anywhere in the relative path, folder names included: "notes.template.md" is
    // dropped because it contains ".temp".
    for (const std::string_view needle : {"/.", "\\.", "~", ".tmp", ".temp"})
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

std::string_view event_type(platform::ChangeKind kind) {
    switch (kind) {
        case platform::ChangeKind::Created: return "created";
        case platform::ChangeKind::Modified: return "modified";
        case platform::ChangeKind::Removed: return "deleted";
    }
    // Reached only by a value outside the three enumerators.
    return "changed";
}

}  // namespace

std::vector<FileSystemChangeEvent> change_records(const fs::path& root, const platform::FileChange& change) {
    std::vector<FileSystemChangeEvent> out;
    for (const auto& path : change.paths) {
        const bool folder = is_folder(path);
        if (!folder && !has_reported_extension(path)) continue;
        // The name filter below sees only the part below the root, so a root that itself lies in a
        // hidden folder does not silence the whole workspace.
        auto relative = paths::relative_within(path, root);
        if (!relative) continue;
        std::string text = paths::path_to_string(*relative);
        if (dropped_by_name(text)) continue;
        if (auto why = unaddressable(relative->native())) {
            logf("⚠️ Left out {}: {}", paths::path_to_string(path), *why);
            continue;
        }
        out.push_back({std::string(event_type(change.kind)), std::move(text), is_folder(path)});
    }
    return out;
}

void on_workspace_file_event(EventSink& sink, const fs::path& root,
                             const tl::expected<platform::FileChange, platform::WatchError>& notification,
                             const std::function<void(const FileSystemChangeEvent&)>& listener) {
    // An error carries no change to report, so neither the page nor the listener hears of it.
    if (!notification) {
        std::vector<std::string> paths;
        for (const auto& p : notification.error().paths) paths.push_back(paths::path_to_string(p));
        logf("❌ File watcher error: {} (paths: [{}])", notification.error().description, fmt::join(paths, ", "));
        return;
    }
    for (const auto& record : change_records(root, *notification)) {
        // A failed emit is only logged; the listener still gets this record and the loop goes on.
        if (!sink.emit(kFileSystemChanged, json::write(record)))
            log_line("❌ Failed to emit file system event: the page could not be reached");
        if (listener) listener(record);
    }
}

tl::expected<void, std::string> WorkspaceWatcher::start(EventSinkPtr sink, const fs::path& root, Listener listener) {
    auto watcher = platform::FileWatcher::create(
        [sink = std::move(sink), root, listener = std::move(listener)](
            const tl::expected<platform::FileChange, platform::WatchError>& n) {
            on_workspace_file_event(*sink, root, n, listener);
        });
    if (!watcher) return tl::make_unexpected("Failed to create file watcher: " + watcher.error());
    // Until the swap below, an early return destroys only the new watcher and leaves watcher_ as
    // it was.
    auto watching = (*watcher)->watch_recursive(root);
    if (!watching) return tl::make_unexpected("Failed to start watching workspace: " + watching.error());
    // Folders that could not be watched do not fail the start; the rest of the tree is still
    // followed.
    for (const auto& folder : *watching) logf("⚠️ Not watching a folder of the workspace: {}", folder);
    std::lock_guard lock(mutex_);
    watcher_ = std::move(*watcher);  // the old watcher stops here, after the new one watches
    return {};
}

bool WorkspaceWatcher::stop() {
    std::lock_guard lock(mutex_);
    if (!watcher_) return false;
    watcher_.reset();
    return true;
}

}  // namespace quintavo::ide
