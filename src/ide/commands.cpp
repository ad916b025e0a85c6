/*
 * Registers the workspace, watcher, folder and plain file commands with the dispatcher, along with
 * the editor's own commands. A workspace handler creates its own WorkspaceFileSystem, answers with
 * the error if that fails, and otherwise awaits the operation and converts its result to JSON.
 * Handlers that can affect open tabs also pass on the editor, which may be null. Starting the
 * watcher links disk changes back to the editor through tasks that hold a lease on it. Commands
 * that change files then join the editor's lane, so they keep their order with its commands.
 */
#include "ide/commands.h"

#include "command/dispatcher.h"
#include "command/state.h"
#include "core/async/blocking.h"
#include "core/async/runtime.h"
#include "core/log.h"
#include "core/paths.h"
#include "framework/app.h"
#include "ide/editor_commands.h"
#include "ide/ide_manager.h"
#include "ide/plain_files.h"
#include "ide/tree_scan.h"
#include "ide/workspace_file_system.h"
#include "ide/workspace_items.h"
#include "ide/workspace_tabs.h"
#include "ide/workspace_watcher.h"

namespace quintavo::ide {
namespace {

using command::CommandCall;
using command::CommandResult;
using Str = std::string;

// An operation without a value answers JSON `true` on success. Being no template, this overload is
// preferred over the one below for Result<void>, which has no value to write.
CommandResult to_result(const Result<void>& r) {
    if (!r) return tl::make_unexpected(r.error());
    return Json(true);
}

// Takes the result by value so that a temporary's error can be moved out; a success goes through
// the type's JSON codec.
template <class T>
CommandResult to_result(Result<T> r) {
    if (!r) return tl::make_unexpected(std::move(r.error()));
    return json::write(*r);
}

// Null when the call carries no services or these hold no editor, so every user has to allow for a
// missing editor.
IDEManager* editor_of(const CommandCall& call) { return call.services ? call.services->editor.get() : nullptr; }

// Shared by both delete commands registered below, which therefore do exactly the same. The editor
// goes along so that the deletion can take open tabs into account.
async::Task<CommandResult> delete_item(CommandCall& call, Str relative_path) {
    auto ws = WorkspaceFileSystem::create();
    if (!ws) co_return tl::make_unexpected(ws.error());
    co_return to_result(co_await delete_item_for_tabs(editor_of(call), std::move(*ws), std::move(relative_path)));
}

// What a task following the watcher holds. The sink is the application,
// which owns the editor, whose destructor waits for the lease: when this task
// is the last to hold the application (it ends, or is destroyed unrun as the
// runtime stops), the lease must go first, or the editor's end waits on the
// very task that ends it. Members go in reverse order: the lease, then the sink.
struct WatcherTaskHold {
    EventSinkPtr sink;
    IDEManager::AutoSaveLease lease;
};

// Runs on the editor's runtime while the editor lasts.
async::Task<void> follow_for_watcher(WatcherTaskHold hold, IDEManager& editor, std::string relative_path) {
    // A copy: the inner task's frame goes before `hold`.
    co_await follow_disk_change(editor, hold.sink, std::move(relative_path));
}

// Each handler creates the file system anew, so no workspace object is kept between calls and a
// failure to create it is the error of that one call. Creating and updating pass the editor and
// the application along; reading and scanning need only the workspace.
void register_workspace(command::Dispatcher& d) {
    d.on_the_spot("fs_get_workspace_root", [](CommandCall&) -> CommandResult {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) return tl::make_unexpected(ws.error());
        return Json(paths::path_to_string(ws->root()));
    });
    d.task("fs_initialize_workspace", [](CommandCall&) -> async::Task<CommandResult> {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        // The root is answered only after initialization succeeded; its failure becomes the
        // command's error.
        if (auto done = co_await ws->initialize_workspace(); !done) co_return tl::make_unexpected(done.error());
        co_return Json(paths::path_to_string(ws->root()));
    });
    d.task("fs_scan_workspace", [](CommandCall&) -> async::Task<CommandResult> {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        co_return to_result(co_await scan_workspace(std::move(*ws)));
    });
    d.task_typed<Str, Str>("fs_create_file", [](CommandCall& call, Str relative_path, Str content) -> async::Task<CommandResult> {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        co_return to_result(co_await create_file_for_tabs(editor_of(call), call.app(), std::move(*ws),
                                                          std::move(relative_path), std::move(content)));
    });
    d.task_typed<Str>("fs_read_file", [](CommandCall&, Str relative_path) -> async::Task<CommandResult> {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        co_return to_result(co_await ws->read_file(std::move(relative_path)));
    });
    d.task_typed<Str, Str>("fs_update_file", [](CommandCall& call, Str relative_path, Str content) -> async::Task<CommandResult> {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        co_return to_result(co_await update_file_for_tabs(editor_of(call), call.app(), std::move(*ws),
                                                          std::move(relative_path), std::move(content)));
    });
    d.task_typed<Str>("fs_delete_item", delete_item);
    d.task_typed<Str>("fs_delete_item_to_recycle_bin", delete_item);
}

void register_watching(command::Dispatcher& d) {
    d.task("fs_start_watching", [](CommandCall& call) -> async::Task<CommandResult> {
        // Held by value: the listener copies it, and so outlives this call with its own hold on
        // the sink.
        EventSinkPtr sink = call.app();
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        const std::filesystem::path root = ws->root();
        WorkspaceWatcher& watcher = *call.services->workspace_watcher;
        // Open tabs follow what other programs change. The watcher stops
        // before the editor goes (shutdown, and the services' order).
        WorkspaceWatcher::Listener listener;
        // Without an editor the listener stays default-constructed, and the watcher is started all
        // the same.
        if (IDEManager* editor = editor_of(call)) {
            listener = [editor, sink](const FileSystemChangeEvent& change) {
                // Tabs show files, so a change of a directory itself starts no task.
                if (change.is_directory) return;
                // The lease is taken here, before the spawn, and not inside the task: the editor
                // is thus held even while the task is still waiting to run.
                WatcherTaskHold hold{sink, IDEManager::AutoSaveLease(*editor)};
                editor->runtime().spawn(follow_for_watcher(std::move(hold), *editor, change.path));
            };
        }
        // Starting runs through `run_blocking` rather than directly in this coroutine. The lambda
        // captures by reference, so it relies on this frame and its locals staying alive until
        // `start` has returned.
        co_return to_result(co_await async::run_blocking([&] { return watcher.start(sink, root, listener); }));
    });
    d.task("fs_stop_watching", [](CommandCall& call) -> async::Task<CommandResult> {
        WorkspaceWatcher& watcher = *call.services->workspace_watcher;
        // A watcher that was not running is no error: the command answers `false` and logs a line.
        const bool stopped = co_await async::run_blocking([&] { return watcher.stop(); });
        // Said by the command only: the orderly exit stops the watcher too.
        if (!stopped) log_line("⚠️ File system watcher was not running");
        co_return Json(stopped);
    });
}

// Creating a folder and opening the explorer take no editor, while a rename does, because the
// renamed item may be open in a tab.
void register_items(command::Dispatcher& d) {
    d.task_typed<Str>("fs_create_folder", [](CommandCall&, Str relative_path) -> async::Task<CommandResult> {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        co_return to_result(co_await create_folder(std::move(*ws), std::move(relative_path)));
    });
    d.task_typed<Str, Str>("fs_rename_item", [](CommandCall& call, Str relative_path, Str new_name) -> async::Task<CommandResult> {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        co_return to_result(
            co_await rename_item_for_tabs(editor_of(call), std::move(*ws), std::move(relative_path), std::move(new_name)));
    });
    d.task_typed<Str>("fs_open_in_explorer", [](CommandCall&, Str relative_path) -> async::Task<CommandResult> {
        auto ws = WorkspaceFileSystem::create();
        if (!ws) co_return tl::make_unexpected(ws.error());
        co_return to_result(co_await open_in_explorer(std::move(*ws), std::move(relative_path)));
    });
}

// These take the path as the page gave it, without a WorkspaceFileSystem or the editor, and run on
// the spot: the handler returns its result directly instead of a task. None of them joins the
// editor lane below.
void register_plain_files(command::Dispatcher& d) {
    d.on_the_spot_typed<Str>("create_directory",
                             [](CommandCall&, Str path) { return to_result(plain::create_directory(path)); });
    d.on_the_spot_typed<Str>("file_exists", [](CommandCall&, Str path) { return to_result(plain::file_exists(path)); });
    d.on_the_spot_typed<Str>("read_file", [](CommandCall&, Str path) { return to_result(plain::read_file(path)); });
    d.on_the_spot_typed<Str, Str>("append_to_file", [](CommandCall&, Str path, Str content) {
        return to_result(plain::append_to_file(path, content));
    });
    d.on_the_spot_typed<Str, Str>("prepend_to_file", [](CommandCall&, Str path, Str content) {
        return to_result(plain::prepend_to_file(path, content));
    });
    d.on_the_spot_typed<Str>("delete_file", [](CommandCall&, Str path) { return to_result(plain::delete_file(path)); });
}

}  // namespace

// The lane list repeats the command names as text, so a renamed command must be changed in both
// places. A new command that can change the contents, name or existence of a file shown in a tab
// belongs in the list too; fs_read_file and fs_create_folder change no such file and are left out.
void register_ide_commands(command::Dispatcher& dispatcher) {
    register_workspace(dispatcher);
    register_watching(dispatcher);
    register_items(dispatcher);
    register_plain_files(dispatcher);
    register_editor_commands(dispatcher);
    // What changes a file an open tab may show takes effect in arrival order
    // with the editor's own commands.
    for (const auto name : {"fs_create_file", "fs_update_file", "fs_rename_item", "fs_delete_item",
                            "fs_delete_item_to_recycle_bin"})
        dispatcher.in_lane(kEditorLane, name);
}

}  // namespace quintavo::ide
