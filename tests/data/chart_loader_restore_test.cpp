// A chart loader's life through its commands in virtual time: initialisation,
// the initial load, pages, a connection drop and its restore, data arriving
// in its three forms, the queries, callbacks and the executor sync.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "chart_loader_support.h"
#include "core/async/runtime.h"
#include "support/log_capture.h"

namespace quintavo::testing {
namespace {

using namespace std::chrono_literals;

// Open time of the minute bar that is still forming when virtual time begins at `kStart`, thirty
// seconds into it. Some expectations lean on that half minute: the distance from `kStart` back to
// a bar, divided by `kMinute`, rounds down to whole bars.
constexpr std::int64_t kBar = kStart - 30'000;

// Until `kBar` + an hour: the page can deliver what has happened by the
// loader's now, and no more.
std::vector<Candle> market() { return random_walk(kBar - 600 * kMinute, kBar + 60 * kMinute, 11); }

// Half-open range: `from` is included, `before` is not. To take a forming bar along, a caller
// passes its open time plus a minute, as in `kBar + kMinute`; passing the open time itself leaves
// that bar out.
std::vector<Candle> between(const std::vector<Candle>& series, std::int64_t from, std::int64_t before) {
    std::vector<Candle> out;
    for (const auto& c : series)
        if (c.timestamp >= from && c.timestamp < before) out.push_back(c);
    return out;
}

// One chart goes through the whole sequence and each step builds on the one before. Requests are
// counted from the start: 1 is the initial load, 2 and 3 are the pages, 4 is the catch-up. Every
// advance of the clock also stays in the later times, so an added request or advance shifts the
// expectations below it.
TEST(ChartLoaderLife, InitialLoadPagesAndARestoreThatBackFillsExactlyTheMissedCandles) {
    LogCapture log;
    ChartApp app(false);
    const auto series = market();
    app.create("chart", ChartApp::config("BTCUSDT", "1m", 120));
    app.ok("add_callback", "chart", {{"callbackId", "cb"}, {"callbackType", "chart"}});

    // Disconnected: the chart only notes that it needs its data.
    EXPECT_EQ(app.ok("initialize", "chart"), true);
    EXPECT_TRUE(log.contains("⚠️ DEBUG: Not connected to market, marking as needing initial data"));
    EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), true);
    const auto listeners = app.sink.named("rust_setup_network_listeners");
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].payload.dump(),
              R"({"symbol":"BTCUSDT","interval":"1m","action":"setup_network_listeners"})");

    // The connection comes up: one second later the restore runs the initial load.
    app.ok("on_connection_status_change", "chart", {{"connected", true}});
    EXPECT_TRUE(log.contains("Connection detected. Triggering data synchronization (needs_initial: true, candles: 0)."));
    // The restore has to be asleep on the virtual clock before the clock is moved. An advance made
    // earlier would be over before the sleep began, and the one-second pause would then still be
    // waiting.
    app.wait_sleepers();
    EXPECT_TRUE(app.requests().empty());
    app.clock->advance(1s);
    auto initial = app.wait_request(1);
    // Now is `kStart` plus the second just advanced; the load reaches back from there by the
    // configured 120 candles of one minute each.
    EXPECT_EQ(initial.start, kStart + 1000 - 120 * kMinute);
    EXPECT_EQ(initial.limit, 120);
    app.answer("chart", initial, series);
    // After the answer the restore still sleeps and looks at the chart only when its three seconds
    // are over. No sleeper left after that means it did not start another pass.
    app.wait_sleepers();
    app.clock->advance(3s);
    ASSERT_TRUE(eventually([&] { return app.clock->sleepers() == 0; })) << "the restore ends once the chart has data";

    // Two pages back.
    for (std::size_t page = 0; page < 2; ++page) {
        // Page 0 is request 2 and page 1 is request 3. Each is answered before the next is asked,
        // so the second reaches back from the oldest candle the first one brought.
        EXPECT_EQ(app.ok("request_more_data", "chart",
                         {{"request", {{"request_type", "historical"}, {"count", 60}, {"priority", "n"}}}}),
                  true);
        app.answer("chart", app.wait_request(2 + page), series);
        app.clock->advance(600ms);
    }
    const auto oldest = app.ok("get_oldest_timestamp", "chart").get<std::int64_t>();
    // Equality with one unbroken stretch of the series shows that the initial load and both pages
    // join without a gap, a duplicate or a candle out of order.
    EXPECT_EQ(app.candles("chart"), between(series, oldest, kBar + kMinute)) << "the forming bar included";

    // The connection drops for ten minutes; nothing is asked meanwhile.
    app.ok("on_connection_status_change", "chart", {{"connected", false}});
    EXPECT_FALSE(app.state->services->connection_status->get()) << "the flag is the application's";
    EXPECT_EQ(app.ok("request_more_data", "chart",
                     {{"request", {{"request_type", "recent"}, {"count", 10}, {"priority", "n"}}}}),
              false);
    app.clock->advance(10min);
    // Taken before the reconnect, because the catch-up must start exactly here. No data came
    // during the ten minutes, so this is still the bar at `kBar`.
    const auto newest = app.ok("get_newest_timestamp", "chart").get<std::int64_t>();

    // Back: the loaded chart asks again from the bar that was forming at the
    // drop up to now, the bar forming now counted.
    app.ok("on_connection_status_change", "chart", {{"connected", true}});
    app.wait_sleepers();
    app.clock->advance(1s);
    auto catch_up = app.wait_request(4);
    // Virtual time stands still between advances, so this is the same now the request was made
    // with, and its end can be compared exactly.
    const auto now = app.clock->utc_millis();
    const auto forming = now / kMinute * kMinute;
    EXPECT_EQ(catch_up.start, newest);
    EXPECT_EQ(catch_up.end, now);
    // In numbers: the advances add up to 10 min 6.2 s, so now is `kBar` + 10 min 36.2 s and
    // `forming` is `kBar` + 10 min. With `newest` at `kBar` that gives 10 + 1 = 11 candles, both
    // end bars counted.
    EXPECT_EQ(catch_up.limit, (forming - newest) / kMinute + 1);
    app.answer("chart", catch_up, series);
    // Every bar the outage missed is there, the bar of the drop as the page
    // has it now, and the one now forming.
    const auto held = app.candles("chart");
    EXPECT_EQ(between(held, oldest, forming + kMinute), between(series, oldest, forming + kMinute))
        << "no gap is left by the outage";
    EXPECT_EQ(app.ok("is_loading", "chart"), false);
    app.wait_sleepers();
    app.clock->advance(3s);
    ASSERT_TRUE(eventually([&] { return app.clock->sleepers() == 0; }));
    // The initial load, two pages and one catch-up: the restore's check three seconds later found
    // the chart served and asked for nothing more.
    EXPECT_EQ(app.requests().size(), 4u);

    // The cache file holds the same series but the bar forming now, which
    // is not final yet.
    auto file = storage::read_candle_file_sync("binance", "BTCUSDT", "1m");
    ASSERT_TRUE(file);
    // `forming` is the excluded end of the range, so the file must stop one bar before the chart
    // does. The next check shows that the chart itself still holds that bar.
    EXPECT_EQ(*file, between(held, oldest, forming));
    EXPECT_EQ(held.back().timestamp, forming);
}

