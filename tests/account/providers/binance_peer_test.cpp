// The adapter inside the WebSocket service, against a Binance stand-in that
// checks the Ed25519 logon with Node's crypto.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "account/connect/websocket/market_data_connection.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/runtime.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::providers {
namespace {

using wstest::PeerProcess;

// RFC 8410's example key with its public part attached, and that public key.
constexpr std::string_view kSecret =
    "-----BEGIN PRIVATE KEY-----\n"
    "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
    "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kPublicKey = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
constexpr std::string_view kApiKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";

constexpr std::string_view kMarketFrames = R"([
  {"stream":"btcusdt@ticker","data":{"e":"24hrTicker","E":1700000000001,"s":"BTCUSDT","p":"1","P":"0.1","o":"41999",
   "h":"42100","l":"41900","c":"42000","v":"10","b":"41999.5","a":"42000.5"}},
  {"e":"24hrTicker","E":1700000000002,"s":"ETHUSDT","p":"1","P":"0.1","o":"1999","h":"2100","l":"1900","c":"2000",
   "v":"5","b":"1999.5","a":"2000.5"},
  {"stream":"bnbusdt@aggTrade","data":{"e":"aggTrade","s":"BNBUSDT","p":"300","q":"1","m":true,"T":1}},
  {"stream":"btcusdt@trade","data":{"e":"trade","s":"BTCUSDT","p":"42000.1","q":"0.5","m":true,"T":1700000000003}},
  {"stream":"btcusdt@bookTicker","data":{"u":1,"s":"BTCUSDT","b":"41999.9","B":"2","a":"42000.2","A":"3"}}
])";
// A position of two assets, then a deposit of 100 USDT (a change of the held
// balance) and one of an asset whose balance is not known yet.
constexpr std::string_view kAccountEvents = R"([
  {"e":"outboundAccountPosition","E":1564034571105,"u":1,"B":[{"a":"ETH","f":"2.5","l":"1"},
   {"a":"USDT","f":"11000","l":"1000"}]},
  {"e":"balanceUpdate","E":1573200697110,"a":"USDT","d":"100.00000000","T":1573200697068},
  {"e":"balanceUpdate","E":1573200697111,"a":"BTC","d":"0.5","T":1573200697069},
  {"e":"executionReport","E":1499405658658,"s":"ETHBTC","c":"client-1","S":"SELL","o":"LIMIT","q":"1","p":"0.1",
   "x":"TRADE","X":"FILLED","r":"NONE","i":4293153,"z":"1","L":"0.1","n":"0","N":null,"t":77},
  {"e":"listStatus","E":1,"s":"ETHBTC","g":2,"l":"EXEC_STARTED","C":"x","O":[]}
])";

std::string write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
}

Result<void> run(async::Task<Result<void>> task) { return async::block_on(async::runtime(), std::move(task)); }

connect::ConnectionTimings short_timings() {
    connect::ConnectionTimings timings;
    timings.client.connect = std::chrono::seconds(3);
    timings.backoff_unit = std::chrono::milliseconds(20);
    return timings;
}

// A trading service as the switch makes one: its sink, a trade manager and
// reconnection after a drop.
void prepare_trading(connect::WebSocketService& service, std::shared_ptr<wstest::RecordingSink> sink) {
    service.set_app_handle(std::move(sink));
    service.set_trade_manager();
    service.set_should_reconnect(true);
}

// Its connection to the peer's WebSocket API, logged on with the test's key.
Result<void> start_trading(connect::WebSocketService& service, const PeerProcess& peer) {
    const Json credentials = {{"apiKey", kApiKey}, {"apiSecret", kSecret}};
    return run(service.start_trading_connection("binance", peer.url("ws", "/ws-api"),
                                                 std::string("http://127.0.0.1:1"), credentials));
}

// A trading service as the switch makes one, with short waits, its
// supervisor started on the peer's WebSocket API; stopped at the end.
struct TradingOnPeer {
    std::shared_ptr<wstest::RecordingSink> sink = std::make_shared<wstest::RecordingSink>();
    connect::WebSocketService service{quintavo::testing::network_lanes()->websocket(), "binance"};
    explicit TradingOnPeer(const PeerProcess& peer) {
        prepare_trading(service, sink);
        service.set_timings(short_timings());
        const auto started = start_trading(service, peer);
        EXPECT_TRUE(started) << (started ? std::string() : started.error());
    }
    ~TradingOnPeer() { async::block_on(async::runtime(), service.stop_all()); }
};

