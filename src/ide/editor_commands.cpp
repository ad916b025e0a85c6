/*
 * Binds the editor's command names to coroutines that the dispatcher runs. Each handler takes the
 * IDEManager from the call's services, works on it directly or through a short-lived FileManager
 * or TabManager, and turns the outcome into JSON or an error text. The handlers keep nothing
 * between calls: the open files, the large texts and the active path live in the manager behind
 * its own locks. Registration ends by putting the commands into one lane, which gives them their
 * order.
 */
#include "ide/editor_commands.h"

#include "command/command_table.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"
#include "ide/bulk_operations.h"
#include "ide/file_manager.h"
#include "ide/ide_manager.h"
#include "ide/tab_manager.h"

namespace quintavo::ide {
namespace {

using command::CommandCall;
using command::CommandResult;
using Str = std::string;
using async::Task;

// Dereferences the pointer without a check, so the services must hold an editor before one of
// these commands is dispatched.
IDEManager& editor(const CommandCall& call) { return *call.services->editor; }

// Logs the message and hands the same text back as the error result, so a handler can co_return it
// in one step.
CommandResult fail(std::string message) {
    log_line("❌ IDE: " + message);
    return tl::make_unexpected(std::move(message));
}

// A FileManager holds just a reference to the manager, so building one per call costs nothing and
// loses no state.
void register_files(command::Dispatcher& d) {
    d.task_typed<Str>("ide_open_file", [](CommandCall& call, Str path) -> Task<CommandResult> {
        FileManager files(editor(call));
        auto opened = co_await files.open_file(path);
        if (!opened) co_return fail(fmt::format("Failed to open file {}: {}", path, opened.error().text()));
        co_return json::write(*opened);
    });
    d.task_typed<Str, Str>("ide_update_content", [](CommandCall& call, Str path, Str content) -> Task<CommandResult> {
        logf("🖥️ IDE: Updating content for: {} ({} bytes)", path, content.size());
        FileManager files(editor(call));
        // The content is moved because it is not needed again, while the path is copied because
        // the error text below still uses it.
        auto changed = co_await files.update_content(path, std::move(content));
        if (!changed) co_return fail(fmt::format("Failed to update content for {}: {}", path, changed.error().text()));
        co_return Json(*changed);
    });
    d.task_typed<Str>("ide_save_file", [](CommandCall& call, Str path) -> Task<CommandResult> {
        logf("🖥️ IDE: Saving file: {}", path);
        FileManager files(editor(call));
        auto saved = co_await files.save_file(path);
        if (!saved) co_return fail(fmt::format("Failed to save file {}: {}", path, saved.error().text()));
        co_return Json(*saved);
    });
    d.task("ide_save_all", [](CommandCall& call) -> Task<CommandResult> {
        log_line("🖥️ IDE: Saving all dirty files");
        FileManager files(editor(call));
        auto saved = co_await files.save_all();
        if (!saved) co_return fail("Failed to save all files: " + saved.error().text());
        co_return json::write(*saved);
    });
    d.task_typed<Str>("ide_close_file", [](CommandCall& call, Str path) -> Task<CommandResult> {
        FileManager files(editor(call));
        // Closing a file that is not open is no error: the answer is then false.
        const bool was_open = co_await files.close_file(std::move(path));
        co_return Json(was_open);
    });
    d.task_typed<Str>("ide_set_active_file", [](CommandCall& call, Str path) -> Task<CommandResult> {
        FileManager files(editor(call));
        auto set = co_await files.set_active_file(path);
        if (!set) co_return fail(fmt::format("Failed to set active file {}: {}", path, set.error().text()));
        co_return Json(true);
    });
}

// These handlers change nothing. They copy or serialise what they need while a read lock, or a
// copy made under one, keeps the data steady.
void register_queries(command::Dispatcher& d) {
    d.task_typed<Str>("ide_get_file_content", [](CommandCall& call, Str path) -> Task<CommandResult> {
        IDEManager& manager = editor(call);
        {
            // Large texts are looked up first, then the open records. The inner scope gives this
            // lock back before open_files is taken: update_content and close_file lock open_files
            // first and large_file_contents second, so holding both here in the reverse order
            // could deadlock with them.
            auto large = co_await manager.large_file_contents.read();
            auto it = large->find(path);
            if (it != large->end()) co_return Json(it->second);
        }
        {
            auto files = co_await manager.open_files.read();
            auto it = files->find(path);
            if (it != files->end()) co_return Json(it->second.file.content);
        }
        co_return fail(fmt::format("Failed to get content for {}: {}", path, IDEError::file_not_found(path).text()));
    });
    d.task_typed<Str>("ide_is_file_dirty", [](CommandCall& call, Str path) -> Task<CommandResult> {
        auto files = co_await editor(call).open_files.read();
        auto it = files->find(path);
        // A path that is not open answers false, the same as a clean file.
        co_return Json(it != files->end() && it->second.file.is_dirty);
    });
    d.task("ide_get_dirty_files", [](CommandCall& call) -> Task<CommandResult> {
        FileManager files(editor(call));
        const auto dirty = co_await files.get_dirty_files();
        co_return json::write(dirty);
    });
    d.task("ide_get_open_files", [](CommandCall& call) -> Task<CommandResult> {
        // The records are copied under the lock and serialised after it is released, so writing
        // out a long JSON text does not hold up an edit.
        std::vector<IDEFile> copies;
        {
            auto files = co_await editor(call).open_files.read();
            copies.reserve(files->size());
            for (const auto& [path, open] : *files) copies.push_back(open.file);
        }
        co_return json::write(copies);
    });
    d.task("ide_get_active_file", [](CommandCall& call) -> Task<CommandResult> {
        auto active = co_await editor(call).get_active_file();
        // Empty when no path is active, and also when the active path has no open record. The page
        // gets null for both, not an error.
        if (!active) {
            log_line("ℹ️ IDE: No active file");
            co_return Json(nullptr);
        }
        logf("✅ IDE: Active file: {}", active->path);
        co_return json::write(*active);
    });
    d.task("ide_get_stats", [](CommandCall& call) -> Task<CommandResult> {
        auto stats = co_await editor(call).get_stats();
        co_return stats;
    });
}

// Both handlers unwrap two layers: the outer result tells whether the switch failed, the inner
// optional whether there was a tab to go to. No tab is answered with null, and a switch with the
// path of the new tab.
void register_tabs(command::Dispatcher& d) {
    d.task("ide_switch_to_next_tab", [](CommandCall& call) -> Task<CommandResult> {
        log_line("🖥️ IDE: Switching to next tab");
        TabManager tabs(editor(call));
        auto next = co_await tabs.next_tab();
        if (!next) co_return fail("Failed to switch to next tab: " + next.error().text());
        if (!*next) {
            log_line("ℹ️ IDE: No next tab available");
            co_return Json(nullptr);
        }
        logf("✅ IDE: Switched to next tab: {}", **next);
        co_return Json(**next);
    });
    d.task("ide_switch_to_previous_tab", [](CommandCall& call) -> Task<CommandResult> {
        TabManager tabs(editor(call));
        auto previous = co_await tabs.previous_tab();
        if (!previous) co_return fail("Failed to switch to previous tab: " + previous.error().text());
        if (!*previous) {
            log_line("ℹ️ IDE: No previous tab available");
            co_return Json(nullptr);
        }
        logf("✅ IDE: Switched to previous tab: {}", **previous);
        co_return Json(**previous);
    });
}

// This handler has no error answer of its own: whatever run_bulk_operations returns for the list
// is serialised as the result.
void register_bulk(command::Dispatcher& d) {
    d.task_typed<std::vector<IDEOperation>>(
        "ide_bulk_operations", [](CommandCall& call, std::vector<IDEOperation> operations) -> Task<CommandResult> {
            FileManager files(editor(call));
            const auto results = co_await run_bulk_operations(files, std::move(operations));
            co_return json::write(results);
        });
}

}  // namespace

// The lane is assigned from the command table and not from the registrations above, so it is the
// ide_ prefix that decides: an ide_ command in the table joins the lane wherever its body is
// registered, and one without the prefix must be put there separately.
void register_editor_commands(command::Dispatcher& dispatcher) {
    register_files(dispatcher);
    register_queries(dispatcher);
    register_tabs(dispatcher);
    register_bulk(dispatcher);
    for (const auto& spec : command::command_table())
        if (spec.name.starts_with("ide_")) dispatcher.in_lane(kEditorLane, spec.name);
}

}  // namespace quintavo::ide