TEST(ChartLoaderLife, AnOlderPageAskedWhileDisconnectedIsAskedAgainAfterTheReconnect) {
    ChartApp app(false);
    const auto series = market();
    app.create("chart", ChartApp::config("BTCUSDT", "1m", 120));
    // With the application's flag set before `initialize`, the load goes out directly: request 1
    // arrives without a restore and without any advance of the clock.
    app.set_connected(true);
    app.ok("initialize", "chart");
    app.answer("chart", app.wait_request(1), series);
    const auto oldest = app.ok("get_oldest_timestamp", "chart").get<std::int64_t>();

    app.ok("on_connection_status_change", "chart", {{"connected", false}});
    const Json page = {{"request", {{"request_type", "historical"}, {"count", 40}, {"priority", "n"}}}};
    // The answer is false, yet the request is not lost: the loader notes it as a pending backward
    // request, which the reconnect then takes up.
    EXPECT_EQ(app.ok("request_more_data", "chart", page), false);
    EXPECT_EQ(app.ok("has_pending_backward_request", "chart"), true);
    const auto before = app.requests().size();

    app.ok("on_connection_status_change", "chart", {{"connected", true}});
    app.wait_sleepers();
    app.clock->advance(1s);
    // The limit of 40 tells the repeated page from a catch-up, which would span only a bar or so
    // because hardly any time has passed. Polling is needed since a catch-up may go out first and
    // be the last request for a moment.
    ASSERT_TRUE(eventually([&] { return !app.requests().empty() && app.requests().back().limit == 40; }));
    const auto again = app.requests().back();
    // The page is placed relative to the oldest candle held: forty minutes that end where the
    // chart's own data begins.
    EXPECT_EQ(again.start, oldest - 40 * kMinute);
    EXPECT_EQ(again.end, oldest);
    EXPECT_LE(app.requests().size(), before + 2) << "at most a catch-up besides";
    EXPECT_EQ(app.ok("has_pending_backward_request", "chart"), false);
}