// A trading session against the peer that streams `events` (in the given
// form: "--combined" or "--wrapped") on command; `streamed` once the last
// one (a listStatus) was read.
struct AccountEventsOnPeer {
    PeerProcess peer;
    TradingOnPeer trading;
    bool streamed = false;
    AccountEventsOnPeer(const quintavo::testing::TempHome& home, const wstest::LogCapture& log,
                        std::string_view events, const std::string& form)
        : peer("binance_peer.js", {"--public-key", std::string(kPublicKey), "--api-key", std::string(kApiKey),
                                   form, "--events", write_file(home.tmp() / "events.json", events)}),
          trading(peer) {
        if (!log.wait_for("📡 ✅ User Data Stream subscription successful")) return;
        peer.command({{"cmd", "account"}});
        streamed = log.wait_for("📊 Other account event: listStatus");
    }
    std::vector<double> shown_totals() const {
        std::vector<double> shown;
        for (const auto& e : trading.sink->named("balance_update")) shown.push_back(e.payload["total"]);
        return shown;
    }
};

// The account events of kAccountEvents, streamed on command, as the trade
// manager and the log must show them.
void expect_account_events_applied(PeerProcess& peer, const wstest::LogCapture& log,
                                   trademanager::TradeManager& manager, const wstest::RecordingSink& sink) {
    trademanager::Order order;
    order.order_id = "4293153";
    order.instrument.symbol = "ETHBTC";
    order.quantity = 1;
    manager.replace_orders({order});
    peer.command({{"cmd", "account"}});
    ASSERT_TRUE(log.wait_for("📊 Other account event: listStatus"));
    EXPECT_TRUE(log.contains("📊 Position update: ETH free=2.5 locked=1"));
    EXPECT_TRUE(log.contains("📊 Position update: USDT free=11000 locked=1000"));
    EXPECT_TRUE(log.contains("💰 Balance update: USDT = 12100 (change 100)"));
    EXPECT_TRUE(log.contains("💰 Balance change of BTC not applied: 0.5 (its balance is not known yet)"));
    EXPECT_TRUE(log.contains("📋 Order update: ETHBTC SELL 1 @ 0.1 (FILLED)"));
    EXPECT_EQ(manager.live_balances->balance("ETH")->total, 3.5);
    const auto usdt = manager.live_balances->balance("USDT");
    ASSERT_TRUE(usdt);
    EXPECT_EQ(usdt->total, 12100.0);
    EXPECT_EQ(usdt->available, 11100.0);
    EXPECT_EQ(usdt->locked, 1000.0);
    EXPECT_EQ(usdt->timestamp, 1573200697110u);
    EXPECT_FALSE(manager.live_balances->balance("BTC")) << "a change of an unknown balance invents none";
    EXPECT_FALSE(manager.live_orders->order("4293153")) << "a filled order is held no more";
    ASSERT_EQ(sink.named("order_update").size(), 1u);
    EXPECT_EQ(sink.named("order_update")[0].payload["status"], "Filled");
    EXPECT_FALSE(log.contains("not recognized"));
}

