// What the page is shown of a market stream, end to end: real adapters behind
// the WebSocket service, npm's ws and socket.io servers sending frames in the
// services' documented forms, the market manager's events as the page gets
// them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/webrequest/webrequest_service.h"
#include "account/connect/websocket/connection_supervisor.h"
#include "account/connect/websocket/market_data_connection.h"
#include "account/providers/provider_parser.h"
#include "core/async/owned_task.h"
#include "peer_test.h"

namespace quintavo::providers {
namespace {

using namespace std::chrono_literals;
using quintavo::wstest::PeerProcess;
using quintavo::wstest::ServiceFixture;

class MarketFeed : public wstest::PeerTest {};

// The payloads of `event` for `symbol`, in the order the page got them.
std::vector<Json> payloads(const ServiceFixture& f, std::string_view event, std::string_view symbol) {
    std::vector<Json> out;
    for (const auto& e : f.sink->named(event))
        if (e.payload["symbol"] == symbol) out.push_back(e.payload);
    return out;
}

void send(PeerProcess& peer, const std::string& text) { peer.command({{"cmd", "send"}, {"text", text}}); }

// Binance's 24 h ticker of BTCUSDT in the combined form, closing at `close`.
std::string btc_ticker(const char* close) {
    return fmt::format(R"({{"stream":"btcusdt@ticker","data":{{"e":"24hrTicker","E":1700000000001,"s":"BTCUSDT",)"
                       R"("p":"10","P":"0.02","o":"41990","h":"42100","l":"41900","c":"{}","v":"10",)"
                       R"("b":"41999.5","B":"1","a":"42000.5","A":"1"}}}})",
                       close);
}

// A fixture's service with the real adapter of `provider`.
void use_adapter(ServiceFixture& f, std::string_view provider) { f.service.set_parser(create_provider_parser(provider)); }

// Two tickers, two best bids and three trades of one symbol in one burst,
// then quiet: the page ends on the last of each, not on the first.
TEST_F(MarketFeed, AfterABurstThenQuietThePageShowsTheLastTickerBookAndTrade) {
    use_adapter(f, "binance");
    PeerProcess peer("ws_peer.js", {});
    f.configure_market(peer.url("ws", "/stream"));
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return f.flag->get(); }));

    auto book = [](int u, const char* bid) {
        return fmt::format(R"({{"stream":"btcusdt@bookTicker","data":{{"u":{},"s":"BTCUSDT","b":"{}","B":"2",)"
                           R"("a":"42060.2","A":"3"}}}})",
                           u, bid);
    };
    auto trade = [](int id, const char* price) {
        return fmt::format(R"({{"stream":"btcusdt@trade","data":{{"e":"trade","E":1700000000003,"s":"BTCUSDT",)"
                           R"("t":{},"p":"{}","q":"0.5","T":1700000000003,"m":true,"M":true}}}})",
                           id, price);
    };
    for (const auto& frame : {btc_ticker("42000"), book(1, "41999.9"), trade(1, "42000.1"), trade(2, "42010"),
                              btc_ticker("42050"), book(2, "42049.9"), trade(3, "42050.5")})
        send(peer, frame);

    auto last_is = [&](std::string_view event, std::string_view key, double value) {
        return wstest::eventually([&] {
            auto got = payloads(f, event, "BTCUSDT");
            return !got.empty() && got.back()[key] == value;
        });
    };
    EXPECT_TRUE(last_is("normalized_ticker", "price", 42050)) << "the burst's last ticker";
    EXPECT_TRUE(last_is("normalized_book_ticker", "bid_price", 42049.9)) << "the burst's last best bid";
    EXPECT_TRUE(last_is("normalized_trade", "price", 42050.5)) << "the burst's last trade";
    // The rate holds: no more events than records, and one window held back
    // at least the middle trade unless the frames came more than 50 ms apart.
    std::this_thread::sleep_for(120ms);
    EXPECT_LE(payloads(f, "normalized_ticker", "BTCUSDT").size(), 2u);
    EXPECT_LE(payloads(f, "normalized_book_ticker", "BTCUSDT").size(), 2u);
    EXPECT_LE(payloads(f, "normalized_trade", "BTCUSDT").size(), 3u);

    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
}

