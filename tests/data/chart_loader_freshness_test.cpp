// Charts that must never join across a gap the market traded in and must
// reach now: older pages from the cache file over a weekend, a chart back
// from a file more than a thousand bars old, and two charts of one series
// whose answers the page may hand to the wrong one. All through the real
// commands, with a scripted front end, real cache files and virtual time.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "chart_loader_support.h"

namespace quintavo::testing {
namespace {

using namespace std::chrono_literals;

// Friday 17 November 2023, 12:00 UTC, and the times around that weekend.
constexpr std::int64_t kFridayNoon = 1'700'222'400'000;
constexpr std::int64_t kFridayClose = 1'700'254'800'000;    // Friday 21:00
constexpr std::int64_t kSundayOpen = 1'700'431'200'000;     // Sunday 22:00
constexpr std::int64_t kMondayMorning = 1'700'455'290'000;  // Monday 04:41:30

// One bar a minute in [from, before), each with a volume of its own.
std::vector<Candle> minutes(std::int64_t from, std::int64_t before, double base) {
    std::vector<Candle> out;
    for (std::int64_t t = from; t < before; t += kMinute) {
        const double p = base + static_cast<double>(t / kMinute % 89) * 0.01;
        out.push_back({t, p, p + 0.05, p - 0.05, p + 0.01, static_cast<double>(t / kMinute % 97 + 1)});
    }
    return out;
}

std::vector<Candle> before(const std::vector<Candle>& series, std::int64_t t) {
    std::vector<Candle> out;
    for (const auto& c : series)
        if (c.timestamp < t) out.push_back(c);
    return out;
}

std::vector<Candle> from_to(const std::vector<Candle>& series, std::int64_t first, std::int64_t last) {
    return slice(series, first, last, 1 << 30);
}

Json historical(std::uint32_t count) {
    return {{"request", {{"request_type", "historical"}, {"count", count}, {"priority", "n"}}}};
}
Json recent(std::uint32_t count) {
    return {{"request", {{"request_type", "recent"}, {"count", count}, {"priority", "n"}}}};
}

// A page older than the loaded bars is taken from the cache file only when
// the file holds it with no gap at all up to the oldest loaded bar. A round-
// the-clock market trades through the weekend, forex reopens on Sunday
// evening, and one missing minute may have traded: each of these asks the
// exchange, whose answer then joins.
TEST(ChartFreshness, AnOlderPageComesFromTheFileOnlyWhereItJoinsWithNoGapAtAll) {
    const auto crypto = minutes(kFridayNoon, kMondayMorning, 37'000);
    auto forex = minutes(kFridayNoon, kFridayClose, 1.08);
    const auto reopened = minutes(kSundayOpen, kMondayMorning, 1.09);
    forex.insert(forex.end(), reopened.begin(), reopened.end());
    // The initial load of 300 bars at Monday 04:41:30 begins at Sunday 23:42.
    const std::int64_t oldest = kMondayMorning - 30'000 - 299 * kMinute;

    struct Case {
        const char* name;
        const char* symbol;
        const std::vector<Candle>& exchange;
        std::vector<Candle> file;
        bool from_file;
    };
    const Case cases[] = {
        {"CryptoFileEndsFridayEvening", "BTCUSDT", crypto, before(crypto, kFridayClose - 2 * kMinute), false},
        {"ForexFileEndsAtTheFridayClose", "EURUSD", forex, before(forex, kFridayClose), false},
        {"FileEndsOneQuietMinuteShort", "BTCUSDT", crypto, before(crypto, oldest - kMinute), false},
        {"FileReachesTheOldestBar", "BTCUSDT", crypto, before(crypto, oldest), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChartApp app(false, kMondayMorning);
        ASSERT_TRUE(storage::write_candle_file_sync(*app.state->services->file_locks, "binance", c.symbol, "1m", c.file));
        // Storage off: the file holds what the test wrote, and no more.
        app.create("chart", ChartApp::config(c.symbol, "1m", 300, false));
        app.set_connected(true);
        // A switched chart's first request loads its series from the exchange.
        app.ok("request_more_data", "chart", recent(50));
        app.answer("chart", app.wait_request(1), c.exchange);
        ASSERT_EQ(app.ok("get_oldest_timestamp", "chart"), oldest);

        app.clock->advance(600ms);
        EXPECT_EQ(app.ok("request_more_data", "chart", historical(50)), true);
        if (c.from_file) {
            EXPECT_EQ(app.requests().size(), 1u) << "the page came from the file";
        } else {
            const auto page = app.wait_request(2);
            EXPECT_EQ(page.end, oldest);
            EXPECT_EQ(page.start, oldest - 50 * kMinute);
            app.answer("chart", page, c.exchange);
        }
        const auto shown = app.candles("chart");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front().timestamp, oldest - 50 * kMinute);
        EXPECT_EQ(shown, from_to(c.exchange, shown.front().timestamp, shown.back().timestamp))
            << "every bar the exchange has between the oldest and the newest";
    }
}

// A 1m chart whose file ends twenty hours ago (back from 5m, or a restart):
// the answer for the newest bars brings a thousand and leaves it behind now,
// so it asks again, a page of at most a thousand at a time, each after the
// last was answered, until it reaches the current bar; then it asks no more.
// A file whose newest bar stands alone gives the chart that bar only, and the
// first answer, asked from two bars before it, begins before the chart's
// oldest bar: it still brings the newest bars, and the chart still goes on.
TEST(ChartFreshness, AChartBackFromAFileOfTwentyHoursAgoAsksPagesUntilItReachesNow) {
    const auto exchange = minutes(kStart - 30'000 - 1500 * kMinute, kStart, 1.1);
    const auto cut = kStart - 30'000 - 1204 * kMinute;
    auto lone = before(exchange, cut - 3 * kMinute);
    lone.push_back(*std::find_if(exchange.begin(), exchange.end(), [&](const Candle& c) { return c.timestamp == cut - kMinute; }));
    struct Case {
        const char* name;
        std::vector<Candle> file;
        std::vector<Candle> loaded;  // what initialisation takes from it
    };
    const Case cases[] = {
        {"TheFilesBarsFollowOneAnother", before(exchange, cut), before(exchange, cut)},
        {"TheFilesNewestBarStandsAlone", lone, {lone.back()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChartApp app(false);
        ASSERT_TRUE(storage::write_candle_file_sync(*app.state->services->file_locks, "binance", "EURUSD", "1m", c.file));
        app.create("chart", ChartApp::config("EURUSD", "1m", 300, true));
        app.set_connected(true);
        EXPECT_EQ(app.ok("initialize", "chart"), true);
        EXPECT_EQ(app.candles("chart"), c.loaded);
        app.ok("request_more_data", "chart", recent(50));

        std::size_t answered = 0;
        for (; answered < 8; ++answered) {
            if (app.candles("chart").back().timestamp == exchange.back().timestamp) break;
            const auto page = app.wait_request(answered + 1);
            EXPECT_LE(page.limit, 1000);
            EXPECT_EQ(page.end, kStart);
            // One out at a time: nothing more is asked before this is answered.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(app.requests().size(), answered + 1);
            app.answer("chart", page, exchange);
        }
        ASSERT_EQ(app.candles("chart").back().timestamp, exchange.back().timestamp) << "the chart reached now";
        EXPECT_GE(answered, 2u) << "1204 bars take more than one page";
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(app.requests().size(), answered) << "nothing asked once the chart is at now";
        EXPECT_EQ(app.ok("is_loading", "chart"), false);
        const auto shown = app.candles("chart");
        EXPECT_EQ(shown, from_to(exchange, shown.front().timestamp, exchange.back().timestamp));
        EXPECT_LE(shown.front().timestamp, c.loaded.front().timestamp);
    }
}

// Two charts of one series and a page that hands an answer to the wrong one:
// an older page that stops short of a chart's oldest bar would leave a hole,
// so that chart refuses it and keeps its own request; every request names
// the chart that asked.
TEST(ChartFreshness, AnOlderPageThatStopsShortOfTheLoadedBarsIsRefusedAndRequestsNameTheirChart) {
    ChartApp app(false);
    const auto exchange = minutes(kStart - 30'000 - 1000 * kMinute, kStart, 100);
    app.create("a", ChartApp::config("BTCUSDT", "1m", 300, false));
    app.create("b", ChartApp::config("BTCUSDT", "1m", 100, false));
    app.set_connected(true);
    app.ok("request_more_data", "a", recent(50));
    app.answer("a", app.wait_request(1), exchange);
    app.ok("request_more_data", "b", recent(50));
    app.answer("b", app.wait_request(2), exchange);
    const auto b_before = app.candles("b");

    app.clock->advance(600ms);
    app.ok("request_more_data", "a", historical(80));
    const auto a_page = app.wait_request(3);
    app.ok("request_more_data", "b", historical(80));
    const auto b_page = app.wait_request(4);
    // The page hands chart a's older page to b as well.
    app.answer("b", a_page, exchange);
    EXPECT_EQ(app.candles("b"), b_before) << "200 bars short of b's oldest: refused";
    app.answer("b", b_page, exchange);
    app.answer("a", a_page, exchange);
    for (const auto* id : {"a", "b"}) {
        SCOPED_TRACE(id);
        const auto shown = app.candles(id);
        EXPECT_EQ(shown, from_to(exchange, shown.front().timestamp, shown.back().timestamp));
        EXPECT_EQ(app.ok("is_loading", id), false);
    }
    const auto requests = app.sink.named("historical_data_request");
    ASSERT_EQ(requests.size(), 4u);
    const char* askers[] = {"a", "b", "a", "b"};
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].payload["instanceId"], askers[i]) << i;
}

}  // namespace
}  // namespace quintavo::testing