TEST(BinanceEndToEnd, SignedLogonSubscriptionsAndStreamsReachTheManagers) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    PeerProcess peer("binance_peer.js", {"--public-key", std::string(kPublicKey), "--api-key", std::string(kApiKey),
                                         "--market", write_file(home.tmp() / "market.json", kMarketFrames),
                                         "--events", write_file(home.tmp() / "events.json", kAccountEvents)});
    auto sink = std::make_shared<wstest::RecordingSink>();
    connect::WebSocketService service(quintavo::testing::network_lanes()->websocket(), "binance");
    service.set_app_handle(sink);
    service.set_connection_status_ref(std::make_shared<Locked<bool>>(false));
    connect::ConnectionTimings timings;
    timings.client.connect = std::chrono::seconds(3);
    timings.backoff_unit = std::chrono::milliseconds(20);
    service.set_timings(timings);

    const Json credentials = {{"apiKey", kApiKey}, {"apiSecret", kSecret}};
    const auto connected = run(service.connect_dual("binance", peer.url("ws", "/stream"), peer.url("ws", "/ws-api"),
                                                    std::string("http://127.0.0.1:1"), credentials));
    ASSERT_TRUE(connected) << connected.error();

    ASSERT_TRUE(peer.wait_for("logon"));
    const auto logon = peer.events("logon")[0];
    EXPECT_TRUE(logon["verified"]) << logon.dump();
    EXPECT_TRUE(logon["accepted"]) << logon.dump();
    EXPECT_EQ(logon["keys"], Json::parse(R"(["apiKey","recvWindow","signature","timestamp"])"));
    ASSERT_TRUE(log.wait_for("🔑 ✅ Binance WebSocket API authentication successful"));
    ASSERT_TRUE(log.wait_for("📡 ✅ User Data Stream subscription successful"));

    // Market data: the SUBSCRIBE request, then the streams into the market manager.
    ASSERT_TRUE(wstest::eventually([&] { return service.status().market_data_connected; }));
    service.set_symbols({"BTCUSDT", "EthUsdt"});
    const auto subscribed = run(service.bulk_subscribe());
    ASSERT_TRUE(subscribed) << subscribed.error();
    ASSERT_TRUE(peer.wait_for("subscribe"));
    EXPECT_EQ(peer.events("subscribe")[0]["params"],
              Json::parse(R"(["btcusdt@ticker","btcusdt@bookTicker","ethusdt@ticker","ethusdt@bookTicker"])"));
    ASSERT_TRUE(wstest::eventually([&] { return !sink->named("normalized_book_ticker").empty(); }));
    ASSERT_TRUE(wstest::eventually([&] { return sink->named("normalized_ticker").size() == 2; }));
    const auto tickers = sink->named("normalized_ticker");
    EXPECT_EQ(tickers[0].payload["symbol"], "BTCUSDT");
    EXPECT_EQ(tickers[0].payload["price"], 42000.0);
    EXPECT_EQ(tickers[0].payload["market_type"], "Crypto");
    // A raw ticker carries "e" and still reaches the market manager.
    EXPECT_EQ(tickers[1].payload["symbol"], "ETHUSDT");
    EXPECT_EQ(tickers[1].payload["timestamp"], 1700000000002u);
    const auto trades = sink->named("normalized_trade");
    ASSERT_EQ(trades.size(), 1u) << "an aggregate trade is no trade";
    EXPECT_EQ(trades[0].payload["symbol"], "BTCUSDT");
    EXPECT_EQ(trades[0].payload["is_buyer_maker"], true);
    EXPECT_EQ(sink->named("normalized_book_ticker")[0].payload["ask_quantity"], 3.0);
    EXPECT_FALSE(log.contains("Other account event: 24hrTicker"));

    // Account data of the listen-key form: applied to the trade manager.
    auto manager = service.trade_manager();
    ASSERT_TRUE(manager);
    expect_account_events_applied(peer, log, *manager, *sink);

    async::block_on(async::runtime(), service.stop_all());
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("MHICAQEw"), std::string::npos) << line;
        EXPECT_EQ(line.find("signature"), std::string::npos) << line;
        if (line.rfind("🔑", 0) == 0 || line.rfind("📡", 0) == 0) {
            EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
        }
    }
}

// The WebSocket API wraps every event of the subscribed user data stream.
TEST(BinanceEndToEnd, WrappedEventsOfTheWebSocketApiReachTheTradeManager) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    PeerProcess peer("binance_peer.js", {"--public-key", std::string(kPublicKey), "--api-key", std::string(kApiKey),
                                         "--wrapped", "--events",
                                         write_file(home.tmp() / "events.json", kAccountEvents)});
    auto sink = std::make_shared<wstest::RecordingSink>();
    connect::WebSocketService service(quintavo::testing::network_lanes()->websocket(), "binance");
    prepare_trading(service, sink);
    service.set_timings(short_timings());
    const auto started = start_trading(service, peer);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(log.wait_for("📡 ✅ User Data Stream subscription successful"));
    expect_account_events_applied(peer, log, *service.trade_manager(), *sink);
    async::block_on(async::runtime(), service.stop_all());
}

