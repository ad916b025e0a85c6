// A chart's live candle from a real connection: the broker test server sends
// ticks over the binary protocol to the TCP service that the switch command
// made, its market manager forwards them through the registry's lookup to the
// loader, whose bar is announced with "chart_data_updated"; an indicator
// executed without candles of its own then runs over the loader's list.
#include <limits>

#include <gtest/gtest.h>

#include "account/connect/tcp/commands.h"
#include "account/connect/session/session.h"
#include "account/connect/tcp/tcp_service.h"
#include "account/connect/websocket/commands.h"
#include "account/connect/websocket/websocket_service.h"
#include "broker_server.h"
#include "core/async/runtime.h"
#include "peer_process.h"
#include "chart_broker_support.h"
#include "chart_loader_support.h"
#include "support/network_lanes.h"
#include "support/log_capture.h"
#include "dsl/runtime/commands.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/rustengine/service.h"
#include "runtime_support.h"

namespace quintavo::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kBar = kStart - 30'000;
// Ticks are stamped by the broker at the loaders' now.
constexpr std::uint64_t kTickTime = kStart;

tbc::IndicatorMetadata column_metadata() {
    tbc::IndicatorMetadata m;
    m.name = "Column";
    m.parameters = {
        runtime::test::parameter("which", tbc::ParameterType::Int, tbc::ParamValue(std::in_place_index<0>, 14))};
    return m;
}

void with_strategy_service(command::AppServices& services) {
    with_lanes(services);
    const auto keys = runtime::test::test_keys();
    services.dsl_service = std::make_shared<command::DslService>(
        rustengine::RustEngineService(rustengine::RustCompiler{rustengine::SystemToolchain{}, {}, keys}, keys));
    services.indicator_runtime = std::make_shared<runtime::IndicatorRuntime>();
}

void more_commands(command::Dispatcher& d) {
    connect::register_tcp_commands(d);
    connect::register_websocket_commands(d);
    runtime::register_runtime_commands(d);
}

TEST(ChartLiveCandle, TicksFromTheBrokerBuildTheBarAndTheIndicatorRunsOverTheChartsCandles) {
    ChartApp app(false, kStart, more_commands, with_strategy_service);
    BrokerServer server;
    server.start();
    StopTcp stop_tcp{app};
    ASSERT_NO_FATAL_FAILURE(switch_to_broker(app, server));

    app.create("live", ChartApp::config("EURUSD", "1m", 30, false));
    app.create("other", ChartApp::config("GBPUSD", "1m", 30, false));
    app.ok("initialize", "live");
    app.ok("initialize", "other");
    auto initial = app.wait_request(1);
    auto series = random_walk(kBar - 40 * kMinute, kBar);
    if (series.back().timestamp != kBar - kMinute) series.push_back({kBar - kMinute, 1, 1.2, 0.9, 1.1, 5});
    app.answer(initial.symbol == "EURUSD" ? "live" : "other", initial, series);
    auto second = app.wait_request(2);
    app.answer(second.symbol == "EURUSD" ? "live" : "other", second, series);
    const auto history = app.candles("live");
    const auto other_before = app.candles("other");
    ASSERT_FALSE(history.empty());

    // Each tick forwards its last price, then its bid.
    const connect::Tick ticks[] = {{"EURUSD", 1.101, 1.102, 1.100, 0, kTickTime + 1, "Forex"},
                                   {"EURUSD", 1.104, 1.105, 1.103, 0, kTickTime + 2, "Forex"},
                                   {"EURUSD", 1.099, 1.100, 1.098, 0, kTickTime + 3, "Forex"}};
    for (const auto& tick : ticks) server.send(tick);
    const Candle built{kBar, 1.100, 1.104, 1.098, 1.099, 0};
    ASSERT_TRUE(eventually([&] {
        auto now = app.candles("live");
        return now.size() == history.size() + 1 && now.back() == built;
    })) << "the bar holds every price of the three ticks";
    auto announced = app.sink.named("chart_data_updated");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload.dump(), R"({"symbol":"EURUSD","interval":"1m","updateType":"new_candle"})");
    EXPECT_EQ(app.candles("other"), other_before) << "another symbol's chart takes no price";

    runtime::test::write_tbc(runtime::test::workspace(app.home), "indicators/col.tbc",
                             runtime::test::wasm_fixture("column"), column_metadata());
    auto executed = app.call("execute_indicator_with_params", {{"tbcPath", "indicators/col.tbc"},
                                                               {"userParameters", {{"which", 3}}},
                                                               {"symbol", "EURUSD"},
                                                               {"timeframe", "1m"},
                                                               {"ohlcvData", ""}});
    ASSERT_TRUE(executed.ok) << executed.value.dump();
    auto record = parse_json(executed.value.get<std::string>());
    ASSERT_TRUE(record);
    const auto candles = app.candles("live");
    Json opens = Json::array();
    Json stamps = Json::array();
    for (const auto& c : candles) {
        opens.push_back(c.open);
        stamps.push_back(c.timestamp);
    }
    EXPECT_EQ((*record)["timestamps"], stamps);
    EXPECT_EQ((*record)["values"], opens);
}

