// The back-test commands as the page calls them, through the dispatcher on
// the headless backend, over cache files of the current provider in a
// temporary home.

#include <gtest/gtest.h>

#include <limits>

#include "command/state.h"
#include "core/paths.h"
#include "support/command_app.h"
#include "support/log_capture.h"
#include "tester/backtest.h"
#include "tester/commands.h"
#include "tester_support.h"

namespace quintavo::testing {
namespace {

constexpr std::int64_t kJan15 = 1'705'276'800'000;  // 2024-01-15 00:00 UTC

class BacktestCommands : public ::testing::Test {
protected:
    BacktestCommands() {
        command::AppServices services;
        services.current_provider = std::make_shared<Locked<std::string>>(std::string(kProvider));
        commands_.build(std::make_shared<command::AppState>(std::move(services)));
    }

    // The answer, and the lines the call printed.
    struct Answer {
        CommandApp::Outcome outcome;
        std::vector<std::string> lines;
    };
    Answer call(const std::string& name, Json args) {
        const std::size_t before = log_.lines().size();
        auto outcome = commands_.call(name, std::move(args));
        auto lines = log_.lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        return {std::move(outcome), std::move(lines)};
    }
    Answer up_to(Json args) { return call("backtest_load_historical_up_to", std::move(args)); }
    Answer range(Json args) { return call("backtest_load_simulation_range", std::move(args)); }