// The server ends the session: a new socket is logged on and subscribed
// before the old one closes, so account events never stop. Both forms of
// serverShutdown, and the wrapped eventStreamTerminated.
TEST(BinanceEndToEnd, ASessionTheServerEndsIsReplacedBeforeTheOldSocketCloses) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    PeerProcess peer("binance_peer.js",
                     {"--public-key", std::string(kPublicKey), "--api-key", std::string(kApiKey), "--wrapped"});
    TradingOnPeer trading(peer);
    auto& service = trading.service;
    ASSERT_TRUE(log.wait_for("📡 ✅ User Data Stream subscription successful"));

    struct Case {
        const char* command;
        const char* line;
    };
    const Case cases[] = {
        {"shutdown", "🔌 ⚠️ Binance server shutting down - the connection is replaced"},
        {"shutdown-combined", "🔌 ⚠️ Binance server shutting down - the connection is replaced"},
        {"terminate", "📡 ⚠️ User Data Stream terminated by the server - the connection is replaced"},
    };
    int old_socket = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        peer.command({{"cmd", c.command}});
        const int new_socket = old_socket + 1;
        ASSERT_TRUE(wstest::eventually([&] {
            for (const auto& e : peer.events("close"))
                if (e["id"] == old_socket) return true;
            return false;
        }));
        EXPECT_TRUE(log.contains(c.line));
        // In the peer's order of events: the new socket subscribed, then the old one closed.
        std::optional<std::size_t> subscribed, closed;
        const auto events = peer.events();
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i]["event"] == "subscribed" && events[i]["id"] == new_socket && !subscribed) subscribed = i;
            if (events[i]["event"] == "close" && events[i]["id"] == old_socket && !closed) closed = i;
        }
        ASSERT_TRUE(subscribed && closed);
        EXPECT_LT(*subscribed, *closed) << "the old socket closed before its replacement was up";
        old_socket = new_socket;
    }
    EXPECT_FALSE(log.contains("Waiting")) << "a replacement waits no back-off";
    EXPECT_FALSE(log.contains("not recognized"));
    EXPECT_TRUE(service.status().trading_connected);
}

// Each refusal of the logon or of the account subscription reaches the page
// and closes the socket; the supervisor retries what retrying can mend and
// stops, saying so once, on what it cannot (a key, a signature, a permission).
TEST(BinanceEndToEnd, ARefusedLogonOrSubscriptionIsToldClosedAndRetriedOrStopped) {
    struct Case {
        std::vector<std::string> peer_args;
        const char* error;
        bool final;
    };
    const Case cases[] = {
        {{"--logon-error", "-2015"}, "Logon refused: Invalid API-key, IP, or permissions for action. (-2015)", true},
        {{"--api-key", "other"}, "Logon refused: Signature for this request is not valid. (-1022)", true},
        {{"--subscribe-error", "-2015"},
         "Account subscription refused: Invalid API-key, IP, or permissions for action. (-2015)", true},
        {{"--subscribe-error", "-1003"},
         "Account subscription refused: Too many requests; current limit is 300 requests per minute. (-1003)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        quintavo::testing::TempHome home;
        wstest::LogCapture log;
        std::vector<std::string> args = {"--public-key", std::string(kPublicKey)};
        if (c.peer_args[0] != "--api-key") args.insert(args.end(), {"--api-key", std::string(kApiKey)});
        args.insert(args.end(), c.peer_args.begin(), c.peer_args.end());
        PeerProcess peer("binance_peer.js", args);
        TradingOnPeer trading(peer);
        auto& service = trading.service;
        auto& sink = trading.sink;
        ASSERT_TRUE(wstest::eventually([&] { return !sink->named("connection_error").empty(); }));
        EXPECT_EQ(sink->named("connection_error")[0].payload, c.error);
        ASSERT_TRUE(peer.wait_for("close")) << "the refused socket is closed";
        if (c.final) {
            ASSERT_TRUE(log.wait_for("🛑 Stopping trading connection attempts - refused by the service: "));
            ASSERT_TRUE(wstest::eventually([&] { return service.idle(); }));
            // The account's refusal is its own ("connection_error" above):
            // the application's status follows the market data alone.
            for (const auto& status : sink->named("global_connection_status"))
                EXPECT_NE(status.payload, "disconnected");
            EXPECT_EQ(peer.events("connection").size(), 1u) << "no retry of what retrying cannot mend";
            std::size_t stops = 0;
            for (const auto& line : log.lines()) stops += line.starts_with("🛑") ? 1 : 0;
            EXPECT_EQ(stops, 1u);
        } else {
            ASSERT_TRUE(peer.wait_for("connection", 2)) << "retried after the back-off";
            EXPECT_TRUE(log.contains("💼 Waiting 1s before next trading connection attempt"));
        }
        // The account subscription goes out only after the logon was accepted.
        std::size_t subscriptions = 0;
        for (const auto& request : peer.events("request")) subscriptions += request["method"] == "userDataStream.subscribe";
        if (std::string_view(c.error).starts_with("Logon refused")) {
            EXPECT_EQ(subscriptions, 0u);
        }
    }
}

// A desktop clock 3 s fast: the logon is refused for its time, the server's
// clock is asked, and the logon is made once more with it.
TEST(BinanceEndToEnd, AFastClockIsCorrectedWithTheServersTime) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    PeerProcess peer("binance_peer.js", {"--public-key", std::string(kPublicKey), "--api-key", std::string(kApiKey),
                                         "--clock-offset", "-3000"});
    TradingOnPeer trading(peer);
    ASSERT_TRUE(log.wait_for("📡 ✅ User Data Stream subscription successful"));
    // The peer's own report of the subscription can reach the test after the
    // host has logged its answer.
    ASSERT_TRUE(peer.wait_for("subscribed"));
    const auto logons = peer.events("logon");
    ASSERT_EQ(logons.size(), 2u);
    EXPECT_EQ(logons[0]["code"], -1021);
    EXPECT_TRUE(logons[1]["accepted"]) << logons[1].dump();
    EXPECT_LT(std::abs(logons[1]["lateness"].get<double>()), 1000.0);
    EXPECT_EQ(logons[1]["keys"], Json::parse(R"(["apiKey","recvWindow","signature","timestamp"])"));
    std::vector<std::string> methods;
    for (const auto& request : peer.events("request")) methods.push_back(request["method"]);
    EXPECT_EQ(methods, (std::vector<std::string>{"session.logon", "time", "session.logon", "userDataStream.subscribe"}));
    EXPECT_EQ(peer.events("connection").size(), 1u);
    EXPECT_TRUE(trading.sink->named("connection_error").empty());
}

