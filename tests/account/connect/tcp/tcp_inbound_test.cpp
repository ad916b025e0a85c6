#include "account/connect/tcp/inbound.h"

#include <gtest/gtest.h>

#include "account/connect/tcp/tcp_service.h"
#include "account/trademanager/records_json.h"
#include "account/trademanager/trade_manager.h"
#include "account_test_support.h"
#include "support/log_capture.h"
#include "support/network_lanes.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;
using quintavo::testing::eventually;
using quintavo::testing::RecordingSink;
namespace tm = quintavo::trademanager;

class TcpInboundTest : public ::testing::Test {
protected:
    // No history store: these tests look at what reaches the live state.
    std::shared_ptr<tm::TradeManager> trades = std::make_shared<tm::TradeManager>(tm::StorageSource{});
    manager::MarketManager market_manager;  // shares its state with the service's copy
    std::shared_ptr<TcpService> service =
        TcpService::create(quintavo::testing::network_lanes()->broker(), trades, market_manager);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<RecordingSink> account_events = std::make_shared<RecordingSink>();

    void SetUp() override {
        service->set_app_handle(sink);
        trades->set_app_handle(account_events);
    }
    void account(BinaryMessage message) { process_tcp_account_data(std::move(message), trades); }
    void market(BinaryMessage message) { process_tcp_market_data(message, market_manager); }
};

TEST_F(TcpInboundTest, PongIsTimedFromTheLastPing) {
    const Instant sent = std::chrono::steady_clock::now();

    service->handle_message(Pong{1}, sent + 37ms);
    EXPECT_EQ(service->get_ping_time(), 0u) << "no Ping sent yet";
    EXPECT_TRUE(sink->events().empty());

    service->note_ping_sent(sent);
    service->handle_message(Pong{1}, sent + 37ms + 999us);
    service->handle_message(Pong{1}, sent + 57ms);
    EXPECT_EQ(service->get_ping_time(), 57u);
    const auto pings = sink->named("ping_update");
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].payload, 37);
    EXPECT_EQ(pings[1].payload, 57);

    // Without a handle the time is still kept.
    service->set_app_handle(nullptr);
    service->handle_message(Pong{1}, sent + 80ms);
    EXPECT_EQ(service->get_ping_time(), 80u);
    EXPECT_EQ(sink->named("ping_update").size(), 2u);
}

TEST_F(TcpInboundTest, ATickGivesATickerThenABookTicker) {
    market(Tick{"EURUSD", 1.1, 1.2, 1.15, 10, 1000, "Forex"});
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "normalized_ticker");
    EXPECT_EQ(events[0].payload.dump(),
              R"({"symbol":"EURUSD","price":1.15,"bid_price":1.1,"ask_price":1.2,"price_change_percent":0.0,)"
              R"("price_change":0.0,"open_price":1.15,"high_price":1.15,"low_price":1.15,"volume":10.0,)"
              R"("timestamp":1000,"market_type":"Forex"})");
    EXPECT_EQ(events[1].name, "normalized_book_ticker");
    EXPECT_EQ(events[1].payload.dump(),
              R"({"symbol":"EURUSD","bid_price":1.1,"bid_quantity":0.0,"ask_price":1.2,"ask_quantity":0.0,"timestamp":1000})");
}

TEST_F(TcpInboundTest, OnlyTheExactWordSellMakesTheBuyerTheMaker) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"sell", true}, {"buy", false}, {"Sell", false}, {"SELL", false}, {"", false}};
    int n = 0;
    for (const auto& [side, maker] : cases) {
        const auto symbol = "S" + std::to_string(n++);  // its own throttle key
        market(Trade{symbol, 2.5, 4, side, 9});
        const auto trades = sink->named("normalized_trade");
        ASSERT_FALSE(trades.empty());
        EXPECT_EQ(trades.back().payload.dump(),
                  R"({"symbol":")" + symbol + R"(","price":2.5,"quantity":4.0,"is_buyer_maker":)" +
                      (maker ? "true" : "false") + R"(,"timestamp":9})")
            << side;
    }
}

TEST_F(TcpInboundTest, DepthNeedsALevelOnEachSide) {
    market(Depth{"EURUSD", {{1.1, 5}, {1.0, 6}, {0.9, 7}}, {}, 3});
    market(Depth{"EURUSD", {}, {{1.2, 5}}, 3});
    EXPECT_TRUE(sink->events().empty());
    market(Depth{"EURUSD", {{1.1, 5}, {1.0, 6}}, {{1.2, 8}, {1.3, 9}}, 4});
    const auto events = sink->named("normalized_book_ticker");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(),
              R"({"symbol":"EURUSD","bid_price":1.1,"bid_quantity":5.0,"ask_price":1.2,"ask_quantity":8.0,"timestamp":4})");
}