// After a reconnect the page never answers the catch-up: at the bound the
// load ends as failed and the chart goes on with the request queued behind it.
TEST(ChartLoaderLife, ACatchUpNobodyAnswersEndsAsFailedAtTheBound) {
    LogCapture log;
    ChartApp app(false);
    const auto series = market();
    app.create("chart", ChartApp::config("BTCUSDT", "1m", 120, false));
    app.ok("add_callback", "chart", {{"callbackId", "cb"}, {"callbackType", "chart"}});
    app.set_connected(true);
    app.ok("initialize", "chart");
    app.answer("chart", app.wait_request(1), series);
    const auto oldest = app.ok("get_oldest_timestamp", "chart").get<std::int64_t>();

    app.ok("on_connection_status_change", "chart", {{"connected", false}});
    app.clock->advance(10min);
    app.ok("on_connection_status_change", "chart", {{"connected", true}});
    app.wait_sleepers();
    app.clock->advance(1s);
    auto catch_up = app.wait_request(2);
    // A start after the oldest candle marks this request as the catch-up and not as a page further
    // back.
    EXPECT_GT(catch_up.start, oldest);
    ASSERT_EQ(app.ok("is_loading", "chart"), true);
    // Counted after the initial load has reported, so that the failure at the bound can be told
    // apart as exactly one further event.
    const auto callbacks = app.sink.named("lazy_load_callback").size();
    const Json page = {{"request", {{"request_type", "historical"}, {"count", 40}, {"priority", "n"}}}};
    // True here means accepted, not sent: the catch-up is still out, so the page waits in the
    // queue and the request count stays at two.
    EXPECT_EQ(app.ok("request_more_data", "chart", page), true);
    EXPECT_EQ(app.ok("has_queued_requests", "chart"), true);

    // The bound runs from the moment the catch-up went out. 29 s leave it one second short, and
    // the single second after the checks completes the 30 s.
    app.clock->advance(29s);
    EXPECT_EQ(app.ok("is_loading", "chart"), true) << "within the bound the answer may still come";
    EXPECT_EQ(app.requests().size(), 2u);
    app.clock->advance(1s);
    auto older = app.wait_request(3);
    EXPECT_EQ(older.start, oldest - 40 * kMinute) << "the queued page goes out";
    EXPECT_EQ(older.end, oldest);
    EXPECT_TRUE(log.contains("No answer to the load within 30 s: it ends as failed"));
    const auto ended = app.sink.named("lazy_load_callback");
    ASSERT_EQ(ended.size(), callbacks + 1);
    EXPECT_EQ(ended.back().payload["success"], false);
    // The older page is out and unanswered at this point, yet the chart does not report itself as
    // loading; the flag fell with the failed catch-up.
    EXPECT_EQ(app.ok("is_loading", "chart"), false);
    EXPECT_EQ(app.ok("has_queued_requests", "chart"), false);
    app.answer("chart", older, series);
    EXPECT_EQ(app.ok("get_oldest_timestamp", "chart").get<std::int64_t>(), between(series, oldest - 40 * kMinute, oldest).front().timestamp);

    // The chart is still behind: a pause after the bound the catch-up is
    // asked again, from its start up to now.
    ASSERT_TRUE(eventually([&] { return app.clock->watches() >= 2; })) << "the retry's pause and the page's watch";
    app.clock->advance(29s);
    // Real time, not virtual: it gives a retry that came too early the chance to show up before
    // the count is taken.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(app.requests().size(), 3u) << "not before the pause is over";
    app.clock->advance(1s);
    auto again = app.wait_request(4);
    EXPECT_EQ(again.start, catch_up.start);
    EXPECT_EQ(again.end, app.clock->utc_millis());
    // The retry is measured afresh and does not repeat the old limit. The first catch-up went out
    // at `kBar` + 10 min 31 s and needed 11 bars; a minute of bound and pause later it is 11 min
    // 31 s, so 12 bars are asked from the same start.
    EXPECT_EQ(again.limit, (again.end / kMinute * kMinute - again.start) / kMinute + 1);
    app.answer("chart", again, series);
    const auto forming = app.clock->utc_millis() / kMinute * kMinute;
    EXPECT_EQ(between(app.candles("chart"), catch_up.start, forming + kMinute),
              between(series, catch_up.start, forming + kMinute))
        << "the outage is filled";
}