// A revoked key (an answer without id) ends the account for good.
TEST(BinanceEndToEnd, ARevokedKeyEndsTheAccount) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    PeerProcess peer("binance_peer.js",
                     {"--public-key", std::string(kPublicKey), "--api-key", std::string(kApiKey), "--wrapped"});
    TradingOnPeer trading(peer);
    ASSERT_TRUE(log.wait_for("📡 ✅ User Data Stream subscription successful"));
    peer.command({{"cmd", "revoke"}});
    ASSERT_TRUE(log.wait_for("🔑 ❌ WebSocket API authentication failed: "));
    EXPECT_TRUE(log.contains(R"("code":-2015,"msg":"Invalid API-key, IP, or permissions for action.")"));
    ASSERT_TRUE(log.wait_for("🛑 Stopping trading connection attempts - refused by the service: "));
    EXPECT_EQ(trading.sink->named("connection_error")[0].payload,
              "Logon refused: Invalid API-key, IP, or permissions for action. (-2015)");
    EXPECT_TRUE(peer.wait_for("close"));
}

// A market-only connection: the answer to its SUBSCRIBE is an answer, and a
// USD-M futures ticker, which has no quote, still is a ticker.
TEST(BinanceEndToEnd, MarketOnlySubscriptionAnswerAndFuturesTickers) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    // Rolling-window tickers of both forms first: they are no 24 h ticker.
    constexpr std::string_view kFutures = R"([
      {"stream":"btcusdt@ticker_1h","data":{"e":"1hTicker","E":1700000000003,"s":"BTCUSDT","p":"5","P":"0.01",
       "o":"1","h":"2","l":"1","c":"7","w":"1","v":"1","q":"1","O":1,"C":2,"F":1,"L":2,"n":2}},
      {"e":"4hTicker","E":1700000000004,"s":"ETHUSDT","p":"5","P":"0.01","o":"1","h":"2","l":"1","c":"7","w":"1",
       "v":"1","q":"1","O":1,"C":2,"F":1,"L":2,"n":2},
      {"e":"24hrTicker","E":1700000000005,"s":"BTCUSDT","p":"-94.99","P":"-0.22","w":"43033.06","c":"42900.10",
       "Q":"0.005","o":"42995.09","h":"43500.00","l":"42500.00","v":"150000.123","q":"6456000000.12","O":1699913600000,
       "C":1700000000004,"F":1,"L":2,"n":2},
      {"stream":"ethusdt@ticker","data":{"e":"24hrTicker","E":1700000000006,"s":"ETHUSDT","p":"1","P":"0.05",
       "w":"2000","c":"2001","Q":"1","o":"2000","h":"2010","l":"1990","v":"10","q":"20000","O":1,"C":2,"F":1,"L":2,
       "n":2}}
    ])";
    std::optional<PeerProcess> peer;
    peer.emplace("binance_peer.js", std::vector<std::string>{"--public-key", std::string(kPublicKey), "--market",
                                                             write_file(home.tmp() / "market.json", kFutures)});
    wstest::ServiceFixture f;
    f.service.set_parser(create_provider_parser("binance"));
    f.service.set_symbols({"BTCUSDT", "ETHUSDT"});
    f.configure_market(peer->url("ws", "/stream"), "binance");
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));

    ASSERT_TRUE(log.wait_for("📡 ✅ Market stream subscription confirmed (request 1)"));
    // "subscribed" once the service has accepted the SUBSCRIBE, by the call
    // that waited for its answer.
    ASSERT_TRUE(wstest::eventually([&] { return !f.sink->named("subscription_status").empty(); }));
    const auto statuses = f.sink->named("subscription_status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload.dump(), R"({"provider":"binance","status":"subscribed","symbols_count":2})");
    ASSERT_TRUE(wstest::eventually([&] { return f.sink->named("normalized_ticker").size() == 2; }));
    const auto tickers = f.sink->named("normalized_ticker");
    ASSERT_EQ(tickers.size(), 2u);
    EXPECT_EQ(tickers[0].payload["symbol"], "BTCUSDT");
    EXPECT_EQ(tickers[0].payload["price"], 42900.1);
    EXPECT_EQ(tickers[0].payload["high_price"], 43500.0);
    EXPECT_EQ(tickers[0].payload["timestamp"], 1700000000005u);
    EXPECT_TRUE(tickers[0].payload["bid_price"].is_null()) << tickers[0].payload.dump();
    EXPECT_TRUE(tickers[0].payload["ask_price"].is_null()) << tickers[0].payload.dump();
    EXPECT_EQ(tickers[1].payload["symbol"], "ETHUSDT");
    EXPECT_TRUE(tickers[1].payload["bid_price"].is_null()) << tickers[1].payload.dump();
    EXPECT_FALSE(log.contains("Account data NOT processed"));
    EXPECT_FALSE(log.contains("TradeManager is NOT available"));
    peer.reset();  // the server goes: the attempt ends
    EXPECT_TRUE(attempt.wait());
}

