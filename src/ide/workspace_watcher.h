#pragma once
// Watching the workspace for the page: one watcher at a time that turns
// every relevant change below the root into one "file-system-changed" event.
// Only folders and files ending in .md, .txt, .tbc, .yml, .yaml, .json or
// .toml are reported; hidden components, names with "~" and paths holding
// ".tmp" or ".temp" (the temporary files of replacing writes among them)
// never are.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/events.h"
#include "core/json_codec.h"
#include "platform/file_watcher.h"

namespace quintavo::ide {

inline constexpr std::string_view kFileSystemChanged = "file-system-changed";

struct FileSystemChangeEvent {
    std::string event_type;  // "created", "modified", "deleted" or "changed"
    std::string path;        // relative to the root, "/" separators
    bool is_directory = false;
};

// The records of one notification that pass the filters, in path order.
[[nodiscard]] std::vector<FileSystemChangeEvent> change_records(const std::filesystem::path& root,
                                                                const platform::FileChange& change);

// Handles one notification of the watcher: an error becomes a diagnostic
// line, each record one event through `sink`.
void on_workspace_file_event(EventSink& sink, const std::filesystem::path& root,
                             const tl::expected<platform::FileChange, platform::WatchError>& notification,
                             const std::function<void(const FileSystemChangeEvent&)>& listener = {});

// The workspace's one watcher. Thread-safe; start and stop block on the
// file system. Destroying it stops the watcher it holds.
class WorkspaceWatcher {
public:
    // Starts a watcher over `root` and keeps it, stopping the one held before
    // once the new one watches. On failure it keeps what it held. Errors:
    // "Failed to create file watcher: ..." and "Failed to start watching
    // workspace: ...".
    // `listener`, when given, also sees each record, on the watcher's thread,
    // after its event.
    using Listener = std::function<void(const FileSystemChangeEvent&)>;
    [[nodiscard]] tl::expected<void, std::string> start(EventSinkPtr sink, const std::filesystem::path& root,
                                                        Listener listener = {});

    // True when a watcher was running (it has stopped when this returns).
    bool stop();

private:
    std::mutex mutex_;  // guards watcher_ and serialises start and stop; the callback never takes it
    std::unique_ptr<platform::FileWatcher> watcher_;
};

}  // namespace quintavo::ide

namespace quintavo::json {
template <>
struct RecordTraits<ide::FileSystemChangeEvent> {
    static constexpr std::string_view name = "FileSystemChangeEvent";
    static constexpr auto fields = std::make_tuple(field("event_type", &ide::FileSystemChangeEvent::event_type),
                                                   field("path", &ide::FileSystemChangeEvent::path),
                                                   field("is_directory", &ide::FileSystemChangeEvent::is_directory));
};
}  // namespace quintavo::json