// What ends the chart's catch-up ends the asking again: a disconnect (the
// reconnect catches up anew), a switch, cleanup, or the answer coming late.
// A catch-up the page turns away, or whose fetch it reports failed, is asked
// again as a timed-out one is.
TEST(ChartLoaderLife, WhatEndsACatchUpEndsItsRetry) {
    // One way for a catch-up to go on. `then` runs once the catch-up is out, and `asks_again` says
    // whether a further request from the same start must follow.
    struct Case {
        const char* name;
        std::function<void(ChartApp&, const RecordedRequest&)> then;
        bool asks_again;
        bool turned_away = false;  // the page does not take the catch-up's event
    };
    const auto series = market();
    // The last four cases first let the 30 s bound pass, so the load has already failed and what
    // they interrupt is the retry. The first two cause the failure themselves, without waiting for
    // the bound.
    const Case cases[] = {
        {"turned away by the page", [](ChartApp&, const RecordedRequest&) {}, true, true},
        {"refused by the page",
         [](ChartApp& app, const RecordedRequest& r) {
             // The failure names the catch-up's own symbol and interval, so it counts as the
             // answer to this load and not as one for another series.
             app.ok("on_fetch_complete", "chart", {{"success", false}, {"symbol", r.symbol}, {"interval", r.interval}});
         },
         true},
        {"disconnected", [](ChartApp& app, const RecordedRequest&) {
             app.clock->advance(30s);
             app.ok("on_connection_status_change", "chart", {{"connected", false}});
         }, false},
        {"switched", [](ChartApp& app, const RecordedRequest&) {
             app.clock->advance(30s);
             app.ok("update_symbol_interval", "chart", {{"symbol", "ETHUSDT"}, {"interval", "1m"}});
         }, false},
        {"cleaned up", [](ChartApp& app, const RecordedRequest&) {
             app.clock->advance(30s);
             app.ok("cleanup", "chart");
         }, false},
        {"answered late", [&](ChartApp& app, const RecordedRequest& r) {
             // The load has already ended as failed when this answer comes. It must still be
             // taken, since it fills the gap and leaves the retry nothing to ask for.
             app.clock->advance(30s);
             app.answer("chart", r, series);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh application for each case, so that request numbers and virtual time begin anew
        // and no timer of an earlier case reaches into the next.
        ChartApp app(false);
        app.create("chart", ChartApp::config("BTCUSDT", "1m", 120, false));
        // The counter is shared with the listener, which keeps its own reference. `exchange(0)`
        // uses up the refusal with the first data request it meets, so the retry that follows is
        // taken; other events do not touch it, because the name is compared first.
        auto turn_away = std::make_shared<std::atomic<int>>(0);
        ASSERT_NO_FATAL_FAILURE(app.listen_per_chart("chart", [turn_away](std::string_view event, const Json&) {
            return event == "historical_data_request" && turn_away->exchange(0) > 0;
        }));
        app.set_connected(true);
        app.ok("initialize", "chart");
        app.answer("chart", app.wait_request(1), series);
        app.ok("on_connection_status_change", "chart", {{"connected", false}});
        app.clock->advance(10min);
        // Set only now: earlier, the initial load would have used up the refusal and the catch-up
        // would have gone through.
        if (c.turned_away) turn_away->store(1);
        app.ok("on_connection_status_change", "chart", {{"connected", true}});
        app.wait_sleepers();
        app.clock->advance(1s);
        const auto catch_up = app.wait_request(2);
        c.then(app, catch_up);
        // Requests up to here belong to the setup and the step itself; the count of retries starts
        // behind them.
        const auto asked = app.requests().size();
        // What the step itself brings on (a page of what opened since, the
        // new series' load) is no retry: a retry asks from the catch-up's start.
        const auto retries = [&] {
            const auto all = app.requests();
            return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(asked), all.end(),
                                 [&](const RecordedRequest& r) { return r.start == catch_up.start; });
        };
        // 64 s in all, in steps with short real pauses so that woken tasks can set their next
        // timer. That covers the 30 s pause before a retry, but not a second one: the unanswered
        // retry would first need its own 30 s bound and then another pause, about 90 s together.
        // So exactly one is expected.
        for (int i = 0; i < 4; ++i) {
            app.clock->advance(16s);
            std::this_thread::sleep_for(10ms);
        }
        if (c.asks_again) {
            EXPECT_TRUE(eventually([&] { return retries() == 1; }));
        } else {
            // The absence of a request cannot be waited for, so a stray one gets some real time to
            // appear before the count.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(retries(), 0);
        }
    }
}

// The page stays silent throughout. The first request goes out after the one-second pause and one
// more follows every three seconds, until the restore stops by itself.
TEST(ChartLoaderLife, ARestoreThatNeverGetsDataGivesUpAfterFifteenAttempts) {
    LogCapture log;
    ChartApp app(false);
    app.create("chart", ChartApp::config("BTCUSDT", "1m", 50));
    app.ok("initialize", "chart");
    app.ok("on_connection_status_change", "chart", {{"connected", true}});
    app.wait_sleepers();
    app.clock->advance(1s);
    for (int pass = 0; pass < 16; ++pass) {
        SCOPED_TRACE(pass);
        // Each pass asks again, the loading flag reset before it.
        ASSERT_EQ(app.wait_request(pass + 1).limit, 50);
        app.wait_sleepers();
        app.clock->advance(3s);
    }
    ASSERT_TRUE(log.wait_for("] Connection Restore failed after 15 attempts."));
    // Sixteen requests for fifteen attempts: the first ask and its fifteen repeats. The sixteenth
    // advance of three seconds leads to the giving up and not to another request.
    EXPECT_EQ(app.requests().size(), 16u);
    // Giving up does not clear the need: the chart still reports that it lacks its initial data.
    EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), true);
}

