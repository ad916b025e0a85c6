// The broker adapter behind a real connection: npm's stock socket.io 4
// server logs the terminal in and sends its market and account messages.
#include <gtest/gtest.h>

#include "account/connect/websocket/market_data_connection.h"
#include "account/providers/provider_parser.h"
#include "account/trademanager/trade_manager.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::providers {
namespace {

using quintavo::wstest::LogCapture;
using quintavo::wstest::PeerProcess;
using quintavo::wstest::ServiceFixture;

// Handed to both the peer and the service, so the login can succeed. The first test also searches
// the log and event payloads for this exact text.
constexpr const char* kPassword = "pw-7c1e9b";

// Wires a service with the zephrel parser to a trade manager and a recording sink. The tests drive
// the peer process by commands and then look at three places: the captured log, the events in the
// sink and the live state of the trade manager.
class ZephrelOverSocketIo : public ::testing::Test {
protected:
    testing::TempHome home;
    LogCapture log;
    ServiceFixture f;
    // The fixture keeps its own pointer to the manager it gives the service, so a test can read
    // the orders, positions and balances that the connection fills in.
    std::shared_ptr<trademanager::TradeManager> trades =
        std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{});

    // Runs before a test starts the connection, so the parser and the manager are in place when
    // the first broker message comes in.
    void SetUp() override {
        f.service.set_parser(create_provider_parser("zephrel"));
        trades->set_app_handle(f.sink);
        f.service.replace_trade_manager(trades);
    }
    // The text is parsed here and goes to the peer as a JSON object, which the peer then sends to
    // the client. A malformed literal fails in the test itself and not somewhere behind the
    // socket.
    void send(PeerProcess& peer, const char* message) {
        peer.command({{"cmd", "send"}, {"data", Json::parse(message)}});
    }
    // Polls, because the event is produced by the running connection some time after the peer was
    // told to send.
    bool arrived(const char* event) {
        return wstest::eventually([&] { return !f.sink->named(event).empty(); });
    }
};

TEST_F(ZephrelOverSocketIo, TheLoginIsAnsweredAndEveryMessageReachesItsEvent) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/", "--password", kPassword});
    f.configure_market(peer.url("ws", "/socketio/"), "zephrel");
    // The plus sign is accepted and dropped: "+1001" must reach the peer as the number 1001, as
    // the login check below shows.
    f.set_trading("unused", "+1001", kPassword);
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));

    ASSERT_TRUE(peer.wait_for("message"));
    EXPECT_EQ(peer.events("message")[0]["data"],
              Json::parse(std::string(R"({"account_number":1001,"password":")") + kPassword + R"(","type":"terminal_login"})"));
    ASSERT_TRUE(log.wait_for("🔑 ✅ Authentication successful!"));
    // The log line and the status events are separate signals, so the second status is awaited as
    // well before the exact order is compared.
    ASSERT_TRUE(wstest::eventually([&] { return f.status_events().size() == 2; }));
    EXPECT_EQ(f.status_events(), (std::vector<std::string>{"connecting", "connected"}));

    send(peer, R"({"type":"Tick","symbol":"EURUSD","last":1.1,"bid":1.09,"ask":1.11,"volume":5,"timestamp":123})");
    send(peer, R"({"type":"Trade","symbol":"BTCUSD","price":100.5,"quantity":0.25,"side":"sell","timestamp":124})");
    send(peer, R"({"type":"Depth","symbol":"XAUUSD","bids":[[2000.5,1]],"asks":[[2001,2]],"timestamp":125})");
    send(peer, R"({"type":"order_update","account_number":1001,"pending_orders":[{"order_id":987,"symbol":"BTCUSDT",)"
               R"("side":"Buy","order_type":"Limit","volume":0.5,"price":1.25,"created_at":55}]})");
    send(peer, R"({"type":"position_update","account_number":1001,"positions":[{"position_id":11,"symbol":"EURUSD",)"
               R"("side":"Short","volume":2,"entry_price":1.4,"current_price":1.5,"unrealized_pnl":-0.2,"commission":0,)"
               R"("swap":0,"opened_at":100,"updated_at":200}]})");
    send(peer, R"({"type":"balance_update","account_number":1001,"balance":100,"equity":99,"free_margin":80,"margin":20})");
    send(peer, R"({"type":"history_update","account_number":1001,"closed_positions":[],"total_count":0,"timestamp":9})");
    send(peer, R"({"type":"execution_result","success":true,"symbol":"EURUSD","volume":0.5,"execution_price":1.1})");

    // The execution result is sent last and leads to a log line, not to an event, so the log is
    // what the test waits on. The seven other messages are then awaited by event name.
    ASSERT_TRUE(log.wait_for("✅ BROKER: 0.5 EURUSD executed at 1.1"));
    for (const char* event : {"normalized_ticker", "normalized_trade", "normalized_book_ticker", "orders_batch_update",
                              "positions_batch_update", "balance_update", "history_update"})
        EXPECT_TRUE(arrived(event)) << event;
    EXPECT_EQ(f.sink->named("normalized_ticker").at(0).payload["market_type"], "Mixed");
    EXPECT_EQ(f.sink->named("normalized_ticker").at(0).payload["timestamp"], 123);
    // The tick carries no day figures: the page gets null, never the price
    // standing in for them or a change of 0 %.
    for (const char* figure : {"price_change_percent", "price_change", "open_price", "high_price", "low_price"})
        EXPECT_TRUE(f.sink->named("normalized_ticker").at(0).payload[figure].is_null()) << figure;
    // The broker's "sell" becomes is_buyer_maker true: the seller was the aggressor, so the
    // buyer's order was the resting one.
    EXPECT_EQ(f.sink->named("normalized_trade").at(0).payload["is_buyer_maker"], true);
    EXPECT_EQ(f.sink->named("normalized_book_ticker").at(0).payload["symbol"], "XAUUSD");
    EXPECT_EQ(f.sink->named("normalized_book_ticker").size(), 1u) << "a tick reaches only the ticker";
    // Numeric broker ids become text keys, 987 turning into "987". The available balance is the
    // free_margin of 80, not the balance of 100.
    EXPECT_EQ(trades->live_orders->order("987")->price, 1.25);
    EXPECT_EQ(trades->live_positions->position("11")->side, trademanager::Side::Short);
    EXPECT_EQ(trades->live_balances->balance("USD")->available, 80);
    EXPECT_FALSE(log.contains("❌ Account data NOT processed by provider"));

    // Dropping the connection from the peer's side lets the attempt end. The password search comes
    // after that, so it also covers what is logged and emitted while closing.
    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    for (const auto& e : f.sink->events()) EXPECT_EQ(e.payload.dump().find(kPassword), std::string::npos) << e.name;
}