// A 1m -> 5m switch while the broker's ticks keep coming: no lone bar opens
// for the new series, whose next request is its initial load; once that is
// answered, the ticks form its current bar.
TEST(ChartLiveCandle, ASwitchWithTicksArrivingWaitsForTheNewSeriesInitialLoad) {
    ChartApp app(false, kStart, more_commands, with_lanes);
    BrokerServer server;
    server.start();
    StopTcp stop_tcp{app};
    ASSERT_NO_FATAL_FAILURE(switch_to_broker(app, server));

    // "witness" stays on 1m: its bar shows when a tick has reached the charts.
    app.create("live", ChartApp::config("EURUSD", "1m", 30, false));
    app.create("witness", ChartApp::config("EURUSD", "1m", 30, false));
    app.ok("initialize", "live");
    app.ok("initialize", "witness");
    auto series = random_walk(kBar - 40 * kMinute, kBar);
    if (series.back().timestamp != kBar - kMinute) series.push_back({kBar - kMinute, 1, 1.2, 0.9, 1.1, 5});
    // Both ask for the same range.
    app.answer("live", app.wait_request(1), series);
    app.answer("witness", app.wait_request(2), series);
    const auto witnessed = app.candles("witness").size();

    app.ok("update_symbol_interval", "live", {{"symbol", "EURUSD"}, {"interval", "5m"}});
    server.send(connect::Tick{"EURUSD", 1.101, 1.102, 1.100, 0, kTickTime + 1, "Forex"});
    ASSERT_TRUE(eventually([&] { return app.candles("witness").size() == witnessed + 1; }));
    server.send(connect::Tick{"EURUSD", 1.103, 1.104, 1.102, 0, kTickTime + 2, "Forex"});
    ASSERT_TRUE(eventually([&] { return app.candles("witness").back().high == 1.103; }));
    EXPECT_TRUE(app.candles("live").empty()) << "no lone bar before the new series' initial data";
    EXPECT_EQ(app.ok("needs_initial_data_load", "live"), true);

    EXPECT_EQ(app.ok("request_more_data", "live",
                     {{"request", {{"request_type", "recent"}, {"count", 50}, {"priority", "n"}}}}),
              true);
    auto initial = app.wait_request(3);
    EXPECT_EQ(initial.interval, "5m");
    EXPECT_EQ(initial.start, kStart - 30 * 5 * kMinute);
    EXPECT_EQ(initial.limit, 30);
    std::vector<Candle> bars;
    for (std::int64_t t = kBar - 30 * 5 * kMinute; t < kBar; t += 5 * kMinute) bars.push_back({t, 1, 1.2, 0.9, 1.1, 5});
    app.answer("live", initial, bars);
    const auto loaded = slice(bars, initial.start, initial.end, initial.limit);
    ASSERT_EQ(app.candles("live"), loaded);

    server.send(connect::Tick{"EURUSD", 1.2, 1.21, 1.19, 0, kTickTime + 3, "Forex"});
    const Candle built{kBar, 1.19, 1.2, 1.19, 1.2, 0};
    ASSERT_TRUE(eventually([&] {
        auto now = app.candles("live");
        return now.size() == loaded.size() + 1 && now.back() == built;
    })) << "the new series' current bar takes the tick's prices";
}