// The server ends the market stream's session (it shuts down): a new socket
// is opened and subscribed while the old one is still read, and only then
// is the old one closed; the page's tickers go on without a gap and the
// attempt goes on with the new socket.
TEST_F(MarketFeed, AServerShutdownHandsTheStreamToANewSocketBeforeTheOldCloses) {
    use_adapter(f, "binance");
    f.service.set_symbols({"BTCUSDT"});
    // This peer never answers a SUBSCRIBE: the old socket closes when the
    // wait for the answer is over (the service's answer ends it sooner).
    auto timings = f.service.timings();
    timings.subscription_answer_wait = 300ms;
    f.service.set_timings(timings);
    PeerProcess peer("ws_peer.js", {});
    f.configure_market(peer.url("ws", "/stream"));
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("message")) << "the first socket's SUBSCRIBE";

    auto send_to = [&](int id, const std::string& text) { peer.command({{"cmd", "send"}, {"id", id}, {"text", text}}); };
    send_to(1, btc_ticker("42000"));
    send_to(1, R"({"e":"serverShutdown","E":1700000000002})");
    send_to(1, btc_ticker("42010"));  // what the old socket sends meanwhile is still shown
    ASSERT_TRUE(peer.wait_for("connection", 2)) << Json(peer.events()).dump();
    ASSERT_TRUE(peer.wait_for("close")) << "the old socket is closed once the new one is subscribed";

    std::vector<std::string> order;
    for (const auto& e : peer.events()) {
        if (e.value("event", "") == "message" && e.value("id", 0) == 2) order.push_back("second subscribed");
        if (e.value("event", "") == "close") order.push_back(fmt::format("{} closed", e.value("id", 0)));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"second subscribed", "1 closed"}));
    EXPECT_EQ(parse_json(peer.events("message").back()["text"].get<std::string>())->value("method", ""), "SUBSCRIBE");

    send_to(2, btc_ticker("42020"));
    ASSERT_TRUE(wstest::eventually([&] {
        auto got = payloads(f, "normalized_ticker", "BTCUSDT");
        return !got.empty() && got.back()["price"] == 42020;
    }));
    std::vector<double> shown;
    for (const auto& t : payloads(f, "normalized_ticker", "BTCUSDT")) shown.push_back(t["price"]);
    EXPECT_EQ(shown, (std::vector<double>{42000, 42010, 42020}));
    EXPECT_TRUE(f.sink->named("connection_error").empty());
    EXPECT_TRUE(f.service.status().market_data_connected);
    EXPECT_EQ(peer.events("connection").size(), 2u);

    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
}

constexpr const char* kFxcmToken = "fx-tok-7c21";

// After a drop, an FXCM feed of 16 pairs whose every /subscribe takes longer
// than the pings allow in total: the reconnected socket answers pings while
// it subscribes and prices come again; one reconnect, not a cycle of them.
TEST_F(MarketFeed, AnFxcmFeedOf16PairsWithASlowSubscribeComesBackAfterADrop) {
    use_adapter(f, "fxcm");
    f.service.set_webrequest_service(
        std::make_shared<connect::WebRequestService>(std::make_shared<connect::HttpClient>()));
    std::vector<std::string> pairs = {"EURUSD", "GBPUSD", "USDJPY", "USDCHF", "AUDUSD", "USDCAD", "NZDUSD", "EURGBP",
                                      "EURJPY", "GBPJPY", "EURCHF", "AUDJPY", "EURAUD", "GBPCHF", "CADJPY", "XAUUSD"};
    f.service.set_symbols(pairs);
    connect::ConnectionTimings timings = f.service.timings();
    timings.client.idle = 1s;  // the host's idle watchdog, shrunk: 16 posts take twice as long
    f.service.set_timings(timings);
    PeerProcess peer("socketio_peer.js", {"--token", kFxcmToken, "--ping-interval", "200", "--ping-timeout", "400",
                                          "--subscribe-delay", "120"});
    f.configure_market(peer.url("ws", "/socket.io/"), "fxcm", kFxcmToken);
    auto supervisor = async::OwnedTask::spawn(connect::run_connection_loop(f.service, "market"));

    ASSERT_TRUE(peer.wait_for("http_subscribed", 16, 10s)) << "the first connection subscribes all 16";
    peer.command({{"cmd", "drop"}});
    ASSERT_TRUE(peer.wait_for("connection", 2));
    ASSERT_TRUE(peer.wait_for("http_subscribed", 32, 10s)) << "the reconnect subscribes all 16 again";
    const auto posts = peer.events("http_subscribe");
    for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(posts[i]["authorized"], true) << "post " << i;

    peer.command({{"cmd", "emit"},
                  {"name", "XAU/USD"},
                  {"data", R"({"Updated":1504167248,"Rates":[1925.1,1925.5,1930.2,1920.4],"Symbol":"XAU/USD"})"}});
    // The answers to the posts carried the pairs' quotes; the event's comes after.
    ASSERT_TRUE(wstest::eventually([&] {
        const auto got = payloads(f, "normalized_ticker", "XAUUSD");
        return !got.empty() && got.back()["timestamp"] == 1504167248000u;
    })) << "prices again after the reconnect";
    const auto ticker = payloads(f, "normalized_ticker", "XAUUSD").back();
    EXPECT_EQ(ticker["timestamp"], 1504167248000u) << "Updated in seconds";
    EXPECT_TRUE(ticker["open_price"].is_null());
    EXPECT_TRUE(ticker["price_change"].is_null());
    EXPECT_TRUE(ticker["price_change_percent"].is_null());
    EXPECT_EQ(ticker["high_price"], 1930.2);
    EXPECT_EQ(peer.events("connection").size(), 2u) << "the reconnected socket was never cut";
    EXPECT_FALSE(log.contains("🌐 ❌ WebSocket error")) << "no watchdog cut";

    f.service.set_should_reconnect(false);
    peer.command({{"cmd", "drop"}});
    async::block_on(async::runtime(), supervisor.ended());
}