// The file's newest bars that follow one another with no gap are the chart's
// at once; what lies beyond a bar the file lacks stays out of it.
TEST(ChartLoaderLife, InitialisationFromTheCacheFileTakesItsNewestUnbrokenBarsAndAsksNothing) {
    ChartApp app;
    std::vector<Candle> stored;
    // Fifty minutes up to the bar before `kBar`, less the one at `kBar` - 20 min. The newest
    // unbroken run is therefore the 19 bars from -19 to -1, and the 30 older ones lie beyond the
    // gap.
    for (std::int64_t t = kBar - 50 * kMinute; t < kBar; t += kMinute)
        if (t != kBar - 20 * kMinute) stored.push_back({t, 1, 2, 0.5, 1.5, 3});
    ASSERT_TRUE(storage::write_candle_file_sync(*app.state->services->file_locks, "binance", "BTCUSDT", "1m", stored));
    app.create("chart", ChartApp::config("BTCUSDT", "1m", 120));
    EXPECT_EQ(app.ok("initialize", "chart"), true);
    EXPECT_EQ(app.candles("chart"), between(stored, kBar - 19 * kMinute, kBar));
    // 19 bars are far fewer than the 120 configured, but they are enough for the chart not to ask
    // for an initial load.
    EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), false);
    EXPECT_EQ(app.ok("initialize", "chart"), true) << "again: the listeners' event again, no second builder";
    EXPECT_EQ(app.sink.named("rust_setup_network_listeners").size(), 2u);
    EXPECT_TRUE(app.requests().empty());
    EXPECT_TRUE(app.ok("setup_network_listeners", "chart").is_null());
}

TEST(ChartLoaderLife, EveryLoaderCommandAnswersNotFoundForAnUnknownIdButTheSyncAnswersFalse) {
    ChartApp app;
    // Each command gets a full set of arguments, so that the refusal can come only from the
    // unknown id and not from a missing or malformed argument.
    const std::pair<const char*, Json> commands[] = {
        {"set_app_handle", Json::object()},
        {"update_symbol_interval", {{"symbol", "A"}, {"interval", "1m"}}},
        {"cleanup", Json::object()},
        {"on_connection_status_change", {{"connected", true}}},
        {"initialize", Json::object()},
        {"needs_initial_data_load", Json::object()},
        {"setup_network_listeners", Json::object()},
        {"request_more_data", {{"request", {{"request_type", "recent"}, {"count", 1}, {"priority", "n"}}}}},
        {"on_fetch_complete", {{"success", true}, {"symbol", "A"}, {"interval", "1m"}, {"candles", nullptr}}},
        {"on_network_data_received", {{"eventData", {{"symbol", "A"}, {"interval", "1m"}, {"data", "[]"}}}}},
        {"on_data_received", {{"symbol", "A"}, {"interval", "1m"}, {"candles", Json::array()}}},
        {"get_candles", Json::object()},
        {"get_total_candles_loaded", Json::object()},
        {"get_oldest_timestamp", Json::object()},
        {"get_newest_timestamp", Json::object()},
        {"is_loading", Json::object()},
        {"has_queued_requests", Json::object()},
        {"has_pending_backward_request", Json::object()},
        {"is_for_symbol_interval", {{"symbol", "A"}, {"interval", "1m"}}},
        {"check_data_needs", {{"visibleStartTime", 1}, {"visibleEndTime", 2}}},
        {"add_callback", {{"callbackId", "c"}, {"callbackType", "t"}}},
        {"remove_callback", {{"callbackId", "c"}}},
    };
    for (const auto& [command, args] : commands) {
        auto outcome = app.loader(command, "nobody", args);
        EXPECT_FALSE(outcome.ok) << command;
        EXPECT_EQ(outcome.value, "Loader instance not found") << command;
    }
    // The sync reports a missing chart in its result and not as an error, so a caller has to look
    // at the value and not only at whether the call succeeded.
    auto synced = app.call("rust_sync_chart_data_to_executor", {{"instanceId", "nobody"}, {"symbol", "A"}, {"timeframe", "1m"}});
    EXPECT_TRUE(synced.ok);
    EXPECT_EQ(synced.value, false);
    EXPECT_TRUE(app.sink.events().empty());
}

// ---- data arrival -------------------------------------------------------------

class ChartArrival : public ::testing::Test {
protected:
    ChartArrival() {
        app.create("chart", ChartApp::config("BTCUSDT", "1m", 100, false));
        app.set_connected(true);
        app.ok("add_callback", "chart", {{"callbackId", "cb"}, {"callbackType", "t"}});
    }
    // Null when no event has come, so a comparison fails as an ordinary expectation instead of
    // reading the back of an empty list.
    Json last_callback() const {
        auto all = app.sink.named("lazy_load_callback");
        return all.empty() ? Json() : all.back().payload;
    }
    // The whole payload of a failure, compared field by field. `data_type` reads "historical" even
    // where no page back was asked for.
    Json failed_callback() const {
        return {{"callback_id", "cb"}, {"success", false}, {"candles_added", 0}, {"data_type", "historical"}};
    }

