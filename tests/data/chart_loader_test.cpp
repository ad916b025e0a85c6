// The chart loader's record, merging, storage, requests and live candles,
// mostly through the commands as the page calls them, in virtual time.
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/async/runtime.h"

#include <gtest/gtest.h>

#include "account/connect/session/session.h"
#include "chart_loader_support.h"
#include "chart_loader_test_peer.h"
#include "data/chart_loader_lookup.h"
#include "storage/file_io.h"
#include "storage/storage_paths.h"
#include "support/log_capture.h"

namespace quintavo::testing {
namespace {

using namespace std::chrono_literals;

// The full command name, for the tests that need the outcome of a refusal. ChartApp::create
// asserts success, so a refused config would fail the test there.
const std::string kCreate = "rust_chart_data_lazy_loader_create";

// The case name doubles as the instance id, so all cases share one application, and the registry
// can be asked for each id afterwards: a config that was accepted is found there, a refused one is
// not.
TEST(ChartLoaderConfig, IsReadAsObjectOrArrayAndRefusedNamingConfigAndTheField) {
    ChartApp app(false);
    auto base = ChartApp::config("BTCUSDT", "1m");
    // Works on a copy of `base`, so that one case's change does not leak into the next.
    auto with = [&](const char* key, Json value) {
        auto c = base;
        c[key] = std::move(value);
        return c;
    };
    auto without = [&](std::initializer_list<const char*> keys) {
        auto c = base;
        for (auto k : keys) c.erase(k);
        return c;
    };
    struct Case {
        const char* name;
        Json config;
        std::string error_part;  // empty: accepted
    };
    // The array form gives the fields by position: symbol, interval, initial load count, page
    // size, threshold, cache size, storage flag. Counts are 32-bit, so 4294967295 is the last one
    // accepted and 4294967296 the first refused; 100.0 is refused although its value is whole. The
    // repeated key has to be written as JSON text, because `with` would merely overwrite the first
    // value.
    const Case cases[] = {
        {"Object", base, ""},
        {"ExtraKey", with("foo", 1), ""},
        {"LargestCount", with("initial_load_count", 4294967295u), ""},
        {"IntegerThreshold", with("trigger_threshold", 2), ""},
        {"Array", Json::array({"BTCUSDT", "1m", 300, 100, 0.5, 5000, true}), ""},
        {"FractionCount", with("initial_load_count", 100.0), "expected u32"},
        {"NegativeCount", with("initial_load_count", -1), "expected u32"},
        {"CountTooLarge", with("initial_load_count", 4294967296u), "expected u32"},
        {"NoStorageFlag", without({"enable_storage"}), "missing field `enable_storage`"},
        {"NoSymbolNorInterval", without({"symbol", "interval"}), "missing field `symbol`"},
        {"ShortArray", Json::array({"BTCUSDT", "1m", 300, 100, 0.5, 5000}),
         "invalid length 6, expected struct LazyLoadConfig with 7 elements"},
        {"LongArray", Json::array({"BTCUSDT", "1m", 300, 100, 0.5, 5000, true, 1}), "invalid length 8"},
        {"Text", "BTCUSDT", "expected struct LazyLoadConfig"},
        {"RepeatedKey",
         *parse_json(R"({"symbol":"BTCUSDT","interval":"1m","initial_load_count":300,"initial_load_count":5,
                         "page_size":100,"trigger_threshold":0.5,"max_cache_size":5000,"enable_storage":true})"),
         "duplicate field `initial_load_count`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.name;
        auto outcome = app.call(kCreate, {{"instanceId", id}, {"config", c.config}});
        // An accepted config must be in the registry with its symbol read, which for the array
        // case shows that the first position was taken as the symbol.
        if (c.error_part.empty()) {
            EXPECT_TRUE(outcome.ok) << outcome.value.dump();
            ASSERT_NE(app.registered(id), nullptr);
            EXPECT_EQ(app.registered(id)->config().symbol, "BTCUSDT");
            continue;
        }
        // Checked before the value is read as text: the message exists only for a refusal.
        ASSERT_FALSE(outcome.ok);
        const auto text = outcome.value.get<std::string>();
        EXPECT_NE(text.find("`config`"), std::string::npos) << text;
        EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
        EXPECT_EQ(app.registered(id), nullptr) << "nothing is registered";
    }
    // The threshold was sent as the integer 2 and must arrive as a floating-point 2.0, while the
    // counts above refuse the opposite conversion.
    EXPECT_EQ(app.registered("IntegerThreshold")->config().trigger_threshold, 2.0);
}

TEST(ChartLoaderRegistry, CreateReplacesCleanupRemovesAndTheServiceIsMadeOnce) {
    // Declared before the application, so that the lines logged while it is being built are
    // captured too.
    LogCapture log;
    ChartApp app(false);
    app.create("a", ChartApp::config("BTCUSDT", "1m"));
    app.ok("initialize", "a");
    // A weak pointer, since a shared one held by the test would itself keep the replaced loader
    // alive and the wait below could not succeed.
    std::weak_ptr<data::ChartDataLazyLoader> first = app.registered("a");
    app.create("a", ChartApp::config("ETHUSDT", "1m"));
    EXPECT_TRUE(eventually([&] { return first.expired(); }))
        << "the replaced loader ended as cleanup ends one: its builder let go of it";
    EXPECT_EQ(app.registered("a")->config().symbol, "ETHUSDT");
    // Two creations but one service line: the second create finds the service already there.
    EXPECT_EQ(log.count("🔧 Initialized universal WebRequest service for chart data loading"), 1u);
    EXPECT_EQ(log.count("🦀 ChartDataLazyLoader: Created instance a"), 2u);
    EXPECT_EQ(log.count("Connection detected"), 0u) << "not connected: no restore";
    EXPECT_NE(app.state->services->session->webrequest(), nullptr);

    EXPECT_TRUE(app.loader("cleanup", "a").value.is_null());
    EXPECT_EQ(app.registered("a"), nullptr);
    // The first cleanup removed the entry, so a repeated one is an error and not a silent success.
    // A caller that may clean up twice has to expect that.
    auto again = app.loader("cleanup", "a");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, "Loader instance not found");
}

// ---- merging ------------------------------------------------------------------

Candle bar(std::int64_t t, double close = 1) { return {t, 1, 2, 0.5, close, 10}; }

// Drives a loader directly, with no registry, commands or instance id. The clock, cache,
// connection flag and sink are shared pointers that a test may replace between cases; a loader
// keeps those that were in place when make() ran.
class LoaderAlone : public ::testing::Test {
protected:
    // Replace `cache`, `sink` or `clock` before calling this, not after: the pointers are handed
    // over here. Storage is off by default, so only a test that asks for it works with cache
    // files.
    std::shared_ptr<data::ChartDataLazyLoader> make(const std::string& interval = "1m", bool storage = false) {
        data::ChartLoaderServices services;
        services.clock = clock;
        services.candle_cache = cache;
        services.connection_status = connected;
        services.storage_provider = std::make_shared<Locked<std::string>>("binance");
        services.file_locks = std::make_shared<storage::FileLocks>();
        auto loader = data::ChartDataLazyLoader::create(
            data::LazyLoadConfig{"SYM", interval, 300, 100, 0.5, 5000, storage}, std::move(services));
        // Without this the events would not reach the recording sink that the tests read.
        loader->set_app_handle(sink);
        return loader;
    }