// A deposit: the position already holds the change ("u" is its "T"), so the
// change that follows is not counted again; a later one is. Events in the
// listen-key stream's combined form.
TEST(BinanceEndToEnd, APositionThenTheChangeItHoldsCountsTheDepositOnce) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    constexpr std::string_view kDeposit = R"([
      {"e":"outboundAccountPosition","E":1573200697110,"u":1573200697068,"B":[{"a":"USDT","f":"12100","l":"0"}]},
      {"e":"balanceUpdate","E":1573200697111,"a":"USDT","d":"100.00000000","T":1573200697068},
      {"e":"balanceUpdate","E":1573200697200,"a":"USDT","d":"5","T":1573200697150},
      {"e":"listStatus","E":1,"s":"ETHBTC","g":2,"l":"EXEC_STARTED","C":"x","O":[]}
    ])";
    AccountEventsOnPeer run(home, log, kDeposit, "--combined");
    ASSERT_TRUE(run.streamed);
    auto& trading = run.trading;
    EXPECT_TRUE(log.contains("💰 Balance change of USDT skipped: 100 (the balance already holds it)"));
    EXPECT_TRUE(log.contains("💰 Balance update: USDT = 12105 (change 5)"));
    const auto usdt = trading.service.trade_manager()->live_balances->balance("USDT");
    ASSERT_TRUE(usdt);
    EXPECT_EQ(usdt->total, 12105.0);
    EXPECT_EQ(run.shown_totals(), (std::vector<double>{12100.0, 12105.0}));
}

// Account events out of order and repeated: a late, older position never
// replaces a newer one, nor does a change the newer one holds count again;
// two deposits cleared in one millisecond both count, and a repeated
// delivery of one of them does not.
TEST(BinanceEndToEnd, AnOlderPositionNeverReplacesANewerOneAndSameMillisecondChangesAreToldApart) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    constexpr std::string_view kEvents = R"([
      {"e":"outboundAccountPosition","E":1573200697400,"u":1573200697300,"B":[{"a":"USDT","f":"12100","l":"0"}]},
      {"e":"outboundAccountPosition","E":1573200697401,"u":1573200697200,"B":[{"a":"USDT","f":"12050","l":"0"}]},
      {"e":"balanceUpdate","E":1573200697402,"a":"USDT","d":"50.00000000","T":1573200697250},
      {"e":"balanceUpdate","E":1573200697500,"a":"USDT","d":"10.00000000","T":1573200697450},
      {"e":"balanceUpdate","E":1573200697501,"a":"USDT","d":"10.00000000","T":1573200697450},
      {"e":"balanceUpdate","E":1573200697501,"a":"USDT","d":"10.00000000","T":1573200697450},
      {"e":"listStatus","E":1,"s":"ETHBTC","g":2,"l":"EXEC_STARTED","C":"x","O":[]}
    ])";
    AccountEventsOnPeer run(home, log, kEvents, "--wrapped");
    ASSERT_TRUE(run.streamed);
    auto& trading = run.trading;
    EXPECT_TRUE(log.contains("📊 Position of USDT skipped: older than the one held"));
    const auto usdt = trading.service.trade_manager()->live_balances->balance("USDT");
    ASSERT_TRUE(usdt);
    EXPECT_EQ(usdt->total, 12120.0);
    EXPECT_EQ(run.shown_totals(), (std::vector<double>{12100.0, 12110.0, 12120.0}));
}