TEST(ZephrelInstrument, AssetsComeFromTheSymbol) {
    struct Case {
        const char* symbol;
        const char* base;
        const char* quote;
    };
    const std::vector<Case> cases = {
        {"BTCUSDT", "BTC", "USDT"}, {"EURUSD", "EUR", "USD"},  {"USDJPY", "JPY", "USD"},
        {"XAUEUR", "XAUEUR", "USD"}, {"USDTUSD", "", "USDT"}, {"usdt", "usdt", "USD"},
    };
    for (const auto& c : cases) {
        const auto instrument = zephrel_instrument(c.symbol);
        EXPECT_EQ(instrument.base_asset, c.base) << c.symbol;
        EXPECT_EQ(instrument.quote_asset, c.quote) << c.symbol;
    }
    const auto btc = zephrel_instrument("BTCUSDT");
    EXPECT_EQ(btc, (tm::Instrument{"BTCUSDT", "BTC", "USDT", tm::InstrumentType::Crypto, "Zephrel", 1.0, 0.01, 0.01,
                                   tm::TradingHours{"00:00", "23:59", "UTC", {1, 2, 3, 4, 5, 6, 7}},
                                   tm::SettlementType::TPlus0}));
}

TEST_F(TcpInboundTest, PendingOrdersBecomeOrders) {
    PendingOrder wire{.order_id = 1234567, .account_number = 31, .symbol = "BTCUSDT",
                      .order_kind = PendingOrderKind::StopLimit, .side = WireSide::Short, .quantity = 0.5,
                      .price = std::nullopt, .stop_loss = 90.0, .take_profit = std::nullopt,
                      .status = PendingOrderStatus::Cancelled, .timestamp = 77, .expiry = 88, .comment = "c"};
    account(PendingOrdersBroadcast{"acct", 31, {wire}, 1, 2});
    tm::Order expected{.order_id = "1234567", .client_order_id = "1234567",
                       .instrument = zephrel_instrument("BTCUSDT"), .side = tm::Side::Short,
                       .order_type = tm::OrderType::StopLimit, .quantity = 0.5, .price = std::nullopt,
                       .stop_price = std::nullopt, .stop_loss = 90.0, .take_profit = std::nullopt,
                       .time_in_force = tm::TimeInForce::gtc(), .status = tm::OrderStatus::Canceled,
                       .filled_quantity = 0, .average_fill_price = 0, .commission = 0, .timestamp = 77,
                       .expiry = 88, .reduce_only = false, .post_only = false, .iceberg_quantity = std::nullopt,
                       .provider = "zephrel"};
    EXPECT_EQ(trades->live_orders->order("1234567"), expected);

    const std::vector<std::tuple<PendingOrderKind, PendingOrderStatus, tm::OrderType, tm::OrderStatus>> mapping = {
        {PendingOrderKind::Limit, PendingOrderStatus::Working, tm::OrderType::Limit, tm::OrderStatus::New},
        {PendingOrderKind::Stop, PendingOrderStatus::Expired, tm::OrderType::Stop, tm::OrderStatus::Expired},
    };
    for (const auto& [kind, status, type, order_status] : mapping) {
        wire.order_kind = kind;
        wire.status = status;
        wire.side = WireSide::Long;
        account(PendingOrdersBroadcast{"acct", 31, {wire}, 1, 2});
        const auto order = trades->live_orders->order("1234567");
        ASSERT_TRUE(order);
        EXPECT_EQ(order->order_type, type);
        EXPECT_EQ(order->status, order_status);
        EXPECT_EQ(order->side, tm::Side::Long);
    }

    account(PendingOrdersBroadcast{"acct", 31, {}, 1, 2});
    EXPECT_EQ(trades->live_orders->size(), 0u) << "an empty list reaches the trade manager";
    EXPECT_EQ(account_events->named("orders_batch_update").back().payload["order_count"], 0);
}

TEST_F(TcpInboundTest, LivePositionsBecomePositions) {
    LivePosition wire{.position_id = 42, .account_number = 31, .symbol = "EURUSD", .side = WireSide::Short,
                      .quantity = 2, .entry_price = 140, .current_price = 150, .unrealized_pnl = -20,
                      .commission = 0.5, .swap = 0.25, .stop_loss = std::nullopt, .take_profit = 160.0,
                      .stop_loss_order_id = 1, .take_profit_order_id = 2, .timestamp = 99, .opened_at = 1,
                      .margin = 9, .open_rate = 9};
    account(PositionBroadcast{{"acct", 31, {wire}, 0, 0, 0, 0}});
    tm::Position expected{.position_id = "42", .instrument = zephrel_instrument("EURUSD"), .side = tm::Side::Short,
                          .quantity = 2, .entry_price = 140, .current_price = 150, .unrealized_pnl = -20,
                          .realized_pnl = 0, .margin_used = 3.0, .margin_available = 0, .leverage = 100.0,
                          .swap_charges = 0.25, .commission = 0.5, .stop_loss = std::nullopt, .take_profit = 160.0,
                          .timestamp = 99, .expiry = std::nullopt, .strike_price = std::nullopt,
                          .option_type = std::nullopt, .provider = "zephrel"};
    EXPECT_EQ(trades->live_positions->position("42"), expected);

    account(PositionBroadcast{});
    EXPECT_EQ(trades->live_positions->size(), 0u);
    EXPECT_EQ(account_events->named("positions_batch_update").back().payload["position_count"], 0);
}