    TempHome home;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(kStart);
    std::shared_ptr<runtime::GlobalCandleCache> cache = std::make_shared<runtime::GlobalCandleCache>();
    std::shared_ptr<Locked<bool>> connected = std::make_shared<Locked<bool>>(true);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // A tick stamped by the loader's clock.
    std::uint64_t now() const { return static_cast<std::uint64_t>(clock->utc_millis()); }
};

// A case first merges `held` as a recent batch, then `incoming` as the type under test, and
// compares the candles, the bounds, the shared cache and the announced event with one expected
// series.
TEST_F(LoaderAlone, MergesKeepOnePerTimestampInOrderWithTheIncomingCandleWinning) {
    struct Case {
        const char* name;
        std::vector<Candle> held;
        std::vector<Candle> incoming;
        const char* type;
        std::vector<Candle> expected;
    };
    // In the first case the batch holds time 3 twice, with closes 1 and 2, ahead of time 1. The
    // later copy wins and the result is sorted: 1, then 3 with close 2. The overlap cases show the
    // same rule against candles already held, for both types.
    const Case cases[] = {
        {"RecentIntoEmptyUnsortedWithRepeat", {}, {bar(3, 1), bar(1), bar(3, 2)}, "recent", {bar(1), bar(3, 2)}},
        {"RecentOverlap", {bar(1), bar(2)}, {bar(2, 5), bar(3)}, "recent", {bar(1), bar(2, 5), bar(3)}},
        {"HistoricalOverlap", {bar(3), bar(4)}, {bar(1), bar(3, 7)}, "historical", {bar(1), bar(3, 7), bar(4)}},
        {"HistoricalUnsorted", {bar(5)}, {bar(2), bar(1)}, "historical", {bar(1), bar(2), bar(5)}},
        {"RecentUnsortedIntoEmpty", {}, {bar(9), bar(4)}, "recent", {bar(4), bar(9)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loader = make();
        // For the cases with nothing held this merges an empty batch, which succeeds without an
        // event.
        ASSERT_TRUE(workings(loader).merge_candles(c.held, "recent"));
        const auto before = loader->total_candles_loaded();
        // The sink lives through all the cases, so the event is counted against this number and
        // not against zero.
        const auto events = sink->named("chart_data_update").size();
        ASSERT_TRUE(workings(loader).merge_candles(c.incoming, c.type));
        EXPECT_EQ(loader->get_candles(), c.expected);
        // The total counts what came in and not what was kept: the first case adds 3 although only
        // 2 candles remain.
        EXPECT_EQ(loader->total_candles_loaded(), before + c.incoming.size()) << "every candle passed in counts";
        EXPECT_EQ(loader->oldest_timestamp(), c.expected.front().timestamp);
        EXPECT_EQ(loader->newest_timestamp(), c.expected.back().timestamp);
        auto cached = cache->find("SYM_M1");
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(*cached, c.expected);
        const auto updates = sink->named("chart_data_update");
        ASSERT_EQ(updates.size(), events + 1);
        const auto& payload = updates.back().payload;
        // Compared as text, so an extra field or a number written differently shows up. Note that
        // `candles_added` is the size of the whole merged series: two held and two incoming with
        // one overlap give 3, not 1 or 2.
        EXPECT_EQ(payload.dump(), Json({{"symbol", "SYM"},
                                        {"timeframe", "1m"},
                                        {"candles", json::write(c.expected)},
                                        {"update_type", c.type},
                                        {"candles_added", c.expected.size()}})
                                      .dump());
        // The loaders of all cases write under the same key, SYM_M1, so the next one gets a cache
        // without this case's series.
        cache = std::make_shared<runtime::GlobalCandleCache>();
    }
}

TEST_F(LoaderAlone, RefusedOrEmptyBatchesChangeNothing) {
    auto loader = make();
    ASSERT_TRUE(workings(loader).merge_candles({bar(1)}, "recent"));
    // The type is matched with its case, so "Recent" is not "recent". The refusal must come before
    // anything is merged or counted.
    auto refused = workings(loader).merge_candles({bar(2)}, "Recent");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid data type");
    // An empty batch is a success, unlike an unknown type, but it adds no event: the count of one
    // below belongs to the very first merge.
    EXPECT_TRUE(workings(loader).merge_candles({}, "recent"));
    EXPECT_EQ(loader->get_candles(), std::vector<Candle>{bar(1)});
    EXPECT_EQ(loader->total_candles_loaded(), 1u);
    EXPECT_EQ(sink->named("chart_data_update").size(), 1u);
}

TEST_F(LoaderAlone, CacheKeysUseTheLadderNameAndEventsTheIntervalAsStored) {
    // 1M and 1h have another name in the cache key, MN and H1, while 3m goes into the key as it
    // stands. Code that looks a series up in the cache must convert the interval the same way.
    for (const auto& [interval, key] : {std::pair{"1M", "SYM_MN"}, {"3m", "SYM_3m"}, {"1h", "SYM_H1"}}) {
        auto loader = make(interval);
        ASSERT_TRUE(workings(loader).merge_candles({bar(1)}, "historical"));
        EXPECT_NE(cache->find(key), nullptr) << key;
        // The last event is the one of this round, because the three loaders share the sink.
        EXPECT_EQ(sink->named("chart_data_update").back().payload["timeframe"], interval);
    }
}

TEST_F(LoaderAlone, BoundsOnlyWiden) {
    struct Case {
        std::vector<Candle> held;
        std::vector<Candle> batch;
        std::int64_t oldest, newest;
    };
    // The batches are out of order on purpose. With 7, 3, 9 the bounds must be 3 and 9, so taking
    // the first and last candle would be wrong. An empty loader reports 0 for both bounds, and
    // that 0 must not win as the minimum.
    const Case cases[] = {
        {{}, {bar(7), bar(3), bar(9)}, 3, 9},
        {{bar(5), bar(8)}, {bar(6), bar(7)}, 5, 8},
        {{bar(5), bar(8)}, {bar(10), bar(2)}, 2, 10},
        {{bar(5), bar(8)}, {}, 5, 8},
    };
    for (const auto& c : cases) {
        auto loader = make();
        ASSERT_TRUE(workings(loader).merge_candles(c.held, "recent"));
        // Called without merging the batch, so the candles held stay as they were and only the
        // bounds can move.
        workings(loader).update_timestamp_bounds(c.batch);
        EXPECT_EQ(loader->oldest_timestamp(), c.oldest);
        EXPECT_EQ(loader->newest_timestamp(), c.newest);
    }
}

// ---- the scripted front end: initial load and pages ---------------------------

class ChartPaging : public ::testing::Test {
protected:
    // Made while disconnected and then connected behind its back, so that no
    // restore task runs beside the test's own requests.
    ChartPaging() {
        // Creation comes before set_connected: a loader created while the flag is up would have a
        // restore task, whose requests would upset the request numbers the tests wait for.
        app.create("chart", ChartApp::config("BTCUSDT", "1m", 300));
        app.set_connected(true);
        app.ok("add_callback", "chart", {{"callbackId", "cb1"}, {"callbackType", "chart"}});
    }

    ChartApp app{false};
    // The 1000 minutes before 10:00:00, that bar itself excluded, with about one in twenty
    // missing. That covers the initial 300 bars and three pages of 100 with room to spare.
    std::vector<Candle> series = random_walk(kStart - 1000 * kMinute - 30'000, kStart - 30'000);
};

TEST_F(ChartPaging, InitialLoadAndThreePagesLeaveTheCacheFileEqualToTheFixtureSlice) {
    EXPECT_EQ(app.ok("initialize", "chart"), true);
    EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), true);
    auto initial = app.wait_request(1);
    EXPECT_EQ(initial.symbol, "BTCUSDT");
    // The clock stands at 10:00:30, so the range starts at 05:00:30 and the first bar inside it is
    // 05:01. At most 299 bars can therefore come back for a limit of 300.
    EXPECT_EQ(initial.start, kStart - 300 * kMinute);
    EXPECT_EQ(initial.end, kStart);
    EXPECT_EQ(initial.limit, 300);
    EXPECT_EQ(app.ok("is_loading", "chart"), true);
    // The answer arrives with one candle repeated and two swapped, so the comparison with the
    // fixture at the end also checks that the merge sorts and drops repeats.
    app.answer("chart", initial, series);
    EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), false);
    EXPECT_EQ(app.ok("is_loading", "chart"), false);

    for (std::size_t page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        app.clock->advance(600ms);  // past the debounce of older pages
        // Read before the request goes out, because the answer moves it and the expected range is
        // counted from the old value.
        const auto oldest = app.ok("get_oldest_timestamp", "chart").get<std::int64_t>();
        EXPECT_EQ(app.ok("request_more_data", "chart",
                         {{"request", {{"request_type", "historical"}, {"count", 100}, {"priority", "high"}}}}),
                  true);
        auto request = app.wait_request(2 + page);
        // Both ends are inclusive, so the bar already held at `oldest` may be delivered again; the
        // merge must keep one copy. The range spans 101 minute marks for a limit of 100, so with
        // no minute missing the limit would stop just before `oldest` and the two parts would
        // still join.
        EXPECT_EQ(request.start, oldest - 100 * kMinute);
        EXPECT_EQ(request.end, oldest);
        EXPECT_EQ(request.limit, 100);
        app.answer("chart", request, series);
        const auto callback = app.sink.named("lazy_load_callback").back().payload;
        EXPECT_EQ(callback["data_type"], "historical");
        EXPECT_EQ(callback["success"], true);
        EXPECT_EQ(app.ok("has_pending_backward_request", "chart"), false);
    }

    // The expected series is the whole fixture from the oldest loaded bar on, so a candle lost at
    // the seam between two pages would show.
    const auto oldest = app.ok("get_oldest_timestamp", "chart").get<std::int64_t>();
    std::vector<Candle> expected;
    for (const auto& c : series)
        if (c.timestamp >= oldest) expected.push_back(c);
    // Guards against a trivial pass: the four loads reach back about 600 minutes, and with one in
    // twenty missing that is about 570 candles.
    ASSERT_GT(expected.size(), 550u);
    EXPECT_EQ(app.candles("chart"), expected);
    // The file must hold the same series as the chart, so each page has to be merged into it and
    // must not replace it.
    auto file = storage::read_candle_file_sync("binance", "BTCUSDT", "1m");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, expected);
    auto cached = app.cache->find("BTCUSDT_M1");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*cached, expected);
    EXPECT_EQ(app.ok("get_newest_timestamp", "chart"), expected.back().timestamp);
    // One initial load and three pages make four fetches: eight updates here and four callbacks
    // below.
    EXPECT_EQ(app.sink.named("chart_data_update").size(), 8u) << "two per completed fetch";
    EXPECT_EQ(app.sink.named("lazy_load_callback").size(), 4u);
}

