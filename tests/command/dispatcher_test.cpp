/*
 * Checks the command table and the dispatcher built on it. One test compares the table row by row
 * with a text copy kept here. The others build a fresh application through Harness, register small
 * bodies under real command names, send calls and compare the answers word for word. Calls go in
 * either through call(), which gives back the finished outcome, or through dispatch(), which also
 * shows whether the dispatcher took the call and when the answer arrived. Bodies have to be
 * registered before the call that needs them, and the mode chosen for a body has to match its row.
 */
#include "command/dispatcher.h"

#include <future>
#include <map>
#include <latch>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "command/state.h"
#include "core/async/timer.h"
#include "support/command_app.h"
#include "support/temp_home.h"

namespace quintavo::command {
namespace {

// Every command as the page knows it: name, argument keys, where it runs,
// whether it receives the application state, and the owning area.
constexpr std::string_view kExpectedTable = R"(
update_current_provider providerId spot state 1
initialize_platform - spot state 1
subscribe_symbol symbol spot - 1
unsubscribe_symbol symbol spot - 1
set_panel_sizes leftWidth,rightWidth,bottomHeight spot - 1
get_panel_sizes - spot - 1
fs_get_absolute_path relativePath spot - 1
initialize_rust_websocket - spot state 1
rust_get_price_color symbol,currentPrice,priceType spot - 1
load_symbol_cache - task - 2
save_symbol_cache cache task - 2
get_global_connection_status - task state 3
rust_tcp_switch_provider providerId,tcpAddress,credentials task state 3
rust_tcp_stop - task state 3
get_tcp_ping_time - task state 3
rust_websocket_switch_provider providerId,websocketUrl,accessToken,credentials,tradingWebsocketUrl,apiBase task state 3
switch_provider providerId,websocketUrl task state 3
rust_websocket_stop - task state 3
rust_websocket_disconnect - task state 3
rust_websocket_send_message message task state 3
rust_websocket_subscribe subscriptionMessage task state 3
rust_websocket_bulk_subscribe symbols task state 3
get_current_provider - spot state 3
initialize_rust_webrequest - spot state 3
rust_webrequest_make_request url,method,headers,body task state 3
rust_webrequest_exchange_info - task state 3
rust_webrequest_bulk_symbol_info symbols task state 3
rust_webrequest_historical_data symbol,interval,startTime,endTime,limit task state 3
rust_webrequest_process_pending - task state 3
order params task state 5
dukascopy_fetch_historical symbol,interval,startTime,endTime,limit task - 6
rust_chart_data_lazy_loader_create instanceId,config task state 6
rust_chart_data_lazy_loader_initialize instanceId task state 6
rust_chart_data_lazy_loader_check_data_needs instanceId,visibleStartTime,visibleEndTime task state 6
rust_chart_data_lazy_loader_request_more_data instanceId,request task state 6
rust_chart_data_lazy_loader_get_candles instanceId task state 6
rust_chart_data_lazy_loader_update_symbol_interval instanceId,symbol,interval task state 6
rust_chart_data_lazy_loader_cleanup instanceId task state 6
rust_chart_data_lazy_loader_is_loading instanceId task state 6
rust_chart_data_lazy_loader_get_total_candles_loaded instanceId task state 6
rust_chart_data_lazy_loader_get_oldest_timestamp instanceId task state 6
rust_chart_data_lazy_loader_get_newest_timestamp instanceId task state 6
rust_chart_data_lazy_loader_is_for_symbol_interval instanceId,symbol,interval task state 6
rust_chart_data_lazy_loader_has_queued_requests instanceId task state 6
rust_chart_data_lazy_loader_has_pending_backward_request instanceId task state 6
rust_chart_data_lazy_loader_needs_initial_data_load instanceId task state 6
rust_chart_data_lazy_loader_on_connection_status_change instanceId,connected task state 6
rust_chart_data_lazy_loader_on_data_received instanceId,symbol,interval,candles task state 6
rust_chart_data_lazy_loader_add_callback instanceId,callbackId,callbackType task state 6
rust_chart_data_lazy_loader_remove_callback instanceId,callbackId task state 6
rust_chart_data_lazy_loader_set_app_handle instanceId task state 6
rust_chart_data_lazy_loader_setup_network_listeners instanceId task state 6
rust_chart_data_lazy_loader_on_network_data_received instanceId,eventData task state 6
rust_chart_data_lazy_loader_on_fetch_complete instanceId,success,symbol,interval,candles task state 6
rust_sync_chart_data_to_executor instanceId,symbol,timeframe task state 6
dsl_compile_and_save_rust_code source,filePath task state 8
extract_indicator_metadata tbcPath task state 8
execute_indicator_with_params tbcPath,userParameters,userDisplaySettings,symbol,timeframe,ohlcvData task state 8
batch_execute_indicators requests,symbol,timeframe,ohlcvData task state 8
run_backtest config,strategyCode task - 8
backtest_load_historical_up_to symbol,timeframe,endDate,limit task - 8
backtest_load_simulation_range symbol,timeframe,startDate,endDate task - 8
create_directory path spot - 9
file_exists path spot - 9
read_file path spot - 9
append_to_file path,content spot - 9
prepend_to_file path,content spot - 9
delete_file path spot - 9
fs_get_workspace_root - spot - 9
fs_initialize_workspace - task - 9
fs_scan_workspace - task - 9
fs_create_file relativePath,content task - 9
fs_read_file relativePath task - 9
fs_update_file relativePath,content task - 9
fs_delete_item relativePath task - 9
fs_delete_item_to_recycle_bin relativePath task - 9
fs_rename_item relativePath,newName task - 9
fs_create_folder relativePath task - 9
fs_open_in_explorer relativePath task - 9
fs_start_watching - task - 9
fs_stop_watching - task - 9
ide_open_file relativePath task - 9
ide_update_content path,content task - 9
ide_set_active_file path task - 9
ide_close_file path task - 9
ide_save_file path task - 9
ide_save_all - task - 9
ide_is_file_dirty path task - 9
ide_get_file_content path task - 9
ide_get_active_file - task - 9
ide_get_dirty_files - task - 9
ide_get_open_files - task - 9
ide_switch_to_previous_tab - task - 9
ide_switch_to_next_tab - task - 9
ide_get_stats - task - 9
ide_bulk_operations operations task - 9
ai_initialize - task - 10
ai_is_ready - task - 10
ai_chat message,context task - 10
ai_update_context context task - 10
ai_get_history - task - 10
ai_get_metrics - task - 10
ai_get_chart_data symbol,timeframe spot state 10
ai_create_file path,content task - 10
ai_read_file path task - 10
ai_edit_file path,content task - 10
ai_delete_file path task - 10
ai_run_backtest strategyPath,parameters task - 10
check_update_available_custom - task - 11
check_pending_update - task - 11
get_pending_update_version - task - 11
download_update_exe - task - 11
apply_pending_update - task - 11
restart_with_update - task - 11
startup_update_check - task - 11
cleanup_update_files - task - 11
)";

// A state is managed unless a test asks for none.
struct Harness : quintavo::testing::CommandApp {
    // With `with_state` false, build() receives a null pointer, which is how a test gets an
    // application without managed state.
    explicit Harness(bool with_state = true) { build(with_state ? std::make_shared<AppState>() : nullptr); }

