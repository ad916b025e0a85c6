// The Bybit adapter behind the WebSocket service, end to end against a peer
// that checks the signed login like the exchange and streams public and
// private topics.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/connect/websocket/connection_supervisor.h"
#include "account/connect/websocket/market_data_connection.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/runtime.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::providers {
namespace {

using namespace std::chrono_literals;
using quintavo::testing::LogCapture;
using quintavo::testing::RecordingSink;
using wstest::PeerProcess;

class BybitEndToEnd : public ::testing::Test {
protected:
    BybitEndToEnd() {
        service.set_app_handle(sink);
        service.set_connection_status_ref(flag);
        connect::ConnectionTimings timings;
        timings.client.connect = 3s;
        timings.client.idle = 5s;
        timings.backoff_unit = 20ms;
        service.set_timings(timings);
        trades->set_app_handle(sink);
        service.replace_trade_manager(trades);
    }

    static void send(PeerProcess& peer, std::string_view text) {
        peer.command({{"cmd", "send"}, {"text", std::string(text)}});
    }

    testing::TempHome home;
    LogCapture log;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    connect::SharedFlag flag = std::make_shared<Locked<bool>>(false);
    connect::WebSocketService service{quintavo::testing::network_lanes()->websocket(), "bybit"};
    std::shared_ptr<trademanager::TradeManager> trades =
        std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{});
};

TEST_F(BybitEndToEnd, TheLoginPassesTheExchangesCheckAndPrivateTopicsReachTheLiveManagers) {
    ASSERT_EQ(service.parser()->name(), "bybit");
    trademanager::Order order;
    order.order_id = "o1";
    order.instrument.symbol = "BTCUSDT";
    trades->replace_orders({order});
    trademanager::Position position;
    position.position_id = "BTCUSDT_bybit";
    position.instrument.symbol = "BTCUSDT";
    trades->replace_positions({position});

    PeerProcess peer("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
    service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws", "/v5/private"), "KEY1", "SECRET-1", ""});
    auto attempt = wstest::start(connect::run_trading_connection(service));
    ASSERT_TRUE(peer.wait_for("subscribe", 4));
    auto auth = peer.events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["valid"], true) << auth[0].dump();
    std::vector<Json> topics;
    for (const auto& s : peer.events("subscribe")) topics.push_back(s["topics"]);
    EXPECT_EQ(topics, (std::vector<Json>{Json::array({"wallet"}), Json::array({"position"}), Json::array({"order"}),
                                         Json::array({"execution"})}));
    EXPECT_EQ(peer.events("message").front()["text"].get<std::string>().find("SECRET-1"), std::string::npos);

    send(peer, R"({"topic":"order","id":"1","creationTime":1700000000100,"data":[{"orderId":"o1","symbol":"BTCUSDT",
        "side":"Buy","orderType":"Limit","orderStatus":"PartiallyFilled","qty":"2","cumExecQty":"1","avgPrice":"100.5",
        "cumExecFee":"0.1"}]})");
    send(peer, R"({"topic":"wallet","creationTime":1700000000200,"data":[{"accountType":"UNIFIED","coin":[
        {"coin":"USDT","walletBalance":"1000","availableToWithdraw":"750"}]}]})");
    send(peer, R"({"topic":"position","creationTime":1700000000300,"data":[{"symbol":"BTCUSDT","size":"1",
        "markPrice":"101","unrealisedPnl":"0.5","curRealisedPnl":"0","positionIM":"10"}]})");
    send(peer, R"({"topic":"execution","creationTime":1700000000400,"data":[{"execId":"e1","orderId":"o1",
        "symbol":"BTCUSDT","side":"Buy","execQty":"1","execPrice":"100.5","execFee":"0.1","execType":"Trade",
        "execTime":"1700000000350"}]})");
    // The trade is held before its event goes out: wait for the event.
    ASSERT_TRUE(wstest::eventually([&] { return !sink->named("trade_update").empty(); }));

    auto updated = *trades->live_orders->order("o1");
    EXPECT_EQ(updated.status, trademanager::OrderStatus::PartiallyFilled);
    EXPECT_EQ(updated.filled_quantity, 1);
    EXPECT_EQ(updated.timestamp, 1700000000100u);
    auto balance = *trades->live_balances->balance("USDT");
    EXPECT_EQ(balance.total, 1000);
    EXPECT_EQ(balance.locked, 250);
    auto valued = *trades->live_positions->position("BTCUSDT_bybit");
    EXPECT_EQ(valued.current_price, 101);
    EXPECT_EQ(valued.unrealized_pnl, 0.5);
    EXPECT_EQ(trades->live_trades->trade("e1")->timestamp, 1700000000350u);
    EXPECT_EQ(sink->named("balance_update").size(), 1u);
    EXPECT_EQ(sink->named("position_update").size(), 1u);
    EXPECT_EQ(sink->named("trade_update").size(), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("SECRET-1"), std::string::npos) << line;

    peer.command({{"cmd", "close"}});
    auto result = attempt.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

