/*
 * Binds the assistant's command names to handlers that take typed arguments and answer with JSON
 * or an error text. The chat handlers pass their work to the one orchestrator held in the call's
 * services, which keeps history, context and metrics between calls. The file handlers make a
 * workspace for each call, and those that change a file go through the editor's tab functions and
 * share the editor's lane. register_ai_commands is the entry point and installs the groups on the
 * dispatcher.
 */
#include "ai/integration/commands.h"

#include <optional>
#include <unordered_map>

#include "ai/core/records.h"
#include "ai/integration/orchestrator.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"
#include "data/chart_loader_registry.h"
#include "framework/app.h"
#include "ide/editor_commands.h"
#include "ide/workspace_file_system.h"
#include "ide/workspace_tabs.h"
#include "tester/backtest.h"

namespace quintavo::ai {
namespace {

using command::CommandCall;
using command::CommandResult;
using Str = std::string;

// Needs both the services and the orchestrator to be set: neither is tested here, unlike in
// editor_of.
AIOrchestrator& orchestrator(const CommandCall& call) { return *call.services->ai_orchestrator; }

// Null when there are no services or no editor. That is a valid value for TurnTabs, which then
// means the files alone.
ide::IDEManager* editor_of(const CommandCall& call) { return call.services ? call.services->editor.get() : nullptr; }

void register_chat(command::Dispatcher& d) {
    d.task("ai_initialize", [](CommandCall& call) -> async::Task<CommandResult> {
        // Calling this again does no harm, since initialize returns at once when its work is done.
        // The answer is true either way.
        co_await orchestrator(call).initialize();
        co_return Json(true);
    });
    d.task("ai_is_ready", [](CommandCall& call) -> async::Task<CommandResult> {
        co_return Json(co_await orchestrator(call).is_ready());
    });
    d.task_typed<Str, std::optional<AIContext>>(
        "ai_chat", [](CommandCall& call, Str message, std::optional<AIContext> context) -> async::Task<CommandResult> {
            // The message and its context are moved into the user message here, so neither may be
            // used below.
            AIMessage user = make_user_message(std::move(message), std::move(context));
            // Named: g++ 12 destroys a braced temporary in a co_await expression twice.
            ai::TurnTabs tabs{editor_of(call), call.app()};
            auto response = co_await orchestrator(call).process_ai_message(std::move(user), std::move(tabs));
            if (!response) {
                // The orchestrator's errors already say whether a provider or an agent failed; the
                // same prefixed text goes to the log and to the caller.
                log_line("❌ AI processing failed: " + response.error());
                co_return tl::make_unexpected("AI processing failed: " + response.error());
            }
            co_return json::write(*response);
        });
    d.task_typed<AIContext>("ai_update_context", [](CommandCall& call, AIContext context) -> async::Task<CommandResult> {
        co_await orchestrator(call).update_context(std::move(context));
        co_return Json(true);
    });
    d.task("ai_get_history", [](CommandCall& call) -> async::Task<CommandResult> {
        // get_history hands back a copy, so the history is not locked while it is turned into
        // JSON.
        co_return json::write(co_await orchestrator(call).get_history());
    });
    d.task("ai_get_metrics", [](CommandCall& call) -> async::Task<CommandResult> {
        Json metrics = Json::object();
        // The map comes back by value and lives for the whole loop, with no lock held. Its keys
        // are answer ids and its values the milliseconds each turn took.
        for (const auto& [id, millis] : orchestrator(call).get_metrics()) metrics[id] = millis;
        co_return metrics;
    });
}

// The workspace operation's error, logged with the command's failure line.
template <class T>
CommandResult file_answer(Result<T> done, std::string_view failure_line) {
    // Whatever value the operation gave is dropped: the caller learns only true or the error. The
    // failure line goes to the log alone, and the error is returned without it.
    if (!done) {
        logf("{}{}", failure_line, done.error());
        return tl::make_unexpected(std::move(done.error()));
    }
    return Json(true);
}

// Made afresh for each command. The prefix tells a workspace that could not be set up from a
// failure of the file operation itself.
Result<ide::WorkspaceFileSystem> workspace() {
    auto ws = ide::WorkspaceFileSystem::create();
    if (!ws) return tl::make_unexpected("Failed to initialize filesystem: " + ws.error());
    return ws;
}

void register_files(command::Dispatcher& d) {
    d.task_typed<Str, Str>("ai_create_file", [](CommandCall& call, Str path, Str content) -> async::Task<CommandResult> {
        auto ws = workspace();
        if (!ws) co_return tl::make_unexpected(std::move(ws.error()));
        co_return file_answer(co_await ide::create_file_for_tabs(editor_of(call), call.app(), std::move(*ws),
                                                                 std::move(path), std::move(content)),
                              "❌ AI file creation failed: ");
    });
    // Reads through the workspace without asking the editor, so no tab function is involved, and
    // the command is not among those put in the editor's lane below.
    d.task_typed<Str>("ai_read_file", [](CommandCall&, Str path) -> async::Task<CommandResult> {
        auto ws = workspace();
        if (!ws) co_return tl::make_unexpected(std::move(ws.error()));
        auto text = co_await ws->read_file(std::move(path));
        if (!text) {
            log_line("❌ AI file read failed: " + text.error());
            co_return tl::make_unexpected(std::move(text.error()));
        }
        co_return Json(std::move(*text));
    });
    d.task_typed<Str, Str>("ai_edit_file", [](CommandCall& call, Str path, Str content) -> async::Task<CommandResult> {
        auto ws = workspace();
        if (!ws) co_return tl::make_unexpected(std::move(ws.error()));
        co_return file_answer(co_await ide::update_file_for_tabs(editor_of(call), call.app(), std::move(*ws),
                                                                 std::move(path), std::move(content)),
                              "❌ AI file edit failed: ");
    });
    d.task_typed<Str>("ai_delete_file", [](CommandCall& call, Str path) -> async::Task<CommandResult> {
        auto ws = workspace();
        if (!ws) co_return tl::make_unexpected(std::move(ws.error()));
        co_return file_answer(co_await ide::delete_item_for_tabs(editor_of(call), std::move(*ws), std::move(path)),
                              "❌ AI file deletion failed: ");
    });
    // Open tabs may show these files: in arrival order with the editor's commands.
    for (const auto name : {"ai_create_file", "ai_edit_file", "ai_delete_file"}) d.in_lane(ide::kEditorLane, name);
}

void register_backtest(command::Dispatcher& d) {
    using Parameters = std::unordered_map<Str, Str>;
    d.task_typed<Str, Parameters>(
        "ai_run_backtest", [](CommandCall&, Str strategy_path, Parameters parameters) -> async::Task<CommandResult> {
            // The parameters are only counted for this line. The command then ends in an error
            // whatever it was given.
            logf("⚡ AI triggered backtest: {} with {} parameters", strategy_path, parameters.size());
            // There is no back-test engine: figures no run produced would read as a result.
            co_return tl::make_unexpected(std::string(tester::kBacktestUnavailable));
        });
}

// Only whether a loader is registered under symbol + "_" + timeframe: the
// loader itself is not read.
CommandResult chart_data(CommandCall& call, Str symbol, Str timeframe) {
    // A missing registry is treated like a missing loader, so the caller sees one kind of error.
    // The key for "EURUSD" and "H1" is "EURUSD_H1", and both parts must match the spelling used at
    // registration.
    const auto& loaders = call.services->chart_loaders;
    if (!loaders || !loaders->find(symbol + "_" + timeframe)) {
        logf("⚠️ AI: No chart data loader found for {}/{}", symbol, timeframe);
        return tl::make_unexpected("No chart data loader found for " + symbol + "/" + timeframe);
    }
    logf("📊 AI: Chart data loader found for {}/{}", symbol, timeframe);
    // Members in ascending order of their keys.
    Json answer = Json::object();
    answer["data_type"] = "real_chart_data_available";
    answer["loader_available"] = true;
    answer["message"] = "Chart data loader found - use ai_get_chart_data_async for full data";
    // Moved last, because the lookup and the log line above still need both strings.
    answer["symbol"] = std::move(symbol);
    answer["timeframe"] = std::move(timeframe);
    return answer;
}

}  // namespace

void register_ai_commands(command::Dispatcher& dispatcher) {
    register_chat(dispatcher);
    register_files(dispatcher);
    register_backtest(dispatcher);
    // Registered as a plain function and not as a task, since it awaits nothing and only looks up
    // a key.
    dispatcher.on_the_spot_typed<Str, Str>("ai_get_chart_data", chart_data);
}

}  // namespace quintavo::ai