// A broker tick whose own time lies before the current bar opened, or far
// ahead of now, moves no bar; the next tick of now still does.
TEST(ChartLiveCandle, TicksStampedAtAnotherTimeDoNotMoveTheCurrentBar) {
    ChartApp app(false, kStart, more_commands, with_lanes);
    BrokerServer server;
    server.start();
    StopTcp stop_tcp{app};
    ASSERT_NO_FATAL_FAILURE(switch_to_broker(app, server));
    app.create("live", ChartApp::config("EURUSD", "1m", 30, false));
    app.ok("initialize", "live");
    auto series = random_walk(kBar - 40 * kMinute, kBar);
    app.answer("live", app.wait_request(1), series);
    const auto history = app.candles("live");
    server.send(connect::Tick{"EURUSD", 1.1, 1.1, 1.1, 0, kTickTime, "Forex"});
    ASSERT_TRUE(eventually([&] { return app.candles("live").size() == history.size() + 1; }));

    constexpr std::uint64_t kDay = 86'400'000;
    struct Case {
        const char* name;
        std::uint64_t time;
    };
    const Case cases[] = {
        {"OneDayOld", kTickTime - kDay},
        {"BeforeTheBarOpened", kBar - 1},
        {"OneDayAhead", kTickTime + kDay},
        {"TenDaysAhead", kTickTime + 10 * kDay},
        {"Largest", std::numeric_limits<std::uint64_t>::max()},
        {"Smallest", 0},
    };
    double close = 1.1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.send(connect::Tick{"EURUSD", 9, 9, 9, 0, c.time, "Forex"});
        server.send(connect::Tick{"EURUSD", 0.5, 0.5, 0.5, 0, c.time, "Forex"});
        close += 0.001;
        // Ticks reach the bar in order: once this one shows, the two above
        // were judged.
        server.send(connect::Tick{"EURUSD", close, close, close, 0, kTickTime + 1, "Forex"});
        ASSERT_TRUE(eventually([&] { return app.candles("live").back().close == close; }));
        EXPECT_EQ(app.candles("live").back(), (Candle{kBar, 1.1, close, 1.1, close, 0}));
    }
    EXPECT_EQ(app.candles("live").size(), history.size() + 1);
}

// The same road from a WebSocket market stream: npm's ws server sends the
// exchange's trade frames to the service the switch command connected.
TEST(ChartLiveCandle, TradesFromAWebSocketStreamBuildTheBar) {
    ChartApp app(false, kStart, more_commands, with_lanes);
    wstest::PeerProcess peer("ws_peer.js", {});
    struct StopWebSocket {
        ChartApp& app;
        ~StopWebSocket() {
            auto& session = *app.state->services->session;
            auto service = session.websocket();
            session.install(std::shared_ptr<connect::WebSocketService>());
            if (service) async::block_on(async::runtime(), service->stop_all());
        }
    } stop_ws{app};
    ASSERT_TRUE(app.call("initialize_rust_websocket").ok);
    ASSERT_TRUE(app.call("switch_provider", {{"providerId", "binance"}, {"websocketUrl", peer.url("ws")}}).ok);
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(eventually([&] { return app.state->services->connection_status->get(); }));

    app.create("live", ChartApp::config("BTCUSDT", "1m", 30, false));
    app.ok("initialize", "live");
    auto series = random_walk(kBar - 40 * kMinute, kBar);
    if (series.back().timestamp != kBar - kMinute) series.push_back({kBar - kMinute, 1, 1.2, 0.9, 1.1, 5});
    app.answer("live", app.wait_request(1), series);
    const auto history = app.candles("live");

    for (const char* price : {"43000.5", "43010.25", "42990"}) {
        const Json trade = {{"e", "trade"}, {"s", "BTCUSDT"}, {"p", price}, {"q", "0.1"}, {"m", false},
                            {"T", 1'700'042'400'100}};
        peer.command({{"cmd", "send"}, {"text", trade.dump()}});
    }
    const Candle built{kBar, 43000.5, 43010.25, 42990, 42990, 0};
    ASSERT_TRUE(eventually([&] {
        auto now = app.candles("live");
        return now.size() == history.size() + 1 && now.back() == built;
    })) << "the bar holds the three trades";
    ASSERT_EQ(app.sink.named("chart_data_updated").size(), 1u);
    auto cached = app.cache->find("BTCUSDT_M1");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->back(), built);
}