// Execution reports are the account's only word of its orders: an order not
// held is made from its report, and one expired by the self-trade
// prevention (EXPIRED_IN_MATCH) is finished.
TEST(BinanceEndToEnd, ExecutionReportsMakeTheOrdersAndAnOrderExpiredInMatchIsFinished) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    constexpr std::string_view kEvents = R"([
      {"e":"executionReport","E":1,"s":"BTCUSDT","c":"c-11","S":"BUY","o":"LIMIT","q":"2","p":"100","x":"NEW",
       "X":"NEW","r":"NONE","i":11,"z":"0","L":"0","n":"0","N":null,"t":-1},
      {"e":"executionReport","E":2,"s":"BTCUSDT","c":"c-12","S":"SELL","o":"LIMIT","q":"1","p":"110","x":"NEW",
       "X":"NEW","r":"NONE","i":12,"z":"0","L":"0","n":"0","N":null,"t":-1},
      {"e":"executionReport","E":3,"s":"BTCUSDT","c":"c-11","S":"BUY","o":"LIMIT","q":"2","p":"100",
       "x":"TRADE_PREVENTION","X":"EXPIRED_IN_MATCH","r":"NONE","i":11,"z":"0","L":"0","n":"0","N":null,"t":-1},
      {"e":"listStatus","E":1,"s":"ETHBTC","g":2,"l":"EXEC_STARTED","C":"x","O":[]}
    ])";
    AccountEventsOnPeer run(home, log, kEvents, "--wrapped");
    ASSERT_TRUE(run.streamed);
    auto& trading = run.trading;
    const auto orders = trading.service.trade_manager()->live_orders;
    EXPECT_FALSE(orders->order("11")) << "expired in the match: finished";
    const auto held = orders->order("12");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->client_order_id, "c-12");
    EXPECT_EQ(held->side, trademanager::Side::Short);
    EXPECT_EQ(held->price, 110);
    EXPECT_EQ(held->status, trademanager::OrderStatus::New);
    std::vector<std::string> told;
    for (const auto& e : trading.sink->named("order_update"))
        told.push_back(e.payload["order_id"].get<std::string>() + " " + e.payload["status"].get<std::string>());
    EXPECT_EQ(told, (std::vector<std::string>{"11 New", "12 New", "11 Expired"}));
}

// The server ends the market session: the old socket is read on until the
// new one's subscription is answered, however late the service answers, so
// a book change in between reaches the page; only then does it close.
TEST(BinanceEndToEnd, TheOldMarketSocketClosesOnceTheNewOnesSubscriptionIsAnswered) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    std::optional<PeerProcess> server;
    server.emplace("binance_peer.js", std::vector<std::string>{"--public-key", std::string(kPublicKey), "--answer-delay", "400"});
    auto& peer = *server;
    wstest::AdapterFixture f{"binance", std::chrono::milliseconds(20)};
    f.service.set_symbols({"BTCUSDT"});
    f.service.set_market_config(connect::MarketDataConfig{"binance", peer.url("ws", "/stream"), std::nullopt});
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));
    ASSERT_TRUE(wstest::eventually([&] { return f.sink->named("subscription_status").size() == 1; }));

    peer.command({{"cmd", "market-shutdown"}});
    ASSERT_TRUE(peer.wait_for("subscribe", 2)) << "the replacing socket subscribes";
    peer.command({{"cmd", "market-send"},
                  {"peer", 1},
                  {"text", R"({"stream":"btcusdt@bookTicker","data":{"u":7,"s":"BTCUSDT","b":"41990.5","B":"2",)"
                           R"("a":"42000.2","A":"3"}})"}});
    ASSERT_TRUE(wstest::eventually([&] {
        for (const auto& e : peer.events("close"))
            if (e["id"] == 1) return true;
        return false;
    }));
    std::optional<std::size_t> answered, closed;
    const auto events = peer.events();
    std::size_t streamed = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i]["event"] == "streamed" && ++streamed == 2) answered = i;
        if (events[i]["event"] == "close" && events[i]["id"] == 1 && !closed) closed = i;
    }
    ASSERT_TRUE(answered && closed);
    EXPECT_LT(*answered, *closed) << "the old socket closed before the new subscription was answered";
    const auto books = f.sink->named("normalized_book_ticker");
    ASSERT_FALSE(books.empty());
    EXPECT_EQ(books.back().payload["bid_price"], 41990.5) << "the change sent in the gap reached the page";
    EXPECT_TRUE(log.contains("🌐 ✅ Replacing market data connection subscribed - closing the old one"));
    EXPECT_TRUE(f.sink->named("connection_error").empty());
    server.reset();  // the server goes: the attempt ends
    EXPECT_TRUE(attempt.wait());
}