    TempHome home_;
    LogCapture log_;
    CommandApp commands_{tester::register_tester_commands};
};

std::vector<std::int64_t> timestamps(const Json& answer) {
    std::vector<std::int64_t> out;
    for (const auto& c : answer) out.push_back(c.at("timestamp").get<std::int64_t>());
    return out;
}

std::vector<std::int64_t> timestamps(const std::vector<Candle>& candles) {
    std::vector<std::int64_t> out;
    for (const auto& c : candles) out.push_back(c.timestamp);
    return out;
}

const std::vector<std::string> kFiveLines = {
    "❌ CRITICAL: No candles found in simulation date range!",
    "❌ This means either:",
    "❌ 1. No historical data exists for this date range",
    "❌ 2. Date range is invalid (start > end)",
    "❌ 3. Date range is too narrow (no candles in timeframe)",
};

TEST_F(BacktestCommands, HistoricalUpToAnswersTheLastBarsUpToTheEndDate) {
    const auto bars = minute_bars(1000, kJan15);
    put_cache_file("EURUSD", "1m", as_lines(bars));
    const std::int64_t end = kJan15 + 1000 * 60'000;
    const std::vector<std::int64_t> all = timestamps(bars);
    const std::vector<std::int64_t> last200(all.end() - 200, all.end());
    struct Case {
        Json limit;
        bool given;  // false leaves the key out
        const char* shown;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {200, true, "Some(200)", last200},  {1000, true, "Some(1000)", all}, {5000, true, "Some(5000)", all},
        {nullptr, true, "None", all},       {nullptr, false, "None", all},   {0, true, "Some(0)", {}},
    };
    for (const auto& c : cases) {
        Json args{{"symbol", "EURUSD"}, {"timeframe", "1m"}, {"endDate", end}};
        if (c.given) args["limit"] = c.limit;
        auto a = up_to(args);
        ASSERT_TRUE(a.outcome.ok) << a.outcome.value.dump();
        EXPECT_EQ(timestamps(a.outcome.value), c.expected) << args.dump();
        const std::vector<std::string> lines = {
            fmt::format("🔍 Loading historical data for EURUSD 1m up to {} (limit: {})", end, c.shown),
            fmt::format("✅ Loaded {} historical candles for EURUSD", c.expected.size())};
        EXPECT_EQ(a.lines, lines);
    }

    // The end date is included; a date before every bar answers no bars.
    auto cut = up_to({{"symbol", "EURUSD"}, {"timeframe", "1m"}, {"endDate", kJan15 + 60'000}});
    ASSERT_TRUE(cut.outcome.ok);
    EXPECT_EQ(timestamps(cut.outcome.value), (std::vector<std::int64_t>{kJan15, kJan15 + 60'000}));
    auto none = up_to({{"symbol", "EURUSD"}, {"timeframe", "1m"}, {"endDate", kJan15 - 1}});
    ASSERT_TRUE(none.outcome.ok);
    EXPECT_EQ(none.outcome.value, Json::array());
}

TEST_F(BacktestCommands, AnswersCandlesInTheirJsonForm) {
    put_cache_file("EURUSD", "1h", "1,2,3,4,5,6\n2,1.5,2.25,1e-3,3,0\n");
    const std::string expected = R"([{"timestamp":1,"open":2.0,"high":3.0,"low":4.0,"close":5.0,"volume":6.0},)"
                                 R"({"timestamp":2,"open":1.5,"high":2.25,"low":0.001,"close":3.0,"volume":0.0}])";
    auto a = up_to({{"symbol", "EURUSD"}, {"timeframe", "1h"}, {"endDate", 10}});
    ASSERT_TRUE(a.outcome.ok) << a.outcome.value.dump();
    EXPECT_EQ(a.outcome.value.dump(), expected);
    auto b = range({{"symbol", "EURUSD"}, {"timeframe", "1h"}, {"startDate", 0}, {"endDate", 10}});
    ASSERT_TRUE(b.outcome.ok) << b.outcome.value.dump();
    EXPECT_EQ(b.outcome.value.dump(), expected);
}

// Each interval's file holds one bar whose timestamp tells the files
// apart; the month file (MN) holds another, which "1M" must not read.
TEST_F(BacktestCommands, BothLoadersReadTheFileOfTheTimeframeText) {
    const std::pair<const char*, std::int64_t> files[] = {{"1m", 1}, {"5m", 5}, {"15m", 15}, {"30m", 30},
                                                          {"1h", 60}, {"4h", 240}, {"1d", 1440}, {"1M", 99}};
    for (const auto& [interval, ts] : files) put_cache_file("GBPUSD", interval, fmt::format("{},1,1,1,1,1\n", ts));
    const std::pair<const char*, std::int64_t> texts[] = {
        {"1m", 1}, {"1M", 1},    {"5m", 5},    {"5M", 5},      {"15m", 15},    {"15M", 15}, {"30m", 30},
        {"30M", 30}, {"1h", 60}, {"1H", 60}, {"4h", 240}, {"4H", 240}, {"1d", 1440}, {"1D", 1440},
    };
    for (const auto& [text, ts] : texts) {
        auto a = up_to({{"symbol", "GBPUSD"}, {"timeframe", text}, {"endDate", 10'000}});
        ASSERT_TRUE(a.outcome.ok) << text << ": " << a.outcome.value.dump();
        EXPECT_EQ(timestamps(a.outcome.value), std::vector<std::int64_t>{ts}) << text;
        auto b = range({{"symbol", "GBPUSD"}, {"timeframe", text}, {"startDate", 0}, {"endDate", 10'000}});
        ASSERT_TRUE(b.outcome.ok) << text << ": " << b.outcome.value.dump();
        EXPECT_EQ(timestamps(b.outcome.value), std::vector<std::int64_t>{ts}) << text;
    }
}

TEST_F(BacktestCommands, RefusesOtherTimeframeTextsAfterTheFirstLine) {
    put_cache_file("EURUSD", "1w", "1,1,1,1,1,1\n");
    for (const char* text : {"1w", "tick", "M1", "60m", "1m ", " 1m", "1s", ""}) {
        auto a = up_to({{"symbol", "EURUSD"}, {"timeframe", text}, {"endDate", 10}, {"limit", 5}});
        EXPECT_FALSE(a.outcome.ok) << text;
        EXPECT_EQ(a.outcome.value, fmt::format("Unsupported timeframe: {}", text));
        EXPECT_EQ(a.lines, std::vector<std::string>{
                               fmt::format("🔍 Loading historical data for EURUSD {} up to 10 (limit: Some(5))", text)});
        auto b = range({{"symbol", "EURUSD"}, {"timeframe", text}, {"startDate", 1}, {"endDate", 10}});
        EXPECT_FALSE(b.outcome.ok) << text;
        EXPECT_EQ(b.outcome.value, fmt::format("Unsupported timeframe: {}", text));
        EXPECT_EQ(b.lines,
                  std::vector<std::string>{fmt::format("🔍 Loading simulation data for EURUSD {} from 1 to 10", text)});
    }
}

TEST_F(BacktestCommands, MissingFileFailsTheHistoryAndEmptiesTheSimulation) {
    const auto path = paths::path_to_string(cache_file("NOPE", "1m"));
    auto a = up_to({{"symbol", "NOPE"}, {"timeframe", "1m"}, {"endDate", 10}});
    EXPECT_FALSE(a.outcome.ok);
    EXPECT_EQ(a.outcome.value, "File not found: " + path);
    EXPECT_EQ(a.lines, (std::vector<std::string>{"🔍 Loading historical data for NOPE 1m up to 10 (limit: None)",
                                                 "❌ Failed to load historical data: File not found: " + path}));

    auto b = range({{"symbol", "NOPE"}, {"timeframe", "1M"}, {"startDate", 0}, {"endDate", 10}});
    ASSERT_TRUE(b.outcome.ok) << b.outcome.value.dump();
    EXPECT_EQ(b.outcome.value, Json::array());
    std::vector<std::string> lines = {
        "🔍 Loading simulation data for NOPE 1M from 0 to 10",
        "🔍 DEBUG: Requested simulation range: 0 to 10",
        "🔍 DEBUG: Requested simulation range (dates): 1970-01-01 00:00:00 UTC to 1970-01-01 00:00:00.010 UTC"};
    lines.insert(lines.end(), kFiveLines.begin(), kFiveLines.end());
    lines.push_back("✅ Loaded 0 simulation candles for NOPE 1m from 0 to 10");
    EXPECT_EQ(b.lines, lines);
}

TEST_F(BacktestCommands, SimulationRangeKeepsTheBarsBetweenBothDates) {
    const auto bars = minute_bars(30, kJan15);
    put_cache_file("USDJPY", "15m", as_lines(bars));
    const std::int64_t bar = bars[7].timestamp;
    struct Case {
        std::int64_t start, end;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {bar, bar, {bar}},
        {bar - 1, bar + 60'000, {bar, bar + 60'000}},
        {bar + 1, bar + 59'999, {}},
        {bar + 60'000, bar, {}},  // start after end
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), timestamps(bars)},
    };
    for (const auto& c : cases) {
        auto a = range({{"symbol", "USDJPY"}, {"timeframe", "15M"}, {"startDate", c.start}, {"endDate", c.end}});
        ASSERT_TRUE(a.outcome.ok) << a.outcome.value.dump();
        EXPECT_EQ(timestamps(a.outcome.value), c.expected) << c.start << ".." << c.end;
        ASSERT_FALSE(a.lines.empty());
        EXPECT_EQ(a.lines.back(), fmt::format("✅ Loaded {} simulation candles for USDJPY 15m from {} to {}",
                                              c.expected.size(), c.start, c.end));
        EXPECT_EQ(a.lines.size(), c.expected.empty() ? 9u : 4u);
    }

    auto dated = range({{"symbol", "USDJPY"}, {"timeframe", "15m"}, {"startDate", kJan15 + 36'420'250},
                        {"endDate", kJan15 + 36'480'000}});
    ASSERT_GE(dated.lines.size(), 3u);
    EXPECT_EQ(dated.lines[1], "🔍 DEBUG: Requested simulation range: 1705313220250 to 1705313280000");
    EXPECT_EQ(dated.lines[2],
              "🔍 DEBUG: Requested simulation range (dates): 2024-01-15 10:07:00.250 UTC to 2024-01-15 10:08:00 UTC");
}

// A symbol that climbs out of the History folder reads nothing there: the
// history read fails with the confining helper's text, the simulation
// answers no bars.
TEST_F(BacktestCommands, SymbolCannotLeadOutOfTheCacheFolder) {
    write_file(home_.documents() / "outside_M1.csv", "1,2,3,4,5,6\n");
    auto a = up_to({{"symbol", "../../../../outside"}, {"timeframe", "1m"}, {"endDate", 10}});
    EXPECT_FALSE(a.outcome.ok);
    EXPECT_EQ(a.outcome.value, "Invalid path: ../../../../outside_M1.csv leaves its root folder");
    auto b = range({{"symbol", "../../../../outside"}, {"timeframe", "1m"}, {"startDate", 0}, {"endDate", 10}});
    ASSERT_TRUE(b.outcome.ok);
    EXPECT_EQ(b.outcome.value, Json::array());
}

TEST_F(BacktestCommands, RunBacktestSaysBacktestingIsNotAvailable) {
    for (const Json& config : {Json::object(), Json(nullptr), Json{{"initialCapital", 10'000}}, Json::array({1, 2})}) {
        auto a = call("run_backtest", {{"config", config}, {"strategyCode", "plot(close)"}});
        EXPECT_FALSE(a.outcome.ok);
        EXPECT_EQ(a.outcome.value, std::string(tester::kBacktestUnavailable));
        EXPECT_TRUE(a.lines.empty());
    }
}

TEST_F(BacktestCommands, ArgumentsAreCheckedBeforeTheBody) {
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    const std::string up = "backtest_load_historical_up_to";
    const std::string sim = "backtest_load_simulation_range";
    const Case cases[] = {
        {"run_backtest", {{"config", Json::object()}},
         "invalid args `strategyCode` for command `run_backtest`: command run_backtest missing required key strategyCode"},
        {"run_backtest", {{"strategyCode", ""}},
         "invalid args `config` for command `run_backtest`: command run_backtest missing required key config"},
        {"backtest_load_historical_up_to", {{"timeframe", "1m"}, {"endDate", 1}},
         "invalid args `symbol` for command `" + up + "`: command " + up + " missing required key symbol"},
        {"backtest_load_historical_up_to", {{"symbol", "X"}, {"timeframe", "1m"}, {"endDate", 1}, {"limit", -1}},
         "invalid args `limit` for command `" + up + "`: "},
        {"backtest_load_historical_up_to", {{"symbol", "X"}, {"timeframe", "1m"}, {"endDate", 1}, {"limit", 1.5}},
         "invalid args `limit` for command `" + up + "`: "},
        {"backtest_load_historical_up_to", {{"symbol", "X"}, {"timeframe", "1m"}, {"endDate", "soon"}},
         "invalid args `endDate` for command `" + up + "`: "},
        {"backtest_load_simulation_range", {{"symbol", "X"}, {"timeframe", 1}, {"startDate", 0}, {"endDate", 1}},
         "invalid args `timeframe` for command `" + sim + "`: "},
        {"backtest_load_simulation_range", {{"symbol", "X"}, {"timeframe", "1m"}, {"endDate", 1}},
         "invalid args `startDate` for command `" + sim + "`: command " + sim + " missing required key startDate"},
    };
    for (const auto& c : cases) {
        auto a = call(c.command, c.args);
        EXPECT_FALSE(a.outcome.ok) << c.args.dump();
        ASSERT_TRUE(a.outcome.value.is_string()) << c.args.dump();
        EXPECT_TRUE(a.outcome.value.get<std::string>().starts_with(c.error)) << a.outcome.value.get<std::string>();
        EXPECT_TRUE(a.lines.empty()) << c.args.dump();
    }
}

TEST(UtcDateText, WritesDatesAsTheDebugLinesShowThem) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {1'705'313'220'250, "2024-01-15 10:07:00.250 UTC"},
        {-1, "1969-12-31 23:59:59.999 UTC"},
        {951'782'400'000, "2000-02-29 00:00:00 UTC"},
        {-58'060'800'000, "1968-02-29 00:00:00 UTC"},
        {-2'203'891'200'001, "1900-02-28 23:59:59.999 UTC"},
        {-11'670'998'400'000, "1600-02-29 00:00:00 UTC"},
        {-62'167'305'600'000, "-0001-12-31 00:00:00 UTC"},
        {-62'135'596'800'000, "0001-01-01 00:00:00 UTC"},
        {253'402'300'799'000, "9999-12-31 23:59:59 UTC"},
        {253'402'300'800'000, "+10000-01-01 00:00:00 UTC"},
        // The calendar's first and last days, and past them.
        {-1'096'193'779'200'000, "-32767-01-01 00:00:00 UTC"},
        {-1'096'193'779'200'001, "1970-01-01 00:00:00 UTC"},
        {971'890'963'199'999, "+32767-12-31 23:59:59.999 UTC"},
        {971'890'963'200'000, "1970-01-01 00:00:00 UTC"},
        {std::numeric_limits<std::int64_t>::max(), "1970-01-01 00:00:00 UTC"},
        {std::numeric_limits<std::int64_t>::min(), "1970-01-01 00:00:00 UTC"},
    };
    for (const auto& [millis, text] : cases) EXPECT_EQ(tester::utc_date_text(millis), text) << millis;
}

}  // namespace
}  // namespace quintavo::testing
