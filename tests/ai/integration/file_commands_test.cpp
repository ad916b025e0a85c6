// The assistant's file, back-test and chart-data commands through the
// dispatcher.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assistant_fixture.h"
#include "support/eventually.h"
#include "tester/commands.h"

namespace quintavo::testing {
namespace {

using FileCommands = AssistantApp;

// The assistant rewrites a strategy open in a clean tab: the tab shows the
// rewrite, and the next keystroke's auto-save writes on top of it, not on top
// of the text the tab had. A rewrite under unsaved typing keeps the typing and
// tells the page.
TEST_F(FileCommands, ARewriteOfAnOpenStrategyReachesItsTab) {
    // The path is relative to the workspace root. The ide_ and ai_ commands are given the same
    // string, and it comes back unchanged in the event payload checked further down.
    const std::string path = "strategies/trend.tdsl";
    write_file(root() / path, "strategy v1");
    ASSERT_TRUE(call("ide_open_file", {{"relativePath", path}}).ok);
    // The tab has no typing in it yet, so the rewrite may replace its text. The second
    // ide_open_file must then show the new text with is_dirty false, because the tab and the disk
    // agree again.
    ASSERT_EQ(call("ai_edit_file", {{"path", path}, {"content", "strategy v2"}}).value, true);
    const auto reopened = call("ide_open_file", {{"relativePath", path}});
    EXPECT_EQ(reopened.value["content"], "strategy v2");
    EXPECT_EQ(reopened.value["is_dirty"], false);

    // Typing in the tab reaches the disk through auto-save some time after the call returns, so
    // the test polls for it. It has to see this save land before the next rewrite, or a late save
    // could overwrite "strategy v3" and confuse the last check.
    ASSERT_EQ(call("ide_update_content", {{"path", path}, {"content", "strategy v2\n// one line"}}).value, true);
    ASSERT_TRUE(eventually([&] { return read_file(root() / path) == "strategy v2\n// one line"; }));

    std::vector<Json> told;
    // Other events may pass through the same handler, so only the one about a changed file is
    // collected.
    commands_.backend().on_event([&](std::string_view name, const Json& payload) {
        if (name == "ide-file-changed-on-disk") told.push_back(payload);
    });
    ASSERT_EQ(call("ai_edit_file", {{"path", path}, {"content", "strategy v3"}}).value, true);
    // The disk now holds v3 while the tab still holds the typed text. Unlike the first rewrite,
    // this one must not replace what the tab shows.
    EXPECT_EQ(call("ide_get_file_content", {{"path", path}}).value, "strategy v2\n// one line");
    // Comparing the whole vector also proves that the page was told exactly once, not just at
    // least once.
    EXPECT_EQ(told, (std::vector<Json>{{{"path", path}, {"exists", true}}}));
    // The call still succeeds and the tab takes the text. What must not happen is that auto-save
    // carries "mine" over the assistant's v3.
    ASSERT_EQ(call("ide_update_content", {{"path", path}, {"content", "mine"}}).value, true);
    // A save that must not happen cannot be polled for, so the test waits long enough for a wrong
    // one to show up on disk.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_file(root() / path), "strategy v3");
    // The handler above holds a reference to the local vector. It is replaced before the vector
    // goes out of scope, since a later event would otherwise write into a destroyed object.
    commands_.backend().on_event([](std::string_view, const Json&) {});
}

TEST_F(FileCommands, WorkspaceFiles) {
    LogCapture log;
    // Creating a file that already exists is not an error: the second call succeeds and replaces
    // "one" with "two".
    EXPECT_EQ(call("ai_create_file", {{"path", "strategies/rsi.tdsl"}, {"content", "one"}}).value, true);
    EXPECT_EQ(call("ai_create_file", {{"path", "strategies/rsi.tdsl"}, {"content", "two"}}).value, true);
    EXPECT_EQ(read_file(root() / "strategies" / "rsi.tdsl"), "two");
    EXPECT_EQ(call("ai_edit_file", {{"path", "strategies/rsi.tdsl"}, {"content", "three"}}).value, true);
    EXPECT_EQ(call("ai_read_file", {{"path", "strategies/rsi.tdsl"}}).value, "three");
    // This has to stand before the deliberate failures below, since each of those logs a line with
    // this mark.
    EXPECT_FALSE(log.contains("❌"));
    // Deleted into the desktop's trash (the only test here that reaches it).
    EXPECT_EQ(call("ai_create_file", {{"path", "bots/old.tdsl"}, {"content", "x"}}).value, true);
    EXPECT_EQ(call("ai_delete_file", {{"path", "bots/old.tdsl"}}).value, true);
    EXPECT_FALSE(std::filesystem::exists(root() / "bots" / "old.tdsl"));

    // A failed call has ok false and carries its error text as a plain string in value. The log
    // line is the command's own prefix followed by that same text, so the page and the log tell
    // the same story.
    const auto missing = call("ai_read_file", {{"path", "strategies/none.tdsl"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.value.get<std::string>().starts_with("Failed to read file: ")) << missing.value;
    EXPECT_TRUE(log.contains("❌ AI file read failed: " + missing.value.get<std::string>()));

    const auto gone = call("ai_delete_file", {{"path", "strategies/none.tdsl"}});
    // The request was relative, but the message names the full path under the workspace root.
    EXPECT_EQ(gone.value, "File or folder does not exist: " + (root() / "strategies" / "none.tdsl").string());
    EXPECT_TRUE(log.contains("❌ AI file deletion failed: File or folder does not exist: "));

    struct Case {
        std::string command;
        Json args;
        std::string line;
    };
    // The file really exists, so the refusals below cannot be explained by a missing target, and
    // its content shows afterwards whether anything got through.
    write_file(home_.root() / "outside.txt", "keep");
    // Both spellings are meant for the same file: one climbs out of the workspace, the other is
    // absolute. The relative one reaches it only while root() lies two folders below home_.root(),
    // so a change to the fixture's layout has to be followed here.
    for (const std::string& bad : {std::string("../../outside.txt"), (home_.root() / "outside.txt").string()}) {
        const Case cases[] = {
            {"ai_create_file", {{"path", bad}, {"content", "x"}}, "❌ AI file creation failed: "},
            {"ai_read_file", {{"path", bad}}, "❌ AI file read failed: "},
            {"ai_edit_file", {{"path", bad}, {"content", "x"}}, "❌ AI file edit failed: "},
            {"ai_delete_file", {{"path", bad}}, "❌ AI file deletion failed: "},
        };
        for (const Case& c : cases) {
            const auto answer = call(c.command, c.args);
            EXPECT_FALSE(answer.ok) << c.command << " " << bad;
            EXPECT_TRUE(log.contains(c.line + answer.value.get<std::string>())) << c.command;
        }
    }
    // Had create or edit got through, this would read "x"; had delete got through, the file would
    // be gone.
    EXPECT_EQ(read_file(home_.root() / "outside.txt"), "keep");

    // No workspace folder at all.
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("HOME");
    // This comes last because every step above needs a workspace. The error is about the workspace
    // itself, whatever path was asked for.
    EXPECT_EQ(call("ai_read_file", {{"path", "a"}}).value,
              "Failed to initialize filesystem: Could not determine workspace directory");
}

// No back-test engine runs here: the assistant's back-test command answers
// as the back-tester's own does, with no figures of a run that never was.
TEST_F(FileCommands, BacktestAnswersAsTheBackTesterDoes) {
    tester::register_tester_commands(commands_.dispatcher());
    // The tester's answer is taken as the expected value for the assistant's command, so the two
    // cannot drift apart. It is asserted first, as every later comparison rests on it.
    const auto tester_answer = call("run_backtest", {{"config", Json::object()}, {"strategyCode", "plot(close)"}});
    ASSERT_FALSE(tester_answer.ok) << tester_answer.value;
    EXPECT_EQ(tester_answer.value, "Back-testing is not available in this build");
    LogCapture log;
    // The path holds a backslash and quotes to show that the log line prints it as given, without
    // escaping.
    const auto answer = call("ai_run_backtest", {{"strategyPath", "dir\\my \"best\".rs"}, {"parameters", Json::object()}});
    EXPECT_FALSE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, tester_answer.value);
    EXPECT_TRUE(log.contains("⚡ AI triggered backtest: dir\\my \"best\".rs with 0 parameters"));
    // The logged count is the number of keys in parameters, here a and b, so 2. The run is logged
    // even though the answer is a failure.
    const auto two = call("ai_run_backtest", {{"strategyPath", "s"}, {"parameters", {{"a", "1"}, {"b", "2"}}}});
    EXPECT_EQ(two.value, tester_answer.value);
    EXPECT_TRUE(log.contains("⚡ AI triggered backtest: s with 2 parameters"));
    // Parameter values must be strings: "1" passed above, but the number 1 is turned down as an
    // invalid argument, with a different error from the unavailable back-test.
    const auto bad = call("ai_run_backtest", {{"strategyPath", "s"}, {"parameters", {{"a", 1}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `parameters` for command `ai_run_backtest`: "))
        << bad.value;
}

TEST_F(FileCommands, ChartDataTellsWhetherALoaderIsRegistered) {
    LogCapture log;
    const auto none = call("ai_get_chart_data", {{"symbol", "BTCUSDT"}, {"timeframe", "1h"}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "No chart data loader found for BTCUSDT/1h");
    EXPECT_TRUE(log.contains("⚠️ AI: No chart data loader found for BTCUSDT/1h"));

    // Both loaders get this same config, so the instanceId alone decides whether the lookup
    // succeeds.
    const Json config = {{"symbol", "BTCUSDT"}, {"interval", "1h"}, {"initial_load_count", 100}, {"page_size", 50},
                         {"trigger_threshold", 0.5}, {"max_cache_size", 1000}, {"enable_storage", false}};
    const auto made = call("rust_chart_data_lazy_loader_create", {{"instanceId", "chart-1"}, {"config", config}});
    ASSERT_TRUE(made.ok) << made.value;
    // A loader showing that symbol and timeframe under another key is not found.
    EXPECT_FALSE(call("ai_get_chart_data", {{"symbol", "BTCUSDT"}, {"timeframe", "1h"}}).ok);
    // The lookup key is symbol, underscore, timeframe: BTCUSDT and 1h give "BTCUSDT_1h". The
    // symbol inside the config plays no part, as the loader named "chart-1" showed.
    ASSERT_TRUE(call("rust_chart_data_lazy_loader_create", {{"instanceId", "BTCUSDT_1h"}, {"config", config}}).ok);
    const auto found = call("ai_get_chart_data", {{"symbol", "BTCUSDT"}, {"timeframe", "1h"}});
    ASSERT_TRUE(found.ok) << found.value;
    // The dumped text is compared, so key order and spelling count too. The answer only reports
    // that a loader exists; it holds no price data.
    EXPECT_EQ(found.value.dump(),
              R"({"data_type":"real_chart_data_available","loader_available":true,)"
              R"("message":"Chart data loader found - use ai_get_chart_data_async for full data",)"
              R"("symbol":"BTCUSDT","timeframe":"1h"})");
    EXPECT_TRUE(log.contains("📊 AI: Chart data loader found for BTCUSDT/1h"));
    // The symbol is matched with its case, so "btcusdt" misses the loader registered in capitals,
    // and the message repeats it as typed.
    EXPECT_EQ(call("ai_get_chart_data", {{"symbol", "btcusdt"}, {"timeframe", "1h"}}).value,
              "No chart data loader found for btcusdt/1h");
    // Without a timeframe the call fails, even though a loader for this symbol is registered.
    EXPECT_FALSE(call("ai_get_chart_data", {{"symbol", "BTCUSDT"}}).ok);
}

}  // namespace
}  // namespace quintavo::testing