// EURUSD -> GBPUSD: prices are routed by the symbol in force, so the switched
// chart's bar forms from GBPUSD's ticks and EURUSD's reach only the chart that
// still shows EURUSD.
TEST(ChartLiveCandle, AChartSwitchedToAnotherSymbolTakesThatSymbolsTicks) {
    ChartApp app(false, kStart, more_commands, with_lanes);
    BrokerServer server;
    server.start();
    StopTcp stop_tcp{app};
    ASSERT_NO_FATAL_FAILURE(switch_to_broker(app, server));

    app.create("live", ChartApp::config("EURUSD", "1m", 30, false));
    app.create("witness", ChartApp::config("EURUSD", "1m", 30, false));
    app.ok("initialize", "live");
    app.ok("initialize", "witness");
    auto series = random_walk(kBar - 40 * kMinute, kBar);
    if (series.back().timestamp != kBar - kMinute) series.push_back({kBar - kMinute, 1, 1.2, 0.9, 1.1, 5});
    app.answer("live", app.wait_request(1), series);
    app.answer("witness", app.wait_request(2), series);

    app.ok("update_symbol_interval", "live", {{"symbol", "GBPUSD"}, {"interval", "1m"}});
    EXPECT_EQ(app.ok("request_more_data", "live",
                     {{"request", {{"request_type", "recent"}, {"count", 30}, {"priority", "n"}}}}),
              true);
    auto initial = app.wait_request(3);
    ASSERT_EQ(initial.symbol, "GBPUSD");
    std::vector<Candle> bars;
    for (std::int64_t t = kBar - 30 * kMinute; t < kBar; t += kMinute) bars.push_back({t, 1.25, 1.26, 1.24, 1.25, 5});
    app.answer("live", initial, bars);
    const auto loaded = app.candles("live");
    ASSERT_FALSE(loaded.empty());
    const auto witnessed = app.candles("witness").size();

    server.send(connect::Tick{"EURUSD", 1.100, 1.102, 1.101, 0, kTickTime + 1, "Forex"});
    ASSERT_TRUE(eventually([&] { return app.candles("witness").size() == witnessed + 1; }));
    EXPECT_EQ(app.candles("live"), loaded) << "EURUSD's tick is not the GBPUSD chart's";

    server.send(connect::Tick{"GBPUSD", 1.269, 1.271, 1.270, 0, kTickTime + 2, "Forex"});
    ASSERT_TRUE(eventually([&] {
        auto now = app.candles("live");
        return now.size() == loaded.size() + 1 && now.back().timestamp == kBar;
    })) << "the switched chart's current bar opens from its own symbol's tick";
    const auto bar = app.candles("live").back();
    EXPECT_EQ(bar.high, 1.270);
    EXPECT_EQ(bar.low, 1.269);
    EXPECT_LT(app.candles("witness").back().high, 1.2) << "GBPUSD's tick is not the EURUSD chart's";
}

// ---- a chart that stays live -------------------------------------------------

// Answers every request of `id` from `exchange` from request `next` (from 1)
// on, until none comes for a while; answers how many there were.
std::size_t answer_all(ChartApp& app, const std::string& id, const std::vector<Candle>& exchange, std::size_t next) {
    std::size_t answered = 0;
    for (int quiet = 0; quiet < 10; ++quiet) {
        std::this_thread::sleep_for(5ms);
        const auto all = app.requests();
        for (; next <= all.size(); ++next, ++answered, quiet = 0) app.answer(id, all[next - 1], exchange);
    }
    return answered;
}

Candle bar_of(std::int64_t open, double price, double volume) { return {open, price, price, price, price, volume}; }