    ChartApp app{false};
    std::vector<Candle> series = market();
};

TEST_F(ChartArrival, AnswersForAnotherSeriesOrAfterCleanupAreNotMergedAndFailTheirCallback) {
    app.ok("initialize", "chart");
    auto request = app.wait_request(1);
    app.ok("update_symbol_interval", "chart", {{"symbol", "ETHUSDT"}, {"interval", "1m"}});
    EXPECT_EQ(app.ok("is_loading", "chart"), false) << "the switch ended the old series' load";
    app.answer("chart", request, series);
    EXPECT_TRUE(app.candles("chart").empty());
    EXPECT_EQ(app.ok("is_loading", "chart"), false);
    EXPECT_EQ(last_callback(), failed_callback());
    EXPECT_TRUE(app.ok("on_data_received", "chart",
                       {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"candles", json::write(series)}})
                    .is_null());
    EXPECT_TRUE(app.candles("chart").empty());
    // Two events in all by now, for the switch and both deliveries together.
    EXPECT_EQ(app.sink.named("lazy_load_callback").size(), 2u);

    // A command that found the loader before its cleanup turns the data away.
    auto loader = app.registered("chart");
    app.ok("cleanup", "chart");
    std::optional<std::vector<Candle>> batch = between(series, kBar - 5 * kMinute, kBar);
    // ETHUSDT is the series the chart was switched to, so the cleanup alone can be the reason for
    // turning this batch away. `done` is true all the same; the refusal shows only in the candles
    // staying empty.
    auto done = async::block_on(async::runtime(), loader->on_fetch_complete(true, "ETHUSDT", "1m", batch));
    EXPECT_TRUE(done);
    EXPECT_TRUE(loader->get_candles().empty());
}

// The page hands every network event to every chart: one of another series,
// while the chart's own initial load is out, is no answer to it.
TEST_F(ChartArrival, ANetworkEventOfAnotherSeriesDuringALoadChangesNothing) {
    app.ok("initialize", "chart");
    auto initial = app.wait_request(1);
    const auto kline_text = R"([[1700000000000,"1","2","0.5","1.5","10"]])";
    // One pair differs in the symbol alone and the other in the interval alone: either difference
    // is enough for the event to be ignored.
    for (const auto& [symbol, interval] : {std::pair{"ETHUSDT", "1m"}, {"BTCUSDT", "5m"}}) {
        SCOPED_TRACE(std::string(symbol) + "/" + interval);
        EXPECT_TRUE(app.ok("on_network_data_received", "chart",
                           {{"eventData", {{"symbol", symbol}, {"interval", interval}, {"data", kline_text}}}})
                        .is_null());
        EXPECT_EQ(app.ok("is_loading", "chart"), true);
        // Silence and not a failed callback: a failure reported here would tell the page that the
        // load had ended while its answer is still to come.
        EXPECT_TRUE(app.sink.named("lazy_load_callback").empty());
        EXPECT_TRUE(app.candles("chart").empty());
    }
    // The next request waits for the load instead of asking for it again.
    EXPECT_EQ(app.ok("request_more_data", "chart",
                     {{"request", {{"request_type", "recent"}, {"count", 50}, {"priority", "n"}}}}),
              true);
    EXPECT_EQ(app.ok("has_queued_requests", "chart"), true);
    // Still the initial load alone. Had one of the foreign events ended it, the recent request
    // would have gone out as a second one.
    EXPECT_EQ(app.requests().size(), 1u);
    app.answer("chart", initial, series);
    EXPECT_FALSE(app.candles("chart").empty());
    EXPECT_EQ(last_callback()["success"], true);
}