TEST_F(TcpInboundTest, ABalanceBroadcastBecomesABalance) {
    account(AccountBalanceBroadcast{{"acct", 31, 1000, 1100, 200, 800, 550, 5, "USD", 123, false}});
    EXPECT_EQ(trades->live_balances->balance("USD"), (tm::Balance{"USD", 1000, 800, 200, 0, 0, 123, "zephrel"}));
}

TEST_F(TcpInboundTest, ClosedPositionsBecomeAHistoryUpdate) {
    ClosedPosition wire{.position_id = 5, .account_number = 77, .symbol = "XAUUSD", .side = WireSide::Short,
                        .volume = 1, .entry_price = 1900, .exit_price = 1890, .realized_pnl = 10,
                        .commission = 0.1, .swap = 0.2, .stop_loss = 1950.0, .take_profit = std::nullopt,
                        .opened_at = 100, .closed_at = 200, .close_reason = CloseReason::StopOut,
                        .comment = "own comment"};
    auto other = wire;
    other.side = WireSide::Long;
    other.position_id = 6;
    account(ClosedPositionsBroadcast{31, {wire, other}, 9, 42, true});
    const auto history = account_events->named("history_update");
    ASSERT_EQ(history.size(), 1u);
    const tm::HistoryUpdate expected{
        .account_number = 31,
        .closed_positions = {{5, 77, "XAUUSD", "Short", 1, 1900, 1890, 10, 0.1, 0.2, 1950.0, std::nullopt, 100, 200,
                              "Manual", "TCP close"},
                             {6, 77, "XAUUSD", "Long", 1, 1900, 1890, 10, 0.1, 0.2, 1950.0, std::nullopt, 100, 200,
                              "Manual", "TCP close"}},
        .total_count = 9,
        .timestamp = 42,
        .should_clear = true,
    };
    EXPECT_EQ(history[0].payload, tm::to_json(expected));
}

TEST_F(TcpInboundTest, WithoutATradeManagerAccountDataIsDropped) {
    process_tcp_account_data(AccountBalanceBroadcast{{"acct", 31, 1000, 0, 0, 0, 0, 0, "USD", 1, false}}, nullptr);
    EXPECT_FALSE(trades->live_balances->balance("USD"));
}

TEST_F(TcpInboundTest, AccountDataIsAppliedInTheOrderItWasReceived) {
    constexpr int kBatches = 200;
    for (int i = 0; i < kBatches; ++i) {
        service->handle_message(ClosedPositionsBroadcast{31, {}, 0, static_cast<std::uint64_t>(i), false});
        // Market data in between takes its own path.
        service->handle_message(Tick{"EURUSD", 1, 2, 1.5, 0, 0, ""});
    }
    ASSERT_TRUE(eventually([&] { return account_events->named("history_update").size() == kBatches; }));
    const auto history = account_events->named("history_update");
    for (int i = 0; i < kBatches; ++i) ASSERT_EQ(history[i].payload["timestamp"], i);
    ASSERT_TRUE(eventually([&] { return !sink->named("normalized_ticker").empty(); }));
}

TEST_F(TcpInboundTest, ErrorsAreRepeatedOnTheLog) {
    quintavo::testing::LogCapture log;
    service->handle_message(Error{401, "denied", 0});
    service->handle_message(Error{500, "Invalid credentials given", 0});
    service->handle_message(Error{500, "busy", 0});
    service->handle_message(LoginAck{});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                         "❌ ULTRA TCP Error: Code 401, Message: denied",
                         "🔒 ULTRA TCP: Authentication failed, setting auth_failed flag",
                         "❌ ULTRA TCP Error: Code 500, Message: Invalid credentials given",
                         "🔒 ULTRA TCP: Authentication failed, setting auth_failed flag",
                         "❌ ULTRA TCP Error: Code 500, Message: busy",
                     }));
    EXPECT_FALSE(service->auth_failed());
}

}  // namespace
}  // namespace quintavo::connect