// A quiet market: the chart's newest bar is more than three bars old when a
// price comes, and bars between may have traded unseen, so the price starts
// the catch-up from the newest bar and the answer brings the current bar
// with the exchange's volume; the next price moves it. Two quiet bars are
// known to be empty (the chart took every price): the price opens its bar.
TEST(ChartLiveCandle, APriceAfterAQuietSpellStartsTheCatchUpFromTheNewestBar) {
    struct Case {
        const char* name;
        std::int64_t newest;  // the newest bar before the price
        bool asks;
    };
    const Case cases[] = {
        {"TwoQuietMinutes", kBar - 3 * kMinute, false},
        {"TwelveQuietMinutes", kBar - 13 * kMinute, true},
        {"TwoQuietHours", kBar - 121 * kMinute, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChartApp app(false, kStart, more_commands, with_lanes);
        BrokerServer server;
        server.start();
        StopTcp stop_tcp{app};
        // Made before the connection: no restore beside the test's requests.
        app.create("live", ChartApp::config("EURUSD", "1m", 300, false));
        ASSERT_NO_FATAL_FAILURE(switch_to_broker(app, server));
        app.ok("initialize", "live");
        std::vector<Candle> exchange;
        for (std::int64_t t = kBar - 300 * kMinute; t <= c.newest; t += kMinute) exchange.push_back(bar_of(t, 1.1, 4));
        app.answer("live", app.wait_request(1), exchange);
        ASSERT_EQ(app.candles("live").back().timestamp, c.newest);

        // Somebody traded 2.5 lots at 1.2 before the host's tick of 1.2.
        exchange.push_back(bar_of(kBar, 1.2, 2.5));
        server.send(connect::Tick{"EURUSD", 1.2, 1.2, 1.2, 0, kTickTime + 1, "Forex"});
        if (c.asks) {
            const auto asked = app.wait_request(2);
            EXPECT_EQ(asked.start, c.newest) << "from the newest bar";
            EXPECT_EQ(asked.end, kStart);
            EXPECT_LE(asked.limit, 1000);
            app.answer("live", asked, exchange);
            EXPECT_EQ(app.candles("live").back(), exchange.back());
        } else {
            ASSERT_TRUE(eventually([&] { return app.candles("live").back().timestamp == kBar; }));
            EXPECT_EQ(app.candles("live").back(), bar_of(kBar, 1.2, 0));
        }
        server.send(connect::Tick{"EURUSD", 1.25, 1.25, 1.25, 0, kTickTime + 2, "Forex"});
        ASSERT_TRUE(eventually([&] { return app.candles("live").back().high == 1.25; })) << "live again";
        EXPECT_EQ(app.candles("live").back().timestamp, kBar);
        EXPECT_EQ(app.requests().size(), c.asks ? 2u : 1u);
    }
}

// A burst of EURUSD ticks, then, with them still on their way, a switch to
// GBPUSD, whose cache file ends a minute ago, and its initialisation: none of
// the old symbol's prices reaches the GBPUSD series or its file; GBPUSD's own
// first price asks for what the file lacks.
TEST(ChartLiveCandle, PricesOfTheOldSymbolQueuedAtASwitchStayOutOfTheNewSeries) {
    ChartApp app(false, kStart, more_commands, with_lanes);
    BrokerServer server;
    server.start();
    StopTcp stop_tcp{app};
    std::vector<Candle> gbp;
    for (std::int64_t t = kBar - 30 * kMinute; t < kBar; t += kMinute) gbp.push_back(bar_of(t, 1.27, 3));
    ASSERT_TRUE(storage::write_candle_file_sync(*app.state->services->file_locks, "binance", "GBPUSD", "1m", gbp));
    app.create("live", ChartApp::config("EURUSD", "1m", 30, true));
    app.create("witness", ChartApp::config("EURUSD", "1m", 30, false));
    ASSERT_NO_FATAL_FAILURE(switch_to_broker(app, server));
    app.ok("initialize", "live");
    app.ok("initialize", "witness");
    std::vector<Candle> eur;
    for (std::int64_t t = kBar - 30 * kMinute; t < kBar; t += kMinute) eur.push_back(bar_of(t, 1.08, 3));
    app.answer("live", app.wait_request(1), eur);
    app.answer("witness", app.wait_request(2), eur);

    double price = 1.085;
    for (int i = 0; i < 400; ++i) {
        price += 1e-6;
        server.send(connect::Tick{"EURUSD", price, price, price, 0, kTickTime + 1, "Forex"});
    }
    app.ok("update_symbol_interval", "live", {{"symbol", "GBPUSD"}, {"interval", "1m"}});
    app.ok("initialize", "live");
    ASSERT_TRUE(eventually([&] { return app.candles("witness").back().close == price; })) << "every tick was judged";
    EXPECT_EQ(app.candles("live"), gbp) << "no bar at EURUSD's prices";
    auto file = storage::read_candle_file_sync("binance", "GBPUSD", "1m");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, gbp);

    // What GBPUSD did since its file's newest bar is the exchange's to tell:
    // its first price asks from there.
    auto exchange = gbp;
    exchange.push_back(bar_of(kBar, 1.271, 1));
    server.send(connect::Tick{"GBPUSD", 1.271, 1.271, 1.271, 0, kTickTime + 2, "Forex"});
    const auto asked = app.wait_request(3);
    EXPECT_EQ(asked.symbol, "GBPUSD");
    EXPECT_EQ(asked.start, gbp.back().timestamp);
    app.answer("live", asked, exchange);
    EXPECT_EQ(app.candles("live"), exchange);
}