TEST_F(ChartPaging, APageAbsorbedByTheDebounceAnswersTrueSendsNothingAndLeavesNoLoadingFlag) {
    app.ok("initialize", "chart");
    app.answer("chart", app.wait_request(1), series);
    app.clock->advance(600ms);
    const Json page = {{"request", {{"request_type", "historical"}, {"count", 50}, {"priority", "p"}}}};
    EXPECT_EQ(app.ok("request_more_data", "chart", page), true);
    // Waits until this page has really gone out before time moves, so that the count of two below
    // can only mean that the next call sent nothing.
    app.wait_request(2);
    app.clock->advance(100ms);
    EXPECT_EQ(app.ok("request_more_data", "chart", page), true);
    EXPECT_EQ(app.requests().size(), 2u) << "absorbed";
    EXPECT_EQ(app.ok("is_loading", "chart"), false);
    EXPECT_EQ(app.ok("has_pending_backward_request", "chart"), false);
    // Now 600 ms have passed since the page that was sent and 500 ms since the absorbed one, and a
    // further page goes out.
    app.clock->advance(500ms);
    EXPECT_EQ(app.ok("request_more_data", "chart", page), true);
    EXPECT_EQ(app.requests().size(), 3u);
}

TEST_F(ChartPaging, RequestsQueuedWhileLoadingAreAllProcessed) {
    app.ok("initialize", "chart");
    // This request stays unanswered for now, which keeps the loading flag up and makes the calls
    // below queue instead of send.
    auto initial = app.wait_request(1);
    const Json recent = {{"request", {{"request_type", "recent"}, {"count", 50}, {"priority", "n"}}}};
    const Json older = {{"request", {{"request_type", "historical"}, {"count", 100}, {"priority", "n"}}}};
    EXPECT_EQ(app.ok("request_more_data", "chart", recent), true);
    EXPECT_EQ(app.ok("request_more_data", "chart", recent), true) << "a second of one type is dropped";
    EXPECT_EQ(app.ok("request_more_data", "chart", older), true);
    EXPECT_EQ(app.ok("has_queued_requests", "chart"), true);
    EXPECT_EQ(app.requests().size(), 1u);

    // The plain slice, without the repeat and the swap that answer() adds, so that its front and
    // back are the oldest and the newest candle the expectations below count from.
    auto delivered = slice(series, initial.start, initial.end, initial.limit);
    app.clock->advance(600ms);  // the older page is not absorbed by the debounce
    ASSERT_TRUE(app.loader("on_data_received", "chart",
                           {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"candles", json::write(delivered)}})
                    .ok);
    // The newest queued first, then the one before it.
    auto page = app.wait_request(2);
    // The older page was queued last and leaves first. It ends at the oldest bar just delivered,
    // so the batch must be merged before the queue is worked off.
    EXPECT_EQ(page.end, delivered.front().timestamp);
    auto catch_up = app.wait_request(3);
    // A recent request goes back two bars before the newest one held, so that bars which may have
    // changed since are fetched again.
    EXPECT_EQ(catch_up.start, delivered.back().timestamp - 2 * kMinute);
    EXPECT_EQ(catch_up.end, kStart + 600);
    // Whole bars since the newest one, plus 3. If the newest bar is 09:59:00, 90.6 seconds have
    // passed, which is one whole bar and a limit of 4.
    EXPECT_EQ(catch_up.limit, (kStart + 600 - delivered.back().timestamp) / kMinute + 3);
    EXPECT_TRUE(eventually([&] { return app.ok("has_queued_requests", "chart") == false; }));
    EXPECT_EQ(app.requests().size(), 3u);
}

TEST_F(ChartPaging, AnUnknownRequestTypeIsRefused) {
    LogCapture log;
    // "initial" is not a type the page may ask for, although the loader does make initial loads:
    // those start by themselves or replace a request on an empty series.
    auto outcome = app.loader("request_more_data", "chart",
                              {{"request", {{"request_type", "initial"}, {"count", 1}, {"priority", "n"}}}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, "Invalid request type");
    EXPECT_TRUE(log.contains("❌ [RUST REQUEST] Invalid request type: initial"));
    // A flag left up by the refusal would make later requests queue behind a load that does not
    // exist.
    EXPECT_EQ(app.ok("is_loading", "chart"), false);
}

TEST_F(ChartPaging, ASwitchStartsAnEmptySeriesWhoseInitialLoadIsItsOwn) {
    app.ok("initialize", "chart");
    app.answer("chart", app.wait_request(1), series);
    ASSERT_FALSE(app.candles("chart").empty());

    // Naming the series already in force must not clear it, or a page repeating its choice would
    // lose its candles.
    app.ok("update_symbol_interval", "chart", {{"symbol", "BTCUSDT"}, {"interval", "1m"}});
    EXPECT_FALSE(app.candles("chart").empty()) << "the same series is no switch";

    app.ok("update_symbol_interval", "chart", {{"symbol", "ETHUSDT"}, {"interval", "5m"}});
    EXPECT_TRUE(app.candles("chart").empty());
    EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), true);
    EXPECT_EQ(app.ok("get_oldest_timestamp", "chart"), 0);
    EXPECT_EQ(app.ok("get_newest_timestamp", "chart"), 0);
    EXPECT_EQ(app.ok("is_for_symbol_interval", "chart", {{"symbol", "ETHUSDT"}, {"interval", "5m"}}), true);
    // The config keeps the symbol given at creation. The series in force is held apart from it, so
    // code that needs the current symbol must not read it from the config.
    EXPECT_EQ(app.registered("chart")->config().symbol, "BTCUSDT");

    app.clock->advance(600ms);
    // Ten recent bars were asked for, but an empty series has no newest bar to count from, so the
    // request turns into the initial load of 300 bars. At five minutes each that is 25 hours back
    // from a clock that has moved 600 ms.
    EXPECT_EQ(app.ok("request_more_data", "chart",
                     {{"request", {{"request_type", "recent"}, {"count", 10}, {"priority", "n"}}}}),
              true);
    auto initial = app.wait_request(2);
    EXPECT_EQ(initial.symbol, "ETHUSDT");
    EXPECT_EQ(initial.interval, "5m");
    EXPECT_EQ(initial.start, kStart + 600 - 300 * 5 * kMinute);
    EXPECT_EQ(initial.limit, 300);
}