// A stop while an FXCM feed's /subscribe post is still unanswered (each
// takes 30 s here) ends the subscribing at once: the stop returns with
// nothing of the service still running, and no further post goes out.
TEST_F(MarketFeed, AStopDuringASlowFxcmSubscriptionEndsItAtOnce) {
    f.service.set_webrequest_service(
        std::make_shared<connect::WebRequestService>(std::make_shared<connect::HttpClient>()));
    f.service.set_symbols({"EURUSD", "GBPUSD", "USDJPY", "XAUUSD"});
    PeerProcess peer("socketio_peer.js", {"--token", kFxcmToken, "--subscribe-delay", "30000"});
    async::block_on(async::runtime(), f.service.switch_provider("fxcm", peer.url("ws", "/socket.io/"), kFxcmToken));
    ASSERT_TRUE(peer.wait_for("http_subscribe", 1, 10s));

    auto stopping = std::async(std::launch::async, [&] { async::block_on(async::runtime(), f.service.stop_all()); });
    ASSERT_EQ(stopping.wait_for(3s), std::future_status::ready) << "the stop waited for the pending post";
    EXPECT_TRUE(f.service.idle());
    EXPECT_TRUE(peer.wait_for("http_subscribe_abandoned")) << "the pending post was given up";
    EXPECT_TRUE(peer.wait_for("disconnect"));
    EXPECT_EQ(peer.events("http_subscribe").size(), 1u) << "no post after the stop";
    EXPECT_TRUE(f.sink->named("subscription_status").empty());
}

// Bybit: a ticker delta of a symbol the adapter has no snapshot of (it was
// subscribed another way) shows only what it carries; a publicTrade frame of
// three trades ends on the latest.
TEST_F(MarketFeed, ABybitDeltaWithoutASnapshotShowsOnlyWhatItCarries) {
    use_adapter(f, "bybit");
    PeerProcess peer("bybit_peer.js", {});
    f.configure_market(peer.url("ws", "/v5/public/linear"), "bybit");
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return f.flag->get(); }));

    send(peer, R"({"topic":"tickers.SOLUSDT","type":"delta","data":{"symbol":"SOLUSDT","lastPrice":"150.25",)"
               R"("bid1Price":"150.2","bid1Size":"12","ask1Price":"150.3","ask1Size":"9"},"cs":24987956059,"ts":1673272861686})");
    ASSERT_TRUE(wstest::eventually([&] { return !payloads(f, "normalized_ticker", "SOLUSDT").empty(); }));
    const auto ticker = payloads(f, "normalized_ticker", "SOLUSDT").front();
    EXPECT_EQ(ticker["price"], 150.25);
    EXPECT_EQ(ticker["bid_price"], 150.2);
    EXPECT_EQ(ticker["ask_price"], 150.3);
    EXPECT_EQ(ticker["timestamp"], 1673272861686u);
    for (const char* key : {"open_price", "high_price", "low_price", "price_change", "price_change_percent", "volume"})
        EXPECT_TRUE(ticker[key].is_null()) << key << " is not in the frame: " << ticker.dump();

    send(peer, R"({"topic":"publicTrade.SOLUSDT","type":"snapshot","ts":1672304486868,"data":[)"
               R"({"T":1672304486865,"s":"SOLUSDT","S":"Buy","v":"1","p":"150.1","L":"PlusTick","i":"a1","BT":false},)"
               R"({"T":1672304486866,"s":"SOLUSDT","S":"Sell","v":"2","p":"150.0","L":"MinusTick","i":"a2","BT":false},)"
               R"({"T":1672304486867,"s":"SOLUSDT","S":"Buy","v":"3","p":"150.4","L":"PlusTick","i":"a3","BT":false}]})");
    EXPECT_TRUE(wstest::eventually([&] {
        auto trades = payloads(f, "normalized_trade", "SOLUSDT");
        return !trades.empty() && trades.back()["price"] == 150.4;
    })) << "the frame's latest trade is the last the page is shown";

    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

}  // namespace
}  // namespace quintavo::providers