// Bars built from ticks hold no volume and may have missed prices: none of
// them reaches the cache file. After a restart over the file (cleanup and a
// new loader of the same id), the chart asks for what the file lacks and the
// exchange's bars, volumes included, take the place of what ticks built.
TEST(ChartLiveCandle, BarsBuiltFromTicksStayOutOfTheFileAndAreAskedAgainAfterARestart) {
    ChartApp app(false, kStart, more_commands, with_lanes);
    BrokerServer server;
    server.start();
    StopTcp stop_tcp{app};
    app.create("live", ChartApp::config("EURUSD", "1m", 30, true));
    ASSERT_NO_FATAL_FAILURE(switch_to_broker(app, server));
    app.ok("initialize", "live");
    // From the first bar the initial load asks for.
    std::vector<Candle> exchange;
    for (std::int64_t t = kBar - 29 * kMinute; t < kBar; t += kMinute) exchange.push_back(bar_of(t, 1.08, 60));
    app.answer("live", app.wait_request(1), exchange);
    const auto stored = exchange;
    ASSERT_EQ(app.candles("live"), stored);

    // Three bars from ticks, each a minute apart; the exchange saw volume.
    for (int i = 0; i < 4; ++i) {
        const auto open = kBar + i * kMinute;
        const double price = 1.09 + i * 0.001;
        exchange.push_back(bar_of(open, price, 60));
        server.send(connect::Tick{"EURUSD", price, price, price, 0, static_cast<std::uint64_t>(app.clock->utc_millis()), "Forex"});
        ASSERT_TRUE(eventually([&] { return app.candles("live").back().timestamp == open; })) << i;
        EXPECT_EQ(app.candles("live").back(), bar_of(open, price, 0));
        if (i < 3) app.clock->advance(std::chrono::milliseconds(kMinute));
    }
    auto file = storage::read_candle_file_sync("binance", "EURUSD", "1m");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, stored) << "the file holds the exchange's bars only";

    app.ok("cleanup", "live");
    app.create("live", ChartApp::config("EURUSD", "1m", 30, true));
    app.ok("initialize", "live");
    EXPECT_EQ(app.candles("live"), stored);
    app.ok("request_more_data", "live", {{"request", {{"request_type", "recent"}, {"count", 50}, {"priority", "n"}}}});
    ASSERT_GE(answer_all(app, "live", exchange, 2), 1u);
    EXPECT_EQ(app.candles("live"), exchange) << "the ticks' bars replaced by the exchange's";
    file = storage::read_candle_file_sync("binance", "EURUSD", "1m");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, std::vector<Candle>(exchange.begin(), exchange.end() - 1)) << "closed bars only";
}

// RFC 8410's example Ed25519 key: the account's logon is signed, then refused.
constexpr std::string_view kAccountSecret =
    "-----BEGIN PRIVATE KEY-----\n"
    "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
    "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kAccountPublicKey = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";