// A refused SUBSCRIBE is told to the page with its symbols; a list beyond a
// connection's 1024 streams is refused before anything is sent.
TEST(BinanceEndToEnd, ARefusedMarketSubscriptionNamesItsSymbols) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    std::optional<PeerProcess> peer;
    peer.emplace("binance_peer.js", std::vector<std::string>{"--public-key", std::string(kPublicKey), "--refuse-market"});
    wstest::ServiceFixture f;
    f.service.set_parser(create_provider_parser("binance"));
    f.service.set_symbols({"BTCUSDT", "ETHUSDT"});
    f.configure_market(peer->url("ws", "/stream"), "binance");
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));
    ASSERT_TRUE(wstest::eventually([&] { return !f.sink->named("connection_error").empty(); }));
    EXPECT_EQ(f.sink->named("connection_error")[0].payload,
              "Subscription refused for BTCUSDT, ETHUSDT: Invalid request: unknown stream (2)");
    EXPECT_TRUE(log.wait_for("📡 ❌ Market stream subscription refused (request 1): Invalid request: unknown stream (2)"));
    EXPECT_TRUE(f.sink->named("subscription_status").empty()) << "never told \"subscribed\"";

    std::vector<std::string> many;
    for (int i = 0; i < 513; ++i) many.push_back("S" + std::to_string(i) + "USDT");
    f.service.set_symbols(many);
    const auto refused = run(f.service.bulk_subscribe());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Too many symbols for one Binance connection: 513 symbols need 1026 streams, at most 1024 are allowed");
    // The streams the connection holds count, not the entries of the list.
    std::vector<std::string> repeated(many.begin(), many.begin() + 512);
    repeated.push_back(repeated.front());
    f.service.set_symbols(repeated);
    EXPECT_TRUE(run(f.service.bulk_subscribe()));
    ASSERT_TRUE(peer->wait_for("subscribe", 2));
    EXPECT_EQ(peer->events("subscribe").back()["params"].size(), 1024u);
    peer.reset();
    EXPECT_TRUE(attempt.wait());
}

TEST(BinanceEndToEnd, ARejectedLogonIsLoggedWithTheAnswer) {
    quintavo::testing::TempHome home;
    wstest::LogCapture log;
    // The peer expects another API key: the signature verifies but the logon is refused.
    PeerProcess peer("binance_peer.js", {"--public-key", std::string(kPublicKey), "--api-key", "other"});
    connect::WebSocketService service(quintavo::testing::network_lanes()->websocket(), "binance");
    prepare_trading(service, std::make_shared<wstest::RecordingSink>());
    const auto started = start_trading(service, peer);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(log.wait_for("🔑 ❌ WebSocket API authentication failed: "));
    EXPECT_TRUE(log.contains(R"("status":401,"error":{"code":-1022,"msg":"Signature for this request is not valid."}})"));
    // The peer reports the logon on its own output, which may be read after
    // the service has logged the answer.
    ASSERT_TRUE(peer.wait_for("logon"));
    EXPECT_TRUE(peer.events("logon")[0]["verified"]);
    for (const auto& request : peer.events("request"))
        EXPECT_NE(request["method"], "userDataStream.subscribe") << "the subscription waits for the logon's answer";
    async::block_on(async::runtime(), service.stop_all());
}

}  // namespace
}  // namespace quintavo::providers