TEST_F(ChartArrival, KlineTextIsReadElementByElement) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::vector<Candle>> candles;  // none: not a kline array
    };
    // A bad element is skipped, a bad text fails as a whole. Of the seven elements in the mixed
    // case only the last is kept: the others have a time written as a float, a time given as text,
    // a price that is no number, too few fields, an object for an array, and a null. Prices may be
    // text or numbers, but the time must be an integer. Fields after the sixth are ignored.
    const Case cases[] = {
        {"Strings", R"( [[1000,"1","2","0.5","1.5","10",1059]] )", std::vector<Candle>{{1000, 1, 2, 0.5, 1.5, 10}}},
        {"Numbers", R"([[1000,1,2,0.5,1.5,10]])", std::vector<Candle>{{1000, 1, 2, 0.5, 1.5, 10}}},
        {"SkippedElements",
         R"([[1.7e12,"1","2","0.5","1.5","10"],["1000","1","2","0.5","1.5","10"],[1000,"x","2","0.5","1.5","10"],
             [1000,"1","2","0.5","1.5"],{"t":1},[2000,"1",null,"0.5","1.5","10"],[3000,"3","4","2","3","1"]])",
         std::vector<Candle>{{3000, 3, 4, 2, 3, 1}}},
        {"Empty", "[]", std::vector<Candle>{}},
        {"NotJson", "[[1000,", std::nullopt},
        {"NotAnArray", R"({"a":1})", std::nullopt},
        {"TrailingText", "[] x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = data::read_klines(c.text);
        // Fatal on purpose: if only one side had a value, the comparison below would dereference
        // an empty optional.
        ASSERT_EQ(read.has_value(), c.candles.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.candles);
        }
    }

    // Through the command: a failed read ends the load with a failed callback.
    app.ok("on_network_data_received", "chart",
           {{"eventData", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"data", "not json"}}}});
    EXPECT_EQ(last_callback(), failed_callback());
    EXPECT_TRUE(app.ok("on_network_data_received", "chart",
                       {{"eventData", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"data", "[]"}}}})
                    .is_null());
    EXPECT_EQ(app.sink.named("lazy_load_callback").size(), 1u) << "no klines: nothing happens";
    // No load was asked for in this test, and still the bar is merged and reported: arriving data
    // does not need a request that waits for it.
    app.ok("on_network_data_received", "chart",
           {{"eventData", {{"symbol", "BTCUSDT"}, {"interval", "1m"},
                           {"data", R"([[1699999980000,"1","2","0.5","1.5","10"]])"}}}});
    EXPECT_EQ(app.candles("chart"), (std::vector<Candle>{{1'699'999'980'000, 1, 2, 0.5, 1.5, 10}}));
    EXPECT_EQ(last_callback()["success"], true);
}

TEST_F(ChartArrival, FetchResultsWithoutCandlesFailAndABigRecentBatchAsksForMore) {
    // Three ways to have nothing to merge: a failure that still carries candles, a success with
    // null, and a success without the key. The first shows that `success` decides before the
    // candles are looked at.
    for (const Json& args : {Json{{"success", false}, {"symbol", "BTCUSDT"}, {"interval", "1m"},
                                  {"candles", json::write(series)}},
                             Json{{"success", true}, {"symbol", "BTCUSDT"}, {"interval", "1m"}, {"candles", nullptr}},
                             Json{{"success", true}, {"symbol", "BTCUSDT"}, {"interval", "1m"}}}) {
        // The command itself succeeds even when the fetch failed; the failure is told through the
        // callback event alone.
        EXPECT_TRUE(app.ok("on_fetch_complete", "chart", args).is_null());
        EXPECT_EQ(last_callback(), failed_callback());
        EXPECT_TRUE(app.candles("chart").empty());
    }
    auto bad = app.loader("on_fetch_complete", "chart",
                          {{"success", true}, {"symbol", "BTCUSDT"}, {"interval", "1m"},
                           {"candles", Json::array({{{"timestamp", 1.5}, {"open", 1}, {"high", 1}, {"low", 1},
                                                     {"close", 1}, {"volume", 1}}})}});
    EXPECT_FALSE(bad.ok) << "a candle's time is an integer";

    // 499 candles ending half an hour ago: no follow-up; 500: one recent request.
    const auto old = between(series, kBar - 600 * kMinute, kBar - 30 * kMinute);
    ASSERT_GE(old.size(), 500u);
    std::vector<Candle> few(old.begin(), old.begin() + 499);
    app.ok("on_data_received", "chart", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"candles", json::write(few)}});
    EXPECT_TRUE(app.requests().empty());
    // The same series and a similarly old end, but one candle more than the batch before, which is
    // what brings on the follow-up.
    std::vector<Candle> many(old.end() - 500, old.end());
    app.ok("on_data_received", "chart", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"candles", json::write(many)}});
    auto follow_up = app.wait_request(1);
    EXPECT_EQ(follow_up.start, many.back().timestamp - 2 * kMinute);
    // The batch ends at `kBar` - 31 min, and now is `kStart`, 31.5 min after that. The division
    // gives 31, plus 3 makes 34: the bars from `kBar` - 33 min, two before the newest held, up to
    // and including the forming one.
    EXPECT_EQ(follow_up.limit, (kStart - many.back().timestamp) / kMinute + 3);
}

// ---- queries, callbacks, executor sync ----------------------------------------