// The account socket's logon is refused for good while the market socket
// streams trades: the charts follow the market connection and keep building.
TEST(ChartLiveCandle, ARefusedAccountSocketLeavesTheChartsLive) {
    ChartApp app(false, kStart, more_commands, with_lanes);
    LogCapture log;
    wstest::PeerProcess market("ws_peer.js", {});
    wstest::PeerProcess account("binance_peer.js", {"--public-key", std::string(kAccountPublicKey), "--api-key", "key",
                                                    "--logon-error", "-2015"});
    struct StopWebSocket {
        ChartApp& app;
        ~StopWebSocket() {
            auto& session = *app.state->services->session;
            auto service = session.websocket();
            session.install(std::shared_ptr<connect::WebSocketService>());
            if (service) async::block_on(async::runtime(), service->stop_all());
        }
    } stop_ws{app};
    app.create("live", ChartApp::config("BTCUSDT", "1m", 30, false));
    ASSERT_TRUE(app.call("initialize_rust_websocket").ok);
    auto switched = app.call("rust_websocket_switch_provider",
                             {{"providerId", "binance"},
                              {"websocketUrl", market.url("ws")},
                              {"credentials", {{"apiKey", "key"}, {"apiSecret", std::string(kAccountSecret)}}},
                              {"tradingWebsocketUrl", account.url("ws", "/ws-api")},
                              {"apiBase", "http://127.0.0.1:1"}});
    ASSERT_TRUE(switched.ok) << switched.value.dump();
    ASSERT_TRUE(market.wait_for("connection"));
    ASSERT_TRUE(log.wait_for("🛑 Stopping trading connection attempts - refused by the service: "));
    ASSERT_TRUE(eventually([&] { return app.state->services->connection_status->get(); }))
        << "the market is still connected";
    app.ok("initialize", "live");
    std::vector<Candle> history;
    for (std::int64_t t = kBar - 30 * kMinute; t < kBar; t += kMinute) history.push_back(bar_of(t, 43000, 2));
    app.answer("live", app.wait_request(1), history);

    for (const char* price : {"43000.5", "43010.25"}) {
        const Json trade = {{"e", "trade"}, {"s", "BTCUSDT"}, {"p", price}, {"q", "0.1"}, {"m", false},
                            {"T", 1'700'042'400'100}};
        market.command({{"cmd", "send"}, {"text", trade.dump()}});
    }
    ASSERT_TRUE(eventually([&] {
        const auto now = app.candles("live");
        return now.back().timestamp == kBar && now.back().high == 43010.25;
    })) << "the chart builds its bar from the market's trades";
}

// Friday 17 November 2023 21:00 UTC, when forex closes for the weekend, and
// Sunday 22:00, when it reopens.
constexpr std::int64_t kFridayClose = 1'700'254'800'000;
constexpr std::int64_t kSundayOpen = 1'700'431'200'000;

// A bar every minute in [from, before), each with a volume of its own.
std::vector<Candle> every_minute(std::int64_t from, std::int64_t before, double base) {
    std::vector<Candle> out;
    for (std::int64_t t = from; t < before; t += kMinute)
        out.push_back({t, base, base + 0.02, base - 0.02, base + 0.01, static_cast<double>(t / kMinute % 97 + 1)});
    return out;
}