// Only the "message" event carries broker messages; each order or position
// broadcast is the broker's full list, so a shrinking list removes.
TEST_F(ZephrelOverSocketIo, OnlyMessageEventsCountAndFullListsReplaceTheHeldState) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/", "--password", kPassword});
    f.configure_market(peer.url("ws", "/socketio/"), "zephrel");
    f.set_trading("unused", "1001", kPassword);
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));
    ASSERT_TRUE(log.wait_for("🔑 ✅ Authentication successful!"));

    // Both builders vary only the id, so two entries in a list differ in nothing else and a
    // removal can be put down to the id alone.
    const auto order = [](int id) {
        return "{\"order_id\":" + std::to_string(id) +
               R"(,"symbol":"BTCUSDT","side":"Buy","order_type":"Limit","volume":0.5,"price":1.25,"created_at":55})";
    };
    const auto position = [](int id) {
        return "{\"position_id\":" + std::to_string(id) +
               R"(,"symbol":"EURUSD","side":"Long","volume":2,"entry_price":1.4,"current_price":1.5,)"
               R"("unrealized_pnl":0.2,"commission":0,"swap":0,"opened_at":100,"updated_at":200})";
    };
    // A broker-shaped object under another event name is no broker message.
    peer.command({{"cmd", "emit"}, {"name", "price"},
                  {"data", Json::parse(R"({"type":"Tick","symbol":"EURUSD","last":1.1,"bid":1.09,"ask":1.11,"volume":5})")}});
    // The pointer from c_str() belongs to a temporary string that lives until the end of this
    // statement, which is enough because send() parses the text before it returns.
    send(peer, (R"({"type":"order_update","account_number":1001,"pending_orders":[)" + order(1) + "," + order(2) + "]}").c_str());
    send(peer, (R"({"type":"position_update","account_number":1001,"positions":[)" + position(11) + "," + position(12) + "]}").c_str());
    // Orders were sent before positions on the same connection, so once both positions are held
    // the order list has been handled too and its size can be checked without another wait.
    ASSERT_TRUE(wstest::eventually([&] { return trades->live_positions->size() == 2; }));
    EXPECT_EQ(trades->live_orders->size(), 2u);
    // Order 1 filled and position 11 closed on the broker: the next lists lack them.
    send(peer, (R"({"type":"order_update","account_number":1001,"pending_orders":[)" + order(2) + "]}").c_str());
    send(peer, (R"({"type":"position_update","account_number":1001,"positions":[)" + position(12) + "]}").c_str());
    // The second positions event marks the end of both replacing lists, since the shorter order
    // list went out first. The sizes below can then be read directly.
    ASSERT_TRUE(wstest::eventually([&] { return f.sink->named("positions_batch_update").size() == 2; }));
    EXPECT_EQ(trades->live_orders->size(), 1u);
    EXPECT_FALSE(trades->live_orders->order("1"));
    EXPECT_TRUE(trades->live_orders->order("2"));
    // The lookup by symbol must shrink together with the lookup by id; a stale "1" here would
    // point to an order that is no longer held.
    EXPECT_EQ(trades->live_orders->order_ids("BTCUSDT"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(trades->live_positions->size(), 1u);
    EXPECT_FALSE(trades->live_positions->position("11"));
    EXPECT_EQ(trades->live_positions->position_ids("EURUSD"), (std::vector<std::string>{"12"}));
    // The "price" event was sent ahead of all the lists, so a ticker from it would have shown up
    // by now.
    EXPECT_TRUE(f.sink->named("normalized_ticker").empty()) << "the \"price\" event carried no broker message";

    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
}

// The blank inside "10 01" makes the number unreadable, and the login is withheld altogether
// instead of being sent with a partial number such as 10.
TEST_F(ZephrelOverSocketIo, AnAccountNumberThatDoesNotReadSendsNoLogin) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/", "--password", kPassword});
    f.configure_market(peer.url("ws", "/socketio/"), "zephrel");
    f.set_trading("unused", "10 01", kPassword);
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));
    ASSERT_TRUE(log.wait_for("❌ Failed to create Zephrel auth message: Invalid account number format"));
    ASSERT_TRUE(peer.wait_for("connection"));
    // The refused login does not end the attempt by itself here; the test has the peer drop the
    // connection. Only after the attempt is over does an empty message list prove that no login
    // was sent.
    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
    EXPECT_TRUE(peer.events("message").empty());
    EXPECT_FALSE(f.flag->get());
}

}  // namespace
}  // namespace quintavo::providers