TEST(ChartLoaderQueries, AnswerTheLoadersStateAndTheSyncKeysTheCacheAsGiven) {
    ChartApp app(false);
    app.create("a", ChartApp::config("BTCUSDT", "1h", 10, false));
    app.create("b", ChartApp::config("ETHUSDT", "1h", 10, false));
    EXPECT_EQ(app.ok("get_candles", "a").dump(), "[]");
    EXPECT_EQ(app.ok("get_total_candles_loaded", "a"), 0);
    // Zero stands for no candle in both time queries, so a caller cannot take it for a real time
    // without checking the count.
    EXPECT_EQ(app.ok("get_oldest_timestamp", "a"), 0);
    EXPECT_EQ(app.ok("get_newest_timestamp", "a"), 0);
    EXPECT_EQ(app.ok("is_loading", "a"), false);
    EXPECT_EQ(app.ok("has_queued_requests", "a"), false);
    EXPECT_EQ(app.ok("has_pending_backward_request", "a"), false);
    // A range whose end lies before its start is accepted and does nothing, while a time with a
    // fraction is refused as an argument.
    EXPECT_TRUE(app.ok("check_data_needs", "a", {{"visibleStartTime", 9}, {"visibleEndTime", 1}}).is_null());
    EXPECT_FALSE(app.loader("check_data_needs", "a", {{"visibleStartTime", 1.5}, {"visibleEndTime", 1}}).ok);
    auto sync = [&](const std::string& id, const std::string& symbol, const std::string& timeframe) {
        return app.call("rust_sync_chart_data_to_executor",
                        {{"instanceId", id}, {"symbol", symbol}, {"timeframe", timeframe}})
            .value;
    };
    EXPECT_EQ(sync("a", "BTCUSDT", "1h"), false) << "an empty chart syncs nothing";
    // A sync that answers false also leaves the cache without an entry, not with an empty one.
    EXPECT_EQ(app.cache->find("BTCUSDT_1h"), nullptr);

    const std::vector<Candle> hours = {{3'600'000, 1, 2, 0.5, 1.5, 1}, {7'200'000, 2, 3, 1, 2, 1}};
    // Out of order and with the later hour twice. The chart sorts them and keeps one candle for
    // each time, so it holds two, while the total counts all three that came in.
    app.ok("on_fetch_complete", "a", {{"success", true}, {"symbol", "BTCUSDT"}, {"interval", "1h"},
                                      {"candles", json::write(std::vector<Candle>{hours[1], hours[0], hours[1]})}});
    EXPECT_EQ(app.ok("get_total_candles_loaded", "a"), 3) << "every candle merged counts";
    EXPECT_EQ(app.candles("a"), hours);
    EXPECT_EQ(app.ok("get_oldest_timestamp", "a"), 3'600'000);

    // The id alone picks the chart here; symbol and timeframe only form the cache key, so the
    // BTCUSDT candles land under `XYZ_60m`.
    EXPECT_EQ(sync("a", "XYZ", "60m"), true) << "by id whatever its series";
    ASSERT_NE(app.cache->find("XYZ_60m"), nullptr);
    EXPECT_EQ(*app.cache->find("XYZ_60m"), hours);
    // Without an id the chart is looked up by its symbol and interval. The texts must match as
    // written: "H1" finds nothing although the chart runs on "1h", and a chart that is found but
    // empty also answers false.
    EXPECT_EQ(sync("AUTO_DISCOVER", "BTCUSDT", "1h"), true);
    EXPECT_NE(app.cache->find("BTCUSDT_1h"), nullptr) << "the texts as given, no ladder name";
    EXPECT_EQ(sync("AUTO_DISCOVER", "BTCUSDT", "H1"), false);
    EXPECT_EQ(sync("AUTO_DISCOVER", "ETHUSDT", "1h"), false) << "b is empty";

    app.ok("update_symbol_interval", "b", {{"symbol", "SOLUSDT"}, {"interval", "4h"}});
    EXPECT_EQ(app.ok("is_for_symbol_interval", "b", {{"symbol", "SOLUSDT"}, {"interval", "4h"}}), true);
    EXPECT_EQ(app.ok("is_for_symbol_interval", "b", {{"symbol", "ETHUSDT"}, {"interval", "1h"}}), false);

    // One event per registered id, the last type of an id kept.
    app.ok("add_callback", "a", {{"callbackId", "x"}, {"callbackType", "one"}});
    app.ok("add_callback", "a", {{"callbackId", "x"}, {"callbackType", "two"}});
    app.ok("add_callback", "a", {{"callbackId", "y"}, {"callbackType", "one"}});
    EXPECT_TRUE(app.ok("remove_callback", "a", {{"callbackId", "never"}}).is_null());
    const auto before = app.sink.named("lazy_load_callback").size();
    // Three registrations but two ids, `x` and `y`, so a single failure emits two events. Once `x`
    // is removed the next failure adds one more, which makes three.
    app.ok("on_fetch_complete", "a", {{"success", false}, {"symbol", "BTCUSDT"}, {"interval", "1h"}});
    EXPECT_EQ(app.sink.named("lazy_load_callback").size(), before + 2);
    app.ok("remove_callback", "a", {{"callbackId", "x"}});
    app.ok("on_fetch_complete", "a", {{"success", false}, {"symbol", "BTCUSDT"}, {"interval", "1h"}});
    EXPECT_EQ(app.sink.named("lazy_load_callback").size(), before + 3);
    EXPECT_EQ(app.sink.named("lazy_load_callback").back().payload["callback_id"], "y");
}

}  // namespace
}  // namespace quintavo::testing