TEST_F(BybitEndToEnd, AWrongSecretIsRefusedByThePeer) {
    PeerProcess peer("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
    service.set_trading_config(connect::TradingConfig{"bybit", peer.url("ws"), "KEY1", "other", ""});
    auto attempt = wstest::start(connect::run_trading_connection(service));
    ASSERT_TRUE(peer.wait_for("auth"));
    EXPECT_EQ(peer.events("auth")[0]["valid"], false);
    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

TEST_F(BybitEndToEnd, PublicTopicsAreSubscribedInGroupsAndReachTheMarketManager) {
    PeerProcess peer("bybit_peer.js", {});
    service.set_market_config(connect::MarketDataConfig{"bybit", peer.url("ws", "/v5/public/linear"), std::nullopt});
    auto attempt = wstest::start(connect::run_market_data_connection(service));
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return service.status().connection_state == connect::ConnectionState::Connected; }));

    std::vector<std::string> symbols;
    for (int i = 0; i < 12; ++i) symbols.push_back("SYM" + std::to_string(i));
    symbols[0] = "BTCUSDT";
    service.set_symbols(symbols);
    auto subscribed = async::block_on(async::runtime(), service.bulk_subscribe());
    ASSERT_TRUE(subscribed) << subscribed.error();
    ASSERT_TRUE(peer.wait_for("subscribe", 6));
    std::vector<std::size_t> sizes;
    for (const auto& s : peer.events("subscribe")) sizes.push_back(s["topics"].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 2, 10, 2, 10, 2}));
    EXPECT_EQ(peer.events("subscribe")[4]["topics"][0], "orderbook.1.BTCUSDT");

    send(peer, R"({"topic":"tickers.BTCUSDT","type":"snapshot","ts":1700000000000,"cs":1,"data":{"symbol":"BTCUSDT",
        "lastPrice":"100","prevPrice24h":"90","highPrice24h":"110","lowPrice24h":"80","volume24h":"5",
        "price24hPcnt":"0.1111","bid1Price":"99.5","ask1Price":"100.5"}})");
    send(peer, R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1700000000001,"data":[
        {"T":1700000000001,"s":"BTCUSDT","S":"Sell","v":"0.5","p":"100","i":"t1","BT":false}]})");
    send(peer, R"({"topic":"orderbook.1.BTCUSDT","type":"snapshot","ts":1700000000002,"data":{"s":"BTCUSDT",
        "b":[["99.5","3"]],"a":[["100.5","4"]],"u":1,"seq":1},"cts":1})");
    ASSERT_TRUE(wstest::eventually([&] { return sink->named("normalized_book_ticker").size() == 1; }));
    ASSERT_EQ(sink->named("normalized_ticker").size(), 1u);
    EXPECT_EQ(sink->named("normalized_trade")[0].payload,
              Json::parse(R"({"symbol":"BTCUSDT","price":100,"quantity":0.5,"is_buyer_maker":true,"timestamp":1700000000001})"));
    EXPECT_EQ(sink->named("normalized_book_ticker")[0].payload,
              Json::parse(R"({"symbol":"BTCUSDT","bid_price":99.5,"bid_quantity":3,"ask_price":100.5,"ask_quantity":4,"timestamp":1700000000002})"));

    // A delta with only a new price keeps the book's quotes. The manager
    // lets one ticker of a symbol through per interval, so the delta is
    // repeated until it gets through.
    ASSERT_TRUE(wstest::eventually([&] {
        send(peer, R"({"topic":"tickers.BTCUSDT","type":"delta","ts":1700000000100,"cs":2,"data":{"symbol":"BTCUSDT",
            "lastPrice":"101"}})");
        std::this_thread::sleep_for(30ms);
        return sink->named("normalized_ticker").size() >= 2;
    }));
    auto delta = sink->named("normalized_ticker")[1].payload;
    EXPECT_EQ(delta["price"], 101);
    EXPECT_EQ(delta["bid_price"], 99.5);
    EXPECT_EQ(delta["ask_price"], 100.5);
    EXPECT_EQ(delta["open_price"], 90);
    EXPECT_EQ(delta["price_change"], 11);
    EXPECT_EQ(delta["timestamp"], 1700000000100u);

    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

}  // namespace
}  // namespace quintavo::providers