    // Returns whether the dispatcher handled the call; the answer arrives
    // through `done`.
    bool dispatch(const std::string& name, Json args, framework::Reply::Deliver done) {
        // Builds the invocation by hand and passes it straight to the dispatcher, so a test can
        // see the boolean result that call() does not show. The name is copied because the reply
        // needs it as well, while the arguments and `done` are moved in.
        framework::Invocation call{name, std::move(args), framework::Reply(name, std::move(done)), app().handle(), {}};
        return dispatcher()(std::move(call));
    }
};

// The expected table names owners by subsystem number.
Owner owner_numbered(int number) {
    // Built once, on first use. The numbers 4 and 7 have no entry, so at() throws
    // std::out_of_range if a row of the expected table uses them or any other unlisted number.
    static const std::map<int, Owner> owners = {
        {1, Owner::Shell},     {2, Owner::Storage},   {3, Owner::Connections},
        {5, Owner::TradeManager}, {6, Owner::ChartData}, {8, Owner::Strategies},
        {9, Owner::Workspace}, {10, Owner::Assistant}, {11, Owner::Updater},
    };
    return owners.at(number);
}

TEST(CommandTable, HoldsEveryCommandWithItsKeysModeStateAndOwner) {
    // Extraction splits on whitespace, so the newline that opens the raw string is skipped and
    // every row must supply exactly five words. That is why an empty column is written as "-" and
    // why keys are joined by commas without spaces: a blank or an extra space would shift all the
    // columns after it.
    std::istringstream expected{std::string(kExpectedTable)};
    std::string name, keys, mode, state;
    int owner = 0;
    std::size_t row = 0;
    const auto table = command_table();
    // Fatal on purpose, since comparing rows of a table with the wrong size would only produce a
    // long run of misleading mismatches.
    ASSERT_EQ(table.size(), 116u);
    while (expected >> name >> keys >> mode >> state >> owner) {
        // Stops before the index runs past the table if the expected text has more rows than it.
        ASSERT_LT(row, table.size());
        const CommandSpec& spec = table[row++];
        EXPECT_EQ(spec.name, name);
        // Keys are compared as one comma-joined string, so their order counts too. For example,
        // "symbol,spot" and "spot,symbol" would differ.
        EXPECT_EQ(spec.keys, keys == "-" ? "" : keys) << name;
        // Any word other than "spot" is read as a task, and below any word other than "state" as
        // no state, so a misspelt column shows up as a mismatch only when the row really is the
        // other kind.
        EXPECT_EQ(spec.mode, mode == "spot" ? RunMode::OnTheSpot : RunMode::Task) << name;
        EXPECT_EQ(spec.uses_state, state == "state") << name;
        EXPECT_EQ(spec.owner, owner_numbered(owner)) << name;
        // Compares addresses, not contents: the lookup must return the very row that
        // command_table() exposes. This also catches a duplicated name, because a lookup can
        // return just one of the two rows.
        EXPECT_EQ(find_command(name), &spec);
    }
    // The loop also ends when a row fails to parse, for example when the owner is not a number.
    // Without this check the remaining rows would go uncompared unnoticed.
    EXPECT_EQ(row, 116u);
    // 19 rows run on the spot, which leaves 97 tasks. A new command has to be added to the
    // expected text and to these totals.
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& c) { return c.mode == RunMode::OnTheSpot; }), 19);
    std::map<Owner, int> per_owner;
    for (const auto& c : table) ++per_owner[c.owner];
    // Comparing whole maps also fails when an owner has no rows or an unexpected owner appears.
    // The counts add up to 116.
    EXPECT_EQ(per_owner, (std::map<Owner, int>{{Owner::Shell, 9},
                                               {Owner::Storage, 2},
                                               {Owner::Connections, 18},
                                               {Owner::TradeManager, 1},
                                               {Owner::ChartData, 25},
                                               {Owner::Strategies, 7},
                                               {Owner::Workspace, 34},
                                               {Owner::Assistant, 12},
                                               {Owner::Updater, 8}}));
}