// A switch while the old series' initial load is out: the new series is not
// kept waiting for an answer that may never come.
TEST_F(ChartPaging, ASwitchDuringAnOutstandingLoadSendsTheNewSeriesInitialLoad) {
    app.ok("initialize", "chart");
    auto old_request = app.wait_request(1);
    // The initial load is still out, so this page is queued. It belongs to the old series and must
    // not survive the switch below.
    EXPECT_EQ(app.ok("request_more_data", "chart",
                     {{"request", {{"request_type", "historical"}, {"count", 100}, {"priority", "n"}}}}),
              true);
    ASSERT_EQ(app.ok("has_queued_requests", "chart"), true);

    app.ok("update_symbol_interval", "chart", {{"symbol", "BTCUSDT"}, {"interval", "5m"}});
    // The switch itself lowers the flag. The old load's answer cannot be relied on to do it, since
    // it may be late or not come at all.
    EXPECT_EQ(app.ok("is_loading", "chart"), false);
    EXPECT_EQ(app.ok("has_queued_requests", "chart"), false) << "the old series' queue is not the new one's";
    EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), true);
    EXPECT_EQ(app.ok("request_more_data", "chart",
                     {{"request", {{"request_type", "recent"}, {"count", 50}, {"priority", "n"}}}}),
              true);
    auto initial = app.wait_request(2);
    EXPECT_EQ(initial.interval, "5m");
    EXPECT_EQ(initial.start, kStart - 300 * 5 * kMinute);
    EXPECT_EQ(initial.limit, 300);

    // The old answer, late, is not merged; the new one is.
    app.answer("chart", old_request, series);
    EXPECT_TRUE(app.candles("chart").empty());
    std::vector<Candle> bars;
    // A market that traded through the whole range: nothing is asked before it.
    for (std::int64_t t = kStart - 30'000 - 300 * 5 * kMinute; t < kStart - 30'000; t += 5 * kMinute)
        bars.push_back({t, 1, 2, 0.5, 1.5, 3});
    app.answer("chart", initial, bars);
    // The loop made 300 bars, but the requested range starts 30 seconds after the first one, so
    // 299 are delivered. The comparison also confirms that none of the old answer's one-minute
    // bars slipped in.
    EXPECT_EQ(app.candles("chart"), slice(bars, initial.start, initial.end, initial.limit));
    EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), false);
    EXPECT_EQ(app.requests().size(), 2u) << "the old queue sent nothing";
}