// A chart opened over a market that has been closed for longer than its
// first request covers: the answer holds nothing (or only the bars since a
// reopen), so the chart asks the pages before it, one out at a time, each
// from a page before the range asked last up to the chart's oldest bar,
// until it holds the bars before the closure; its file holds them too. At
// the reopen the broker's first price finds the chart in step: the catch-up
// asks from the newest bar, the bars join with no hole but the closure, and
// the next price moves the bar. Closed for over a week, the pages stop a week
// before the first request and the first price opens the chart's first bar.
TEST(ChartLiveCandle, AChartOpenedOverAClosedMarketShowsTheBarsBeforeTheClosureAndGoesLiveAtTheReopen) {
    struct Case {
        const char* name;
        const char* symbol;
        std::int64_t opened;        // the clock when the chart opens
        std::int64_t closed_from;   // the market traded every minute until here
        std::int64_t reopen;        // and from here on
        std::size_t pages;          // the look-back's pages
    };
    const Case cases[] = {
        {"ForexOnSundayMorning", "EURUSD", kSundayOpen - 13 * kHour + 30'000, kFridayClose, kSundayOpen, 3},
        {"ForexJustAfterTheReopen", "EURUSD", kSundayOpen + 5 * kMinute + 30'000, kFridayClose, kSundayOpen, 3},
        {"CryptoDuringAHalt", "BTCUSDT", kFridayClose + 12 * kHour + 30'000, kFridayClose + 3 * kHour,
         kFridayClose + 23 * kHour, 1},
        {"ClosedForOverAWeek", "EURUSD", kSundayOpen - 30'000, kFridayClose - 7 * kDay, kSundayOpen, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChartApp app(false, c.opened, more_commands, with_lanes);
        BrokerServer server;
        server.start();
        StopTcp stop_tcp{app};
        auto exchange = every_minute(c.closed_from - 2 * kDay, c.closed_from, 1.08);
        const auto since = every_minute(c.reopen, c.opened / kMinute * kMinute, 1.09);
        exchange.insert(exchange.end(), since.begin(), since.end());
        // Made before the connection: no restore beside the test's requests.
        app.create("chart", ChartApp::config(c.symbol, "1m", 300, true));
        ASSERT_NO_FATAL_FAILURE(switch_to_broker(app, server));
        app.ok("initialize", "chart");

        const auto first = app.wait_request(1);
        EXPECT_EQ(first.start, c.opened - 300 * kMinute);
        std::size_t asked = 1;
        for (auto request = first;; request = app.requests().back()) {
            // One out at a time: nothing more before this one is answered.
            std::this_thread::sleep_for(20ms);
            ASSERT_EQ(app.requests().size(), asked);
            app.answer("chart", request, exchange);
            if (!eventually([&] { return app.requests().size() > asked; }, 300ms)) break;
            const auto next = app.requests().back();
            ++asked;
            ASSERT_LE(asked, 20u);
            if (next.start >= request.start) {
                // Bars came: what came since them is asked, up to now.
                EXPECT_LE(next.start, app.candles("chart").back().timestamp);
                EXPECT_EQ(next.end, c.opened);
                continue;
            }
            // A page before the range asked last, up to the chart's oldest bar.
            const auto shown = app.candles("chart");
            EXPECT_EQ(next.start, std::max(request.start - 998 * kMinute, first.end - 7 * kDay));
            EXPECT_EQ(next.end, shown.empty() ? request.start : shown.front().timestamp);
            EXPECT_EQ(next.limit, 1000);
        }
        std::size_t pages = 0;
        const auto all = app.requests();
        for (std::size_t i = 1; i < all.size(); ++i) pages += all[i].start < all[i - 1].start ? 1 : 0;
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(app.ok("is_loading", "chart"), false);

        const auto shown = app.candles("chart");
        const auto closed = c.closed_from < c.opened - 7 * kDay;
        if (closed) {
            EXPECT_TRUE(shown.empty()) << "nothing within a week";
            EXPECT_EQ(all.back().start, first.end - 7 * kDay);
            EXPECT_EQ(app.ok("needs_initial_data_load", "chart"), false);
        } else {
            ASSERT_GE(shown.size(), 300u);
            EXPECT_EQ(shown, slice(exchange, shown.front().timestamp, c.opened, 1 << 30)) << "no hole";
            EXPECT_EQ(shown.back(), exchange.back()) << "the newest bar the exchange has";
            auto file = storage::read_candle_file_sync("binance", c.symbol, "1m");
            ASSERT_TRUE(file) << file.error();
            EXPECT_EQ(*file, shown) << "the bars before the closure are in the file";
        }

        // The reopen: somebody traded 2.5 lots at 1.2 before the host's tick of 1.2.
        const auto at = std::max(c.opened, c.reopen + 30'000);
        app.clock->advance(std::chrono::milliseconds(at - c.opened));
        const auto bar = at / kMinute * kMinute;
        exchange = slice(exchange, 0, bar - 1, 1 << 30);
        exchange.push_back(bar_of(bar, 1.2, 2.5));
        const auto before_tick = app.requests().size();
        server.send(connect::Tick{c.symbol, 1.2, 1.2, 1.2, 0, static_cast<std::uint64_t>(at + 1), "Forex"});
        if (closed) {
            ASSERT_TRUE(eventually([&] { return !app.candles("chart").empty(); })) << "the first price opens a bar";
            EXPECT_EQ(app.candles("chart").back(), bar_of(bar, 1.2, 0));
        } else {
            if (c.opened < c.reopen) {
                const auto catch_up = app.wait_request(before_tick + 1);
                EXPECT_EQ(catch_up.start, shown.back().timestamp) << "from the newest bar";
                app.answer("chart", catch_up, exchange);
            }
            ASSERT_TRUE(eventually([&] { return app.candles("chart").back().timestamp == bar; }));
            const auto joined = app.candles("chart");
            auto expected = slice(exchange, joined.front().timestamp, bar, 1 << 30);
            if (c.opened >= c.reopen) expected.back().volume = 0;  // built from the price
            EXPECT_EQ(joined, expected) << "no hole but the closure";
        }
        server.send(connect::Tick{c.symbol, 1.25, 1.25, 1.25, 0, static_cast<std::uint64_t>(at + 2), "Forex"});
        ASSERT_TRUE(eventually([&] { return app.candles("chart").back().high == 1.25; })) << "live";
        EXPECT_EQ(app.candles("chart").back().timestamp, bar);
    }
}

}  // namespace
}  // namespace quintavo::testing