TEST(Dispatcher, OnlyExactNamesAreHandled) {
    Harness h;
    // Near misses cover case, leading and trailing blanks, a missing or extra letter, the empty
    // name and a trailing newline, so a lookup that trims, folds case or matches prefixes would
    // fail here.
    for (const std::string near_miss : {"Order", "order ", " order", "ORDER", "orde", "orders", "", "get_panel_sizes\n"}) {
        bool answered = false;
        // The flag is read right after dispatch() returns, so for an unhandled name the answer has
        // to be delivered before that point, not later from another thread.
        EXPECT_FALSE(h.dispatch(near_miss, Json::object(), [&](bool, Json) { answered = true; })) << near_miss;
        EXPECT_TRUE(answered) << "an unhandled call still gets its one answer";
    }
    // Through the framework, an unhandled name is answered with an error.
    auto outcome = h.call("Order");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, "command Order not found");
}

TEST(Dispatcher, EveryRowRunsWhereTheTableSaysAndGetsTheStateItDeclares) {
    Harness h;
    struct Seen {
        std::thread::id thread;
        bool had_state = false;
        bool had_services = false;  // start-up's services reach every row
    };
    // The record and its mutex are shared with the bodies because the harness is declared first
    // and so destroyed last: the registered bodies outlive these local variables.
    auto seen = std::make_shared<std::map<std::string, Seen>>();
    auto mutex = std::make_shared<std::mutex>();
    for (const auto& spec : command_table()) {
        if (spec.mode == RunMode::OnTheSpot) {
            // The untyped form of registration is used here, so no arguments are decoded and each
            // command can be called below without its keys. The services pointer must be set and
            // must be the same one the managed state holds.
            h.dispatcher().on_the_spot(spec.name, [seen, mutex, &h](CommandCall& c) -> CommandResult {
                std::lock_guard lock(*mutex);
                (*seen)[c.invocation.name] = {std::this_thread::get_id(), c.state != nullptr,
                                              c.services && c.services == h.state()->services};
                return Json(c.invocation.name);
            });
        } else {
            // Captures of a coroutine lambda stay in the closure and are not copied into the
            // coroutine frame, so the registered body has to stay alive until its task has
            // finished.
            h.dispatcher().task(spec.name, [seen, mutex, &h](CommandCall& c) -> async::Task<CommandResult> {
                {
                    // The inner block releases the mutex before co_return hands over the result,
                    // so the test thread can take it as soon as the answer arrives.
                    std::lock_guard lock(*mutex);
                    (*seen)[c.invocation.name] = {std::this_thread::get_id(), c.state != nullptr,
                                                  c.services && c.services == h.state()->services};
                }
                co_return Json(c.invocation.name);
            });
        }
    }
    for (const auto& spec : command_table()) {
        auto outcome = h.call(std::string(spec.name));
        EXPECT_TRUE(outcome.ok) << spec.name;
        EXPECT_EQ(outcome.value, spec.name);
        std::lock_guard lock(*mutex);
        // If a body never ran, operator[] inserts a default record. Its empty thread id would
        // satisfy the thread check for a task, but `had_services` is then false and the last check
        // fails.
        const Seen& s = (*seen)[std::string(spec.name)];
        // Checks both directions at once: an on-the-spot body must run on the calling thread, and
        // a task must run on a different one.
        EXPECT_EQ(s.thread == std::this_thread::get_id(), spec.mode == RunMode::OnTheSpot) << spec.name;
        EXPECT_EQ(s.had_state, spec.uses_state) << spec.name;
        EXPECT_TRUE(s.had_services) << spec.name;
    }
}