// Every way an outstanding initial load ends sends the request queued
// meanwhile.
TEST_F(ChartPaging, ARequestQueuedDuringTheInitialLoadIsSentWhenTheLoadEnds) {
    // Static, so the lambdas below can use it without capturing it.
    static const Json recent = {{"request_type", "recent"}, {"count", 50}, {"priority", "n"}};
    // A case either ends the load through `end`, with the test queuing the request itself, or
    // installs a listener that both queues the request and turns the load away.
    struct Case {
        const char* name;
        std::function<void(ChartApp&, const RecordedRequest&, const std::vector<Candle>&)> end;
        // The page's listener of the chart; none: the application's own.
        std::function<void(ChartApp&)> listen = {};
    };
    const Case cases[] = {
        {"FetchCompleted",
         [](ChartApp& a, const RecordedRequest& r, const std::vector<Candle>& s) { a.answer("chart", r, s); }},
        {"FetchFailed",
         [](ChartApp& a, const RecordedRequest&, const std::vector<Candle>&) {
             // A failed fetch carries no candles at all, and it must still lower the flag and work
             // off the queue.
             a.ok("on_fetch_complete", "chart", {{"success", false}, {"symbol", "BTCUSDT"}, {"interval", "1m"}});
         }},
        {"NetworkData",
         [](ChartApp& a, const RecordedRequest& r, const std::vector<Candle>& s) {
             // Network data comes as rows of a time and five numbers written as strings, and the
             // whole list is itself sent as text. The strings carry six decimals, which is no
             // matter here because only the next request is looked at.
             Json klines = Json::array();
             for (const auto& c : slice(s, r.start, r.end, r.limit))
                 klines.push_back(Json::array({c.timestamp, std::to_string(c.open), std::to_string(c.high),
                                               std::to_string(c.low), std::to_string(c.close),
                                               std::to_string(c.volume)}));
             a.ok("on_network_data_received", "chart",
                  {{"eventData", {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"data", klines.dump()}}}});
         }},
        {"AnswerOfAnotherSeries",
         [](ChartApp& a, const RecordedRequest& r, const std::vector<Candle>& s) {
             // An answer for another symbol is not merged, yet it ends the wait; otherwise the
             // queued request would be stuck behind it.
             auto other = r;
             other.symbol = "ETHUSDT";
             a.answer("chart", other, s);
         }},
        // Unanswered, the load is ended by the restore's retry three seconds on.
        {"TheRestoreRetries",
         [](ChartApp& a, const RecordedRequest&, const std::vector<Candle>&) {
             a.ok("on_connection_status_change", "chart", {{"connected", true}});
             // Wait for the task to be asleep before moving the clock. A deadline is counted from
             // the moment the sleep begins, so time moved earlier would not count towards it and
             // the task would sleep on.
             a.wait_sleepers();
             a.clock->advance(1s);
             a.wait_sleepers();
             a.clock->advance(3s);
         }},
        // The page, going away, queues a request while the background
        // initial load is being handed over and then does not take it: that
        // load ends there, as failed.
        {"TheBackgroundLoadIsNotTaken", [](ChartApp&, const RecordedRequest&, const std::vector<Candle>&) {},
         [](ChartApp& a) {
             a.listen_per_chart("chart", [&a, refused = false](std::string_view event, const Json&) mutable {
                 // Only the first data request is turned away. The exchange sets the flag before
                 // the call below runs, so the queued request, which comes through this same
                 // listener later, is accepted; other events pass without touching the flag.
                 if (event != "historical_data_request" || std::exchange(refused, true)) return false;
                 // This runs inside the hand-over of the initial load, while the loading flag is
                 // up, so the request is queued and not sent.
                 EXPECT_EQ(a.ok("request_more_data", "chart", {{"request", recent}}), true);
                 return true;
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChartApp fresh(false);
        LogCapture log;
        // Storage is off, so the cases turn on requests alone and not on candles saved to or read
        // from a file.
        fresh.create("chart", ChartApp::config("BTCUSDT", "1m", 300, false));
        // The listener has to be in place before initialize, because the background load that it
        // refuses starts from there.
        if (c.listen) c.listen(fresh);
        fresh.set_connected(true);
        fresh.ok("initialize", "chart");
        auto initial = fresh.wait_request(1);
        if (!c.listen) {
            EXPECT_EQ(fresh.ok("request_more_data", "chart", {{"request", recent}}), true);
            ASSERT_EQ(fresh.requests().size(), 1u) << "queued behind the initial load";
        }
        c.end(fresh, initial, series);
        auto next = fresh.wait_request(2);
        if (c.listen) {
            EXPECT_TRUE(log.contains("[BACKGROUND INITIAL LOAD] Failed or returned false, resetting is_loading flag"));
        }
        // After a load that brought no candles the queued recent request may go out as an initial
        // load, so its range is not compared.
        EXPECT_EQ(next.interval, "1m");
        EXPECT_TRUE(eventually([&] { return fresh.ok("has_queued_requests", "chart") == false; }));
    }
}

// Two charts of one series share its cache file: the second chart's older
// page is read from the file, which holds it with no gap up to its oldest
// candle.
TEST_F(ChartPaging, AnOlderPageFromTheCacheFileJoinsTheLoadedCandlesWithoutAGap) {
    // A market with a bar every minute: the file's page joins with no gap.
    series.clear();
    // No minute is missing here, unlike in the random fixture, so the expected page can be counted
    // off by position in the file.
    for (std::int64_t t = kStart - 1000 * kMinute - 30'000; t < kStart - 30'000; t += kMinute)
        series.push_back({t, 100, 101, 99, 100.5, static_cast<double>(t / kMinute % 7)});
    // The loader "other" must be created while the flag is down, for the same reason as in the
    // fixture's constructor.
    app.set_connected(false);  // no restore task beside the test's requests
    app.create("other", ChartApp::config("BTCUSDT", "1m", 300));
    app.set_connected(true);
    app.ok("initialize", "chart");
    // Both charts ask for their initial data before any answer arrives, so neither can find a
    // cache file yet. This chart's answer is held back while the other one fills the file.
    auto chart_initial = app.wait_request(1);
    app.ok("initialize", "other");
    auto other_initial = app.wait_request(2);
    app.answer("other", other_initial, series);
    for (std::size_t page = 0; page < 3; ++page) {
        app.clock->advance(600ms);
        app.ok("request_more_data", "other",
               {{"request", {{"request_type", "historical"}, {"count", 100}, {"priority", "n"}}}});
        app.answer("other", app.wait_request(3 + page), series);
    }
    auto file = storage::read_candle_file_sync("binance", "BTCUSDT", "1m");
    ASSERT_TRUE(file) << file.error();
    // The other chart now holds 299 initial bars and three pages of 100, so 599 bars in the file
    // if nothing was lost.
    ASSERT_GT(file->size(), 450u);

    app.answer("chart", chart_initial, series);
    const auto oldest = app.ok("get_oldest_timestamp", "chart").get<std::int64_t>();
    // Finds where the chart's oldest bar sits in the file. The bars before that place are the ones
    // a page from the file can supply.
    const auto first_loaded = std::find_if(file->begin(), file->end(), [&](const Candle& c) {
        return c.timestamp == oldest;
    });
    ASSERT_NE(first_loaded, file->end());
    ASSERT_GT(first_loaded - file->begin(), 150) << "the file holds more than three pages before the chart";

    app.clock->advance(600ms);
    EXPECT_EQ(app.ok("request_more_data", "chart",
                     {{"request", {{"request_type", "historical"}, {"count", 50}, {"priority", "n"}}}}),
              true);
    // Two initial loads and the other chart's three pages make five, so this page added no
    // request.
    EXPECT_EQ(app.requests().size(), 5u) << "the page came from the file";
    // Exactly the 50 bars directly before the chart's oldest one. A page taken from the start of
    // the file would leave a gap of some 250 bars.
    const std::vector<Candle> expected(first_loaded - 50, file->end());
    EXPECT_EQ(app.candles("chart"), expected);
    EXPECT_EQ(app.ok("has_pending_backward_request", "chart"), false);
}

TEST_F(ChartPaging, InitialisationAfterASwitchAnnouncesTheCurrentSeries) {
    app.ok("initialize", "chart");
    app.wait_request(1);
    app.ok("update_symbol_interval", "chart", {{"symbol", "ETHUSDT"}, {"interval", "5m"}});
    // A second initialize on the same loader is allowed and announces again; the series named must
    // be the one in force, not the one from the config.
    app.ok("initialize", "chart");
    const auto listeners = app.sink.named("rust_setup_network_listeners");
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[1].payload.dump(),
              R"({"symbol":"ETHUSDT","interval":"5m","action":"setup_network_listeners"})");
    // The data it then asks for is taken.
    auto initial = app.wait_request(2);
    EXPECT_EQ(initial.symbol, "ETHUSDT");
    EXPECT_EQ(initial.interval, "5m");
    // The request ends at 10:00:30; less 30 seconds and five minutes that is 09:55, a bar's open.
    // A time that is not on a five-minute bar would be refused. With fewer than four candles the
    // answer is sent without a repeat or a swap.
    app.answer("chart", initial, {{initial.end - 30'000 - 5 * kMinute, 1, 2, 0.5, 1.5, 1}});  // on a 5m bar
    EXPECT_EQ(app.candles("chart").size(), 1u);
}

// A month's bars by the billion leave the 64-bit range of milliseconds.
TEST_F(ChartPaging, ARangeBeyondTheMillisecondRangeIsRefused) {
    // The count fits in 32 bits, so the config is accepted. But 4,000,000,000 months of
    // 2,592,000,000 ms are about 1.04e19 ms, above the 64-bit limit of about 9.22e18, so the range
    // has to be checked before it is computed.
    ChartApp month(false);
    month.create("m", ChartApp::config("BTCUSDT", "1M", 4'000'000'000u, false));
    month.set_connected(true);
    // Only the event handle is set and initialize is left out, so no background load is started
    // and the refusals below are the only attempts to send.
    month.ok("set_app_handle", "m");
    auto initial = month.loader("request_more_data", "m",
                                {{"request", {{"request_type", "recent"}, {"count", 1}, {"priority", "n"}}}});
    ASSERT_FALSE(initial.ok);
    EXPECT_EQ(initial.value, "Request range out of bounds: 4000000000 bars of 1M");

    month.ok("on_fetch_complete", "m",
             {{"success", true}, {"symbol", "BTCUSDT"}, {"interval", "1M"},
              {"candles", json::write(std::vector<Candle>{{1'698'796'800'000, 1, 2, 0.5, 1.5, 1}})}});  // 1 November
    // The page is asked of a chart that holds the bar, whose range is then
    // computed. The bar shows in the candles a moment before it bounds the
    // series: a page asked in between has nothing to page from.
    ASSERT_TRUE(eventually([&] {
        return month.candles("m").size() == 1 && month.ok("get_oldest_timestamp", "m") == 1'698'796'800'000;
    }));
    auto page = month.loader("request_more_data", "m",
                             {{"request", {{"request_type", "historical"}, {"count", 4'000'000'000u},
                                           {"priority", "n"}}}});
    ASSERT_FALSE(page.ok);
    EXPECT_EQ(page.value, "Request range out of bounds: 4000000000 bars of 1M");
    EXPECT_TRUE(month.requests().empty());
    // Both refusals come back with the flags down, so a later request with a sensible count would
    // not be held up.
    EXPECT_EQ(month.ok("is_loading", "m"), false);
    EXPECT_EQ(month.ok("has_pending_backward_request", "m"), false);
}

// Candles whose time is no bar of the series, or lies beyond now plus one
// bar, are refused where they arrive with one line naming the count; what
// follows (the recent request, the live bar) is as if they never came.
TEST_F(ChartPaging, CandleTimesOffTheSeriesOrAheadOfNowAreRefusedWhereTheyArrive) {
    constexpr std::int64_t kBar = kStart - 30'000;
    constexpr std::int64_t kDay = 86'400'000;
    struct Case {
        const char* name;
        std::int64_t time;
        bool kept;
    };
    // The clock stands at 10:00:30, so the limit is 10:01:30: the bar of 10:01 is kept and one a
    // day ahead is not. The extreme values make sure that the check itself does not overflow. A
    // bar a day old lies before the requested range but is still a bar of the series, so it stays.
    const Case cases[] = {
        {"OneDayAhead", kBar + kDay, false},
        {"LargestInt64", std::numeric_limits<std::int64_t>::max(), false},
        {"SmallestInt64", std::numeric_limits<std::int64_t>::min(), false},
        {"NotOnABar", kBar - 30'000, false},
        {"OneDayOld", kBar - kDay, true},
        {"TheNextBar", kBar + kMinute, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ChartApp fresh(false);
        fresh.create("chart", ChartApp::config("BTCUSDT", "1m", 300, false));
        fresh.set_connected(true);
        fresh.ok("initialize", "chart");
        auto initial = fresh.wait_request(1);
        auto delivered = slice(series, initial.start, initial.end, initial.limit);
        // Copied before the extra candle is added, as the series that must come through unharmed.
        const auto fixture = delivered;
        delivered.push_back({c.time, 1, 2, 0.5, 1.5, 3});
        fresh.ok("on_fetch_complete", "chart",
                 {{"success", true}, {"symbol", "BTCUSDT"}, {"interval", "1m"}, {"candles", json::write(delivered)}});
        auto held = fresh.candles("chart");
        // Taking the extra candle out lets one comparison serve both outcomes; the size below then
        // tells whether it was kept.
        std::erase_if(held, [&](const Candle& k) { return k.timestamp == c.time; });
        EXPECT_EQ(held, fixture);
        EXPECT_EQ(fresh.candles("chart").size(), fixture.size() + (c.kept ? 1 : 0));
        EXPECT_EQ(log.count("Refused 1 candles of 1m whose time is not on a bar or lies beyond now plus one bar"),
                  c.kept ? 0u : 1u);
        // The rest is about refused candles only. A kept next bar would be the newest one, and the
        // expected start below would not hold.
        if (c.kept) continue;
        // The recent request asks from the chart's own newest bar up to now.
        fresh.ok("request_more_data", "chart", {{"request", {{"request_type", "recent"}, {"count", 50}, {"priority", "n"}}}});
        auto recent = fresh.wait_request(2);
        EXPECT_EQ(recent.start, fixture.back().timestamp - 2 * kMinute);
        EXPECT_EQ(recent.end, kStart);
        // Had the bar a day ahead been taken as the newest, the request would start after it ends.
        EXPECT_LE(recent.start, recent.end);
    }
}

TEST_F(LoaderAlone, RecentRequestsAskFromTwoBarsBeforeTheNewestUpToAThousand) {
    constexpr std::int64_t kBar = kStart - 30'000;
    struct Case {
        const char* name;
        std::int64_t newest;
        std::uint32_t count;
        bool sent;
        std::int64_t limit;
    };
    // The limit is the number of whole bars since the newest, plus 3, and at most 1000: 30 seconds
    // give 0 + 3, ten and a half minutes 10 + 3, and 2000 bars are cut to 1000. The count asked
    // for does not set the limit, but within one bar it decides whether anything is sent: 50
    // sends, 500 does not.
    const Case cases[] = {
        {"BigWithinOneBar", kBar, 500, false, 0},
        {"SmallWithinOneBar", kBar, 50, true, 3},
        {"TenBarsBack", kBar - 10 * kMinute, 500, true, 13},
        {"FarBack", kBar - 2000 * kMinute, 50, true, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink = std::make_shared<RecordingSink>();
        auto loader = make();
        // A shared int is enough as the service here: the request leaves as an event through the
        // sink, which is where the test reads it.
        loader->set_webrequest_service(std::make_shared<int>(0));
        // One held bar makes this a catch-up from that bar. On an empty loader the request would
        // become an initial load.
        ASSERT_TRUE(workings(loader).merge_candles({bar(c.newest)}, "recent"));
        auto answer = async::block_on(async::runtime(), loader->request_more_data({"recent", c.count, "n"}));
        ASSERT_TRUE(answer);
        // Nothing to fetch is a success that answers false, not an error.
        EXPECT_EQ(*answer, c.sent);
        const auto sent = sink->named("historical_data_request");
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            // The start stays two bars before the newest even when the limit is cut to 1000. This
            // loader has no instance id, and the payload names none.
            EXPECT_EQ(sent[0].payload.dump(), Json({{"symbol", "SYM"},
                                                    {"interval", "1m"},
                                                    {"startTime", c.newest - 2 * kMinute},
                                                    {"endTime", kStart},
                                                    {"limit", c.limit}})
                                                  .dump());
        }
        // A recent request does not leave the loading flag up while its answer is out, unlike the
        // initial load.
        EXPECT_FALSE(loader->is_loading());
    }
}

// The market manager's lookup: by the symbol in force, byte for byte, in the
// order of the instance ids, reading the registry at each call.
TEST(ChartLoaderRegistry, ThePriceLookupFindsTheLoadersOfTheSymbolInForceAndHoldsNoRegistry) {
    ChartApp app(false);
    // Created in the order c, b, a, so that the lookup's result shows the order of the ids and not
    // that of creation.
    app.create("c", ChartApp::config("EURUSD", "1m"));
    app.create("b", ChartApp::config("GBPUSD", "1m"));
    app.create("a", ChartApp::config("EURUSD", "1m"));
    app.ok("update_symbol_interval", "c", {{"symbol", "GBPUSD"}, {"interval", "5m"}});
    // Made once and used for all the checks below, across another switch and a cleanup, so it
    // cannot be working from a list taken at the start.
    const auto lookup = data::chart_loader_lookup(app.state->services->chart_loaders);
    using Sinks = data::ChartLoaderList;
    EXPECT_EQ(lookup("EURUSD"), (Sinks{app.registered("a")})) << "a switched chart takes its new symbol's prices";
    // Chart c was created for EURUSD and is found under GBPUSD after its switch, behind b.
    EXPECT_EQ(lookup("GBPUSD"), (Sinks{app.registered("b"), app.registered("c")}));
    EXPECT_TRUE(lookup("eurusd").empty());
    app.ok("update_symbol_interval", "c", {{"symbol", "EURUSD"}, {"interval", "5m"}});
    app.ok("cleanup", "a");
    EXPECT_EQ(lookup("EURUSD"), (Sinks{app.registered("c")}));

    auto registry = std::make_shared<data::ChartLoaderRegistry>();
    (void)registry->insert("x", app.registered("b"));
    // Loader b is still held by the application's own registry, so the empty result after the
    // reset is due to the registry being gone and not the loader.
    const auto held = data::chart_loader_lookup(registry);
    EXPECT_EQ(held("GBPUSD").size(), 1u);
    registry.reset();
    EXPECT_TRUE(held("GBPUSD").empty()) << "the lookup does not keep the registry alive";
    EXPECT_FALSE(data::chart_loader_lookup(nullptr)) << "no registry: no lookup";
}

TEST(ChartLoaderRegistry, CleanupEndsTheCandleBuilder) {
    ChartApp app(false);
    app.create("c", ChartApp::config("BTCUSDT", "1m"));
    app.ok("initialize", "c");
    // The test keeps its own reference across the cleanup, so that it can count the remaining
    // owners and send a price to a loader already ended.
    auto loader = app.registered("c");
    app.ok("initialize", "c");
    EXPECT_EQ(app.sink.named("rust_setup_network_listeners").size(), 2u);
    app.ok("cleanup", "c");
    // A count of one is the test's own pointer. Initialize ran twice, so this also shows that a
    // second run left no builder behind.
    EXPECT_TRUE(eventually([&] { return loader.use_count() == 1; })) << "the builder let go of the loader";
    // A late price for the right symbol must not open a bar in a loader that has been cleaned up.
    async::block_on(async::runtime(), loader->send_price_tick("BTCUSDT", 1.0, kStart));
    EXPECT_TRUE(loader->get_candles().empty());
}

// Candles read or checked for one series and merged after a switch (or a
// cleanup) stay out: the chart in force never shows another series' bars.
TEST_F(LoaderAlone, CandlesOfASeriesNoLongerInForceAreNotMerged) {
    // The ten minutes from 09:50 to 09:59, less the missing ones: closed bars with valid times, so
    // only the change of series can keep them out.
    const auto bars = random_walk(kStart - 30'000 - 10 * kMinute, kStart - 30'000);
    struct Case {
        const char* name;
        void (*end_series)(const std::shared_ptr<data::ChartDataLazyLoader>&);
    };
    const Case cases[] = {
        {"switch", [](const auto& l) { l->update_symbol_interval("OTHER", "1m"); }},
        {"cleanup", [](const auto& l) { workings(l).cleanup(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loader = make();
        c.end_series(loader);
        // Counted after the switch or cleanup, so that an event of its own would not be taken for
        // one of the merge.
        const auto events = sink->named("chart_data_update").size();
        // False tells the caller that the batch was not taken.
        EXPECT_EQ(workings(loader).merge_candles_of("SYM", "1m", bars, "recent"), false);
        EXPECT_TRUE(loader->get_candles().empty());
        EXPECT_EQ(loader->oldest_timestamp(), 0);
        EXPECT_EQ(sink->named("chart_data_update").size(), events) << "nothing announced";
    }
    // The same batch on an untouched loader, to show that the refusals above were not caused by
    // the candles.
    auto loader = make();
    EXPECT_EQ(workings(loader).merge_candles_of("SYM", "1m", bars, "recent"), true);
    EXPECT_EQ(loader->get_candles(), bars) << "the series in force takes them";
}

// A batch merged just before a switch is saved after it: it goes to its own
// series' file, its forming bar judged by its own interval.
TEST_F(LoaderAlone, ABatchSavedAfterASwitchGoesToTheFileOfItsOwnSeries) {
    auto loader = make("1m", true);
    const auto closed = random_walk(kStart - 30'000 - 10 * kMinute, kStart - 30'000);
    auto batch = closed;
    batch.push_back({kStart - 30'000, 1, 2, 0.5, 1.5, 10});  // still forming
    // The switch comes between the batch and its saving. Judged by the weekly interval, these
    // minutes would belong to a period that is not over yet, and none would count as closed.
    loader->update_symbol_interval("OTHER", "1w");
    async::block_on(async::runtime(), workings(loader).store_batch("SYM", "1m", batch, "recent", false));
    auto file = storage::read_candle_file_sync("binance", "SYM", "1m");
    ASSERT_TRUE(file) << file.error();
    // The 10:00 bar is left out because its minute is still running; saved now, it would put
    // half-finished values in the file.
    EXPECT_EQ(*file, closed);
    const auto other = storage::candle_cache_path("binance", "OTHER", "1w");
    ASSERT_TRUE(other);
    EXPECT_FALSE(std::filesystem::exists(*other)) << "the series in force took none of them";
}

// A symbol is one part of one file name in the History folder.
TEST(ChartStorage, ASymbolHoldingAPathNamesNoFile) {
    // The first name climbs out of the folder, the other two name a folder below it with either
    // kind of separator.
    for (const char* symbol : {"../../../escaped", "EUR/USD", "EUR\\USD"}) {
        SCOPED_TRACE(symbol);
        LogCapture log;
        ChartApp app;
        // What such a name would have read, under a folder of the History one.
        const auto history = storage::candle_cache_folder("binance");
        ASSERT_TRUE(history);
        std::filesystem::create_directories(*history / "EUR");
        // This is where "EUR/USD" pasted in front of "_M1.csv" would lead. The stream is a
        // temporary, so the file is closed, and its text written, before the loader starts.
        std::ofstream(*history / "EUR" / "USD_M1.csv") << "1700000000000,1,2,0.5,1.5,10";
        app.create("evil", ChartApp::config(symbol, "1m"));
        app.ok("initialize", "evil");
        auto request = app.wait_request(1);
        EXPECT_EQ(request.symbol, symbol) << "no file was read: the initial load is asked for";
        const auto series = random_walk(kStart - 30'000 - 20 * kMinute, kStart - 30'000);
        // The answer makes the loader try to save. That must fail with a log line while the
        // candles stay in the chart.
        app.answer("evil", request, series);
        EXPECT_TRUE(log.contains("❌ ChartDataLazyLoader: Failed to save candles to storage: "));
        EXPECT_FALSE(app.candles("evil").empty()) << "the chart keeps its candles";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(app.home.root()))
            EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path();
        // Covers both directions: nothing was written beside the planted file.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(*history))
            if (entry.is_regular_file()) EXPECT_EQ(entry.path(), *history / "EUR" / "USD_M1.csv") << "only the planted file";
    }
}

// ---- live candles -------------------------------------------------------------

class LiveCandles : public LoaderAlone {
protected:
    // Gives a loader some history to build on, so that a price meets a last loaded bar instead of
    // an empty series.
    std::shared_ptr<data::ChartDataLazyLoader> loaded(const std::string& interval, std::vector<Candle> history) {
        auto loader = make(interval);
        EXPECT_TRUE(workings(loader).merge_candles(std::move(history), "recent"));
        return loader;
    }
    // Mind the two names: "chart_data_updated" reports a new live bar, while "chart_data_update",
    // without the d, carries the candles of a merge.
    std::size_t new_candle_events() const { return sink->named("chart_data_updated").size(); }

    static constexpr std::int64_t kBar = 1'700'042'400'000;  // 10:00:00, a bar's open
};

TEST_F(LiveCandles, AFirstPriceOpensTheCurrentBarAndLaterOnesMoveIt) {
    auto loader = make();
    ASSERT_TRUE(workings(loader).run_candle_builder(100, now()));
    ASSERT_TRUE(workings(loader).run_candle_builder(103, now()));
    ASSERT_TRUE(workings(loader).run_candle_builder(98, now()));
    ASSERT_TRUE(workings(loader).run_candle_builder(101, now()));
    // The first price, 100, sets all four values; 103 raises the high, 98 lowers the low and 101
    // is left as the close. Prices carry no volume, so it stays 0.
    EXPECT_EQ(loader->get_candles(), (std::vector<Candle>{{kBar, 100, 103, 98, 101, 0}}));
    // Four prices, one event: only the opening of a bar is announced, not its later moves.
    ASSERT_EQ(new_candle_events(), 1u);
    EXPECT_EQ(sink->named("chart_data_updated")[0].payload.dump(),
              R"({"symbol":"SYM","interval":"1m","updateType":"new_candle"})");
    auto cached = cache->find("SYM_M1");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*cached, loader->get_candles()) << "the forming bar is mirrored";

    clock->advance(30s);  // exactly 10:01:00 belongs to the next bar
    ASSERT_TRUE(workings(loader).run_candle_builder(105, now()));
    // The new bar opens at its own first price, 105, and not at the previous close of 101.
    EXPECT_EQ(loader->get_candles().back(), (Candle{kBar + kMinute, 105, 105, 105, 105, 0}));
    EXPECT_EQ(new_candle_events(), 2u);
}

TEST_F(LiveCandles, TheBarOfTheCurrentPeriodIsTheOnlyOneThatTakesPrices) {
    struct Case {
        const char* name;
        std::vector<Candle> history;
        std::vector<Candle> expected;
        std::size_t events;
    };
    const Candle held{kBar - 3 * kMinute, 50, 51, 49, 50, 7};
    const Candle current{kBar, 50, 51, 49, 50, 7};
    // The price is 60 at 10:00:30. A held 10:00 bar gets high and close 60 and keeps its open, low
    // and volume. After a last bar of 09:58 a new one opens at 10:00 and 09:59 is not filled in.
    // After one of 09:56 the gap is too wide and nothing opens, and a bar newer than the clock is
    // left alone.
    const Case cases[] = {
        {"CurrentBarHeld", {held, current}, {held, {kBar, 50, 60, 49, 60, 7}}, 0},
        {"TwoPeriodsOld", {{kBar - 2 * kMinute, 50, 51, 49, 50, 7}},
         {{kBar - 2 * kMinute, 50, 51, 49, 50, 7}, {kBar, 60, 60, 60, 60, 0}}, 1},
        {"FourPeriodsOld", {{kBar - 4 * kMinute, 50, 51, 49, 50, 7}}, {{kBar - 4 * kMinute, 50, 51, 49, 50, 7}}, 0},
        {"NewerThanNow", {{kBar + kMinute, 50, 51, 49, 50, 7}}, {{kBar + kMinute, 50, 51, 49, 50, 7}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before the loader is made, since make() hands the sink over; the event counts
        // then start from zero.
        sink = std::make_shared<RecordingSink>();
        auto loader = loaded("1m", c.history);
        ASSERT_TRUE(workings(loader).run_candle_builder(60, now()));
        EXPECT_EQ(loader->get_candles(), c.expected);
        EXPECT_EQ(new_candle_events(), c.events);
    }
}

// With no loaded candle a week opens on Monday 00:00 UTC and a month on the
// 1st; every other bar is counted from the epoch.
TEST_F(LiveCandles, PeriodsComeFromTheTableBothNamesAndTheClockHelpers) {
    constexpr std::int64_t kMonday = 1'699'833'600'000;     // 2023-11-13 00:00 UTC
    constexpr std::int64_t kFirstOfMonth = 1'698'796'800'000;  // 2023-11-01 00:00 UTC
    struct Case {
        const char* interval;
        std::optional<std::int64_t> period;
        std::optional<std::int64_t> open;  // none: counted from the epoch
    };
    // The epoch fell on a Thursday, so counting weeks from it would not give a Monday; the weekly
    // and monthly opens are therefore stated. A month has a nominal period of 30 days here. Names
    // are matched with their case: "1h" is an interval, "1H" is not.
    const Case cases[] = {{"1m", 60'000, {}},     {"M1", 60'000, {}},   {"5m", 300'000, {}},
                          {"M5", 300'000, {}},    {"H4", 14'400'000, {}}, {"1M", 2'592'000'000, kFirstOfMonth},
                          {"MN", 2'592'000'000, kFirstOfMonth},         {"1w", 604'800'000, kMonday},
                          {"W1", 604'800'000, kMonday},                 {"3m", 180'000, {}},
                          {"2h", 7'200'000, {}},  {"1s", 1'000, {}},    {"bogus", std::nullopt, {}},
                          {"1H", std::nullopt, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        EXPECT_EQ(data::live_period_millis(c.interval), c.period);
        // The loader is made directly, so an unknown interval gets this far; the create command
        // would refuse it.
        auto loader = make(c.interval);
        ASSERT_TRUE(workings(loader).run_candle_builder(10, now()));
        const auto built = loader->get_candles();
        if (!c.period) {
            // The builder still answered success above: an interval it cannot place is skipped,
            // not reported as an error.
            EXPECT_TRUE(built.empty()) << "an unknown interval builds nothing";
            continue;
        }
        ASSERT_EQ(built.size(), 1u);
        // Division and multiplication round the clock down to a multiple of the period. For H4,
        // 10:00:30 gives 118058 whole periods, which is 08:00.
        EXPECT_EQ(built[0].timestamp, c.open.value_or(kStart / *c.period * *c.period));
    }
}

// The last loaded weekly or monthly bar takes prices until its own calendar
// period ends; the next bar opens at that end.
TEST_F(LiveCandles, WeeklyAndMonthlyBarsFollowTheSeriesOwnPeriods) {
    constexpr std::int64_t kDay = 86'400'000;
    constexpr std::int64_t kMonday = 1'699'833'600'000;        // 2023-11-13
    constexpr std::int64_t kNovember = 1'698'796'800'000;      // 2023-11-01
    constexpr std::int64_t kDecember = kNovember + 30 * kDay;  // 2023-12-01
    constexpr std::int64_t kJanuary = kDecember + 31 * kDay;   // 2024-01-01
    struct Case {
        const char* name;
        const char* interval;
        std::int64_t loaded;  // the open of the last loaded bar
        std::int64_t at;      // the clock at the price
        std::int64_t moved;   // the open of the bar the price lands in
    };
    // December is the case that tells calendar months from the nominal 30 days: on the evening of
    // the 31st a 30-day bar would be over, yet the price must still go to December. The last case
    // skips nearly two days of January, and its bar still opens on the 1st.
    const Case cases[] = {
        {"WeekStillOpenOnSunday", "1w", kMonday, kMonday + 6 * kDay + 3'600'000, kMonday},
        {"NextWeekOnMonday", "1w", kMonday, kMonday + 7 * kDay + 1, kMonday + 7 * kDay},
        {"NovemberOnThe30th", "1M", kNovember, kDecember - 1, kNovember},
        {"DecemberOnThe1st", "1M", kNovember, kDecember + 1, kDecember},
        {"DecemberOnThe31st", "1M", kDecember, kJanuary - 1, kDecember},
        {"JanuaryAcrossTheYear", "1M", kDecember, kJanuary + 2 * kDay, kJanuary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is replaced before the loader is made, and now() reads the same one, so the
        // price and the loader agree on the time.
        clock = std::make_shared<VirtualClock>(c.at);
        auto loader = loaded(c.interval, {{c.loaded, 50, 51, 49, 50, 7}});
        ASSERT_TRUE(workings(loader).run_candle_builder(60, now()));
        const auto built = loader->get_candles();
        ASSERT_FALSE(built.empty());
        EXPECT_EQ(built.back().timestamp, c.moved);
        EXPECT_EQ(built.back().close, 60);
        // A price in the loaded bar's own period adds no bar; otherwise exactly one new bar
        // follows it.
        EXPECT_EQ(built.size(), c.moved == c.loaded ? 1u : 2u);
    }
}

TEST_F(LiveCandles, NoCandleWhileDisconnectedLoadingOrForAnotherSymbolAndNonFinitePricesAreDropped) {
    {
        auto loader = make();
        connected->set(false);
        (void)workings(loader).run_candle_builder(10, now());
        EXPECT_TRUE(loader->get_candles().empty());
        connected->set(true);
        EXPECT_TRUE(workings(loader).run_candle_builder(10, now())) << "the next price is judged afresh";
        EXPECT_EQ(loader->get_candles().size(), 1u);
        // Both are dropped with a success. An infinite price let in would remain the bar's high
        // for good, since a high only rises.
        EXPECT_TRUE(workings(loader).run_candle_builder(std::nan(""), now()));
        EXPECT_TRUE(workings(loader).run_candle_builder(INFINITY, now()));
        EXPECT_EQ(loader->get_candles().back(), (Candle{kBar, 10, 10, 10, 10, 0}));
    }
    {
        auto loader = loaded("1m", {{kBar - kMinute, 50, 51, 49, 50, 7}});
        // The builder is given a bare price, so after the switch it is the loader's own state that
        // has to keep a price out of the new series.
        loader->update_symbol_interval("OTHER", "1m");
        (void)workings(loader).run_candle_builder(10, now());
        EXPECT_TRUE(loader->get_candles().empty()) << "no bar of OTHER before its initial data";
    }
}

// A load that is out, or a series still waiting for its initial data, opens
// no bar; the first price after it does.
TEST_F(LiveCandles, NoBarOpensWhileALoadIsOutOrTheInitialDataIsMissing) {
    const std::vector<Candle> history = {{kBar - kMinute, 50, 51, 49, 50, 7}};
    // Ends a load the way the page does, with the history as its answer.
    auto fetched = [&](data::ChartDataLazyLoader& loader, const std::string& interval) {
        std::optional<std::vector<Candle>> batch = history;
        ASSERT_TRUE(async::block_on(async::runtime(), loader.on_fetch_complete(true, "SYM", interval, batch)));
    };
    {
        SCOPED_TRACE("loading");
        auto loader = loaded("1m", history);
        // Set before the load below, which is meant to be sent out and then stay unanswered.
        loader->set_webrequest_service(std::make_shared<int>(0));
        // The initial load is out: its flag stays up until the answer.
        ASSERT_TRUE(async::block_on(async::runtime(), workings(loader).load_initial_data()));
        ASSERT_TRUE(loader->is_loading());
        // The price is dropped and the call still succeeds, so callers cannot tell from the result
        // whether a bar was built.
        EXPECT_TRUE(workings(loader).run_candle_builder(60, now()));
        EXPECT_EQ(loader->get_candles(), history);
        // The answer brings only the bar already held. What changes is the flag, and the same
        // price then opens the 10:00 bar.
        fetched(*loader, "1m");
        ASSERT_FALSE(loader->is_loading());
        EXPECT_TRUE(workings(loader).run_candle_builder(60, now()));
        EXPECT_EQ(loader->get_candles().back(), (Candle{kBar, 60, 60, 60, 60, 0}));
    }
    {
        SCOPED_TRACE("initial data missing");
        auto loader = loaded("1m", history);
        // Away and back again: the interval matches the first one, but its candles are gone and
        // its initial data is due again.
        loader->update_symbol_interval("SYM", "5m");
        loader->update_symbol_interval("SYM", "1m");
        ASSERT_TRUE(loader->needs_initial_data_load());
        (void)workings(loader).run_candle_builder(60, now());
        EXPECT_TRUE(loader->get_candles().empty()) << "the switched series waits for its initial data";
        fetched(*loader, "1m");
        EXPECT_TRUE(workings(loader).run_candle_builder(60, now()));
        EXPECT_EQ(loader->get_candles().back(), (Candle{kBar, 60, 60, 60, 60, 0}));
    }
}

// An interval that names no bar length is refused as the back-test loaders
// refuse it, at creation and on a change of interval; nothing changes.
TEST(ChartLoaderConfig, AnIntervalThatNamesNoBarLengthIsRefused) {
    ChartApp app(false);
    app.create("chart", ChartApp::config("BTCUSDT", "1m"));
    // Covers an unknown unit, a zero length, an empty name, a fraction, a blank inside and a wrong
    // case. The names accepted further down include both styles, such as 4h and M15.
    for (const std::string interval : {"7x", "0m", "", "1.5m", "1 m", "1H"}) {
        SCOPED_TRACE(interval);
        auto created = app.call(kCreate, {{"instanceId", "other"}, {"config", ChartApp::config("BTCUSDT", interval)}});
        EXPECT_FALSE(created.ok);
        EXPECT_EQ(created.value, "Unsupported timeframe: " + interval);
        EXPECT_EQ(app.registered("other"), nullptr);
        // The symbol alone would be valid. Both must be refused together, or the chart would be
        // left with the new symbol and the old interval, which the check of the series below would
        // catch.
        auto changed = app.loader("update_symbol_interval", "chart", {{"symbol", "ETHUSDT"}, {"interval", interval}});
        EXPECT_FALSE(changed.ok);
        EXPECT_EQ(changed.value, "Unsupported timeframe: " + interval);
        EXPECT_EQ(app.ok("is_for_symbol_interval", "chart", {{"symbol", "BTCUSDT"}, {"interval", "1m"}}), true);
    }
    for (const std::string interval : {"1s", "4h", "1w", "1M", "M15", "D1"})
        EXPECT_TRUE(app.call(kCreate, {{"instanceId", interval}, {"config", ChartApp::config("BTCUSDT", interval)}}).ok)
            << interval;
}

}  // namespace
}  // namespace quintavo::testing