TEST(Dispatcher, CommandsWithoutABodySayTheyAreNotAvailable) {
    Harness h;
    // The four names cover each combination of mode and state: a task with state, on the spot
    // without, a task without, and on the spot with.
    for (const char* name : {"order", "get_panel_sizes", "fs_read_file", "ai_get_chart_data"}) {
        auto outcome = h.call(name);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.value, fmt::format("Command `{}` is not available in this build", name));
    }
}

TEST(Dispatcher, ArgumentsAreDecodedUnderTheTableKeysWithExactErrors) {
    Harness h;
    std::atomic<int> body_runs{0};
    // The template types pair by position with the row's keys, here symbol, currentPrice and
    // priceType. Reordering either side changes which key is decoded as which type.
    h.dispatcher().on_the_spot_typed<std::string, double, std::string>(
        "rust_get_price_color", [&](CommandCall&, std::string symbol, double price, std::string type) -> CommandResult {
            ++body_runs;
            return Json(fmt::format("{}:{}:{}", symbol, price, type));
        });

    struct Case {
        Json args;
        bool ok;
        std::string answer;
    };
    // The second case lacks a key, and the third shows that the string "1.5" is not converted to a
    // number. The last has three faults, an integer symbol, a text price and no priceType, yet the
    // answer names just `symbol`: decoding goes in key order and stops at the first failure.
    const std::vector<Case> cases = {
        {{{"symbol", "EURUSD"}, {"currentPrice", 1.5}, {"priceType", "bid"}}, true, "EURUSD:1.5:bid"},
        {{{"symbol", "EURUSD"}, {"priceType", "bid"}},
         false,
         "invalid args `currentPrice` for command `rust_get_price_color`: command rust_get_price_color missing "
         "required key currentPrice"},
        {{{"symbol", "EURUSD"}, {"currentPrice", "1.5"}, {"priceType", "bid"}},
         false,
         R"(invalid args `currentPrice` for command `rust_get_price_color`: invalid type: string "1.5", expected f64)"},
        {{{"symbol", 7}, {"currentPrice", "x"}},
         false,
         "invalid args `symbol` for command `rust_get_price_color`: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto outcome = h.call("rust_get_price_color", c.args);
        EXPECT_EQ(outcome.ok, c.ok) << c.args.dump();
        EXPECT_EQ(outcome.value, c.answer) << c.args.dump();
    }
    // Of the four cases one decodes, so the counter must be exactly 1.
    EXPECT_EQ(body_runs.load(), 1) << "a call whose arguments fail runs nothing of the body";
}

TEST(Dispatcher, ATaskDecodesItsArgumentsInsideTheTask) {
    Harness h;
    h.dispatcher().task_typed<std::string, std::string, std::int64_t, std::int64_t, std::int64_t>(
        "rust_webrequest_historical_data",
        [](CommandCall&, std::string, std::string, std::int64_t, std::int64_t, std::int64_t)
            -> async::Task<CommandResult> { co_return Json(true); });
    std::promise<std::pair<bool, Json>> answer;
    // The first two of five keys are given, so `startTime` is the first one missing, and `endTime`
    // and `limit` go unmentioned in the error.
    const bool handled = h.dispatch("rust_webrequest_historical_data", Json{{"symbol", "X"}, {"interval", "1m"}},
                                    [&](bool ok, Json v) { answer.set_value({ok, std::move(v)}); });
    // True even though decoding fails: the command was found and accepted, and the argument error
    // arrives later as its answer.
    EXPECT_TRUE(handled);
    // Waits for the task's answer, which keeps `answer` alive for the callback that refers to it.
    auto [ok, value] = answer.get_future().get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(value,
              "invalid args `startTime` for command `rust_webrequest_historical_data`: command "
              "rust_webrequest_historical_data missing required key startTime");
}

TEST(Dispatcher, ATaskAnswersAfterTheDispatcherHasReturned) {
    Harness h;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    h.dispatcher().task("rust_tcp_stop", [released](CommandCall&) -> async::Task<CommandResult> {
        // Polls with a zero wait and sleeps through the timer. Blocking on the future instead
        // would hold up the thread that runs the task.
        while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            co_await async::sleep_for(std::chrono::milliseconds(1));
        co_return Json(nullptr);
    });
    std::promise<Json> answer;
    auto answered = answer.get_future();
    ASSERT_TRUE(h.dispatch("rust_tcp_stop", Json::object(), [&](bool, Json v) { answer.set_value(std::move(v)); }));
    // This does not depend on timing: the body cannot finish before `release` is set, so an answer
    // already present would mean it did not come from the body.
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release->set_value();
    EXPECT_EQ(answered.get(), nullptr);
}

TEST(Dispatcher, TwoTasksRunAtTheSameTime) {
    Harness h;
    // Each of the two calls waits until both have started: they can only
    // both finish when they run side by side.
    auto both = std::make_shared<std::latch>(2);
    h.dispatcher().task("rust_chart_data_lazy_loader_get_candles", [both](CommandCall& c) -> async::Task<CommandResult> {
        // The latch starts at 2 and each call lowers it once, so this body may run at most twice;
        // a third run would take the count below zero, which is undefined. try_wait() may return
        // false even at zero, which the loop absorbs by asking again.
        both->count_down();
        while (!both->try_wait()) co_await async::sleep_for(std::chrono::milliseconds(1));
        co_return c.invocation.args;
    });
    // Each call gets its own thread because call() holds its caller until the outcome is there. If
    // the tasks ran one after the other, the first would never leave its loop and the test would
    // hang instead of failing.
    auto first = std::async(std::launch::async, [&] { return h.call("rust_chart_data_lazy_loader_get_candles", {{"n", 1}}); });
    auto second = std::async(std::launch::async, [&] { return h.call("rust_chart_data_lazy_loader_get_candles", {{"n", 2}}); });
    // Each body returns its own arguments, so these values also show that the two answers were not
    // swapped.
    EXPECT_EQ(first.get().value, (Json{{"n", 1}}));
    EXPECT_EQ(second.get().value, (Json{{"n", 2}}));
}

TEST(Dispatcher, StateCommandsWithoutManagedStateFailWithTheFrameworkText) {
    Harness h(/*with_state=*/false);
    // Both commands are given working bodies, so the failure can come only from the missing state
    // and not from the answer for a command without a body. One runs on the spot and one as a
    // task, because both paths must refuse.
    h.dispatcher().on_the_spot("get_current_provider", [](CommandCall&) -> CommandResult { return Json("x"); });
    h.dispatcher().task("rust_tcp_stop", [](CommandCall&) -> async::Task<CommandResult> { co_return Json("x"); });
    for (const char* name : {"get_current_provider", "rust_tcp_stop"}) {
        auto outcome = h.call(name);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.value, fmt::format("state not managed for field `state` on command `{}`. You must call "
                                             "`.manage()` before using this command",
                                             name));
    }
}

TEST(Dispatcher, RegisteringABodyInTheWrongModeIsAProgrammingError) {
    Harness h;
    // The bodies are empty because registration itself has to throw. The three cases are an
    // on-the-spot row registered as a task, a task row registered on the spot, and a name that is
    // not in the table.
    EXPECT_THROW(h.dispatcher().task("get_panel_sizes", {}), std::logic_error);
    EXPECT_THROW(h.dispatcher().on_the_spot("order", {}), std::logic_error);
    EXPECT_THROW(h.dispatcher().on_the_spot("not_a_command", {}), std::logic_error);
}

}  // namespace
}  // namespace quintavo::command
