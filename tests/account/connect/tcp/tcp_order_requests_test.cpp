// Order requests: the message each request becomes, as the scripted server
// receives it, and the refusals before login, without a channel and after
// the writer has ended.
#include <algorithm>

#include <gtest/gtest.h>

#include "account/connect/tcp/order_requests.h"
#include "tcp_fixture.h"

namespace quintavo::testing {
namespace {

using namespace connect;
namespace tm = quintavo::trademanager;
using tm::ModifyTarget;
using tm::OrderType;
using tm::Side;

struct RequestCase {
    const char* name;
    tm::OrderRequest request;
    BinaryMessage expected;
};

tm::OrderRequest req(OrderType type, Side side = Side::Long) {
    tm::OrderRequest r;
    r.symbol = "EURUSD";
    r.side = side;
    r.order_type = type;
    r.quantity = 0.5;
    return r;
}

template <class F>
tm::OrderRequest with(tm::OrderRequest r, F change) {
    change(r);
    return r;
}

std::vector<RequestCase> request_cases() {
    using R = tm::OrderRequest;
    return {
        {"MarketSell", req(OrderType::Market, Side::Short),
         TcpPlaceOrder{"EURUSD", "sell", "market", 0.5, std::nullopt, std::nullopt, std::nullopt, "direct_sell"}},
        {"MarketBuyWithProtection", with(req(OrderType::Market), [](R& r) { r.stop_loss = 1.0; r.take_profit = 1.3; }),
         TcpPlaceOrder{"EURUSD", "buy", "market", 0.5, std::nullopt, 1.0, 1.3, "direct_buy"}},
        {"Limit", with(req(OrderType::Limit), [](R& r) { r.price = 1.2345; r.stop_loss = 1.2; }),
         TcpPlaceOrder{"EURUSD", "buy", "limit", 0.5, 1.2345, 1.2, std::nullopt, "place_order"}},
        {"Stop", with(req(OrderType::Stop, Side::Short), [](R& r) { r.price = 1.1; }),
         TcpPlaceOrder{"EURUSD", "sell", "stop", 0.5, 1.1, std::nullopt, std::nullopt, "place_order"}},
        {"StopLimit", with(req(OrderType::StopLimit), [](R& r) { r.price = 1.1; }),
         TcpPlaceOrder{"EURUSD", "buy", "stop_limit", 0.5, 1.1, std::nullopt, std::nullopt, "place_order"}},
        {"CloseLong", with(req(OrderType::Close), [](R& r) { r.comment = "Close position 42"; r.position_id = 7; }),
         TcpClosePosition{42, "EURUSD", "close_buy"}},
        {"CloseShortWithPlus", with(req(OrderType::Close, Side::Short), [](R& r) { r.comment = "Close position +42"; }),
         TcpClosePosition{42, "EURUSD", "close_sell"}},
        {"CloseLargestId",
         with(req(OrderType::Close), [](R& r) { r.comment = "Close position 18446744073709551615"; }),
         TcpClosePosition{18446744073709551615u, "EURUSD", "close_buy"}},
        {"Cancel", with(req(OrderType::Cancel), [](R& r) { r.order_id = 9; }), TcpCancelOrder{9, "EURUSD", "cancel_order"}},
        {"ModifyOrderPrice", with(req(OrderType::ModifyPrice), [](R& r) { r.order_id = 5; r.position_id = 6; r.new_price = 1.5; }),
         TcpModifyOrder{5, std::nullopt, "EURUSD", "modify_order_price", 1.5, std::nullopt, std::nullopt}},
        {"ModifyOrderComprehensive",
         with(req(OrderType::ModifyPrice), [](R& r) { r.order_id = 5; r.new_price = 1.5; r.new_take_profit = 1.6; r.modify_target = ModifyTarget::PendingOrder; }),
         TcpModifyOrder{5, std::nullopt, "EURUSD", "modify_order_comprehensive", 1.5, std::nullopt, 1.6}},
        {"ModifyPricePositionWithoutProtection",
         with(req(OrderType::ModifyPrice), [](R& r) { r.position_id = 6; r.new_price = 1.5; r.modify_target = ModifyTarget::Position; }),
         TcpModifyOrder{std::nullopt, 6, "EURUSD", "modify_position_sl", 1.5, std::nullopt, std::nullopt}},
        {"ModifyPositionComprehensive",
         with(req(OrderType::ModifyPrice), [](R& r) { r.position_id = 6; r.new_stop_loss = 1.0; r.modify_target = ModifyTarget::Position; }),
         TcpModifyOrder{std::nullopt, 6, "EURUSD", "modify_position_comprehensive", std::nullopt, 1.0, std::nullopt}},
        {"StopLossNoTargetBothIds",
         with(req(OrderType::ModifyStopLoss), [](R& r) { r.order_id = 5; r.position_id = 6; r.new_stop_loss = 1.0; }),
         TcpModifyOrder{std::nullopt, 6, "EURUSD", "modify_position_sl", std::nullopt, 1.0, std::nullopt}},
        {"StopLossNoTargetOrderOnly", with(req(OrderType::ModifyStopLoss), [](R& r) { r.order_id = 5; r.new_stop_loss = 1.0; }),
         TcpModifyOrder{5, std::nullopt, "EURUSD", "modify_order_sl", std::nullopt, 1.0, std::nullopt}},
        {"StopLossPendingTarget",
         with(req(OrderType::ModifyStopLoss), [](R& r) { r.order_id = 5; r.position_id = 6; r.modify_target = ModifyTarget::PendingOrder; }),
         TcpModifyOrder{5, std::nullopt, "EURUSD", "modify_order_sl", std::nullopt, std::nullopt, std::nullopt}},
        {"TakeProfitPositionTarget",
         with(req(OrderType::ModifyTakeProfit), [](R& r) { r.position_id = 6; r.new_take_profit = 2.0; r.modify_target = ModifyTarget::Position; }),
         TcpModifyOrder{std::nullopt, 6, "EURUSD", "modify_position_tp", std::nullopt, std::nullopt, 2.0}},
        {"TakeProfitNoTargetNoPosition", with(req(OrderType::ModifyTakeProfit), [](R& r) { r.order_id = 5; r.new_take_profit = 2.0; }),
         TcpModifyOrder{5, std::nullopt, "EURUSD", "modify_order_tp", std::nullopt, std::nullopt, 2.0}},
    };
}

std::string outcome(TcpService& service, tm::OrderRequest request) {
    auto sent = async::block_on(async::runtime(), service.send_order(std::move(request)));
    return sent ? *sent : sent.error();
}

TEST_F(TcpConnectionTest, EachOrderRequestReachesTheServerAsItsMessage) {
    start();
    ASSERT_TRUE(wait_for_line("✅ TCP: Connected successfully"));
    const auto cases = request_cases();
    for (const auto& c : cases) EXPECT_EQ(outcome(*service, c.request), "Order sent at light speed") << c.name;

    auto is_order = [](const BinaryMessage& m) { return m.index() >= 14 && m.index() <= 17; };
    ASSERT_TRUE(server.wait_until([&](auto& frames) {
        return std::count_if(frames.begin(), frames.end(), [&](auto& f) { return is_order(f.message); }) ==
               static_cast<long>(cases.size());
    }));
    std::vector<BinaryMessage> orders;
    for (auto& m : server.received_on(1))
        if (is_order(m)) orders.push_back(m);
    ASSERT_EQ(orders.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(orders[i], cases[i].expected) << cases[i].name;
}

TEST(TcpOrderRequest, RefusesRequestsThatCannotBecomeAMessage) {
    using R = tm::OrderRequest;
    const struct {
        const char* name;
        tm::OrderRequest request;
        const char* error;
    } cases[] = {
        {"CloseWithoutComment", req(OrderType::Close), "Invalid close position request - missing position ID"},
        {"CloseMinus", with(req(OrderType::Close), [](R& r) { r.comment = "Close position -42"; }),
         "Invalid close position request - missing position ID"},
        {"CloseTrailingBlank", with(req(OrderType::Close), [](R& r) { r.comment = "Close position 42 "; }),
         "Invalid close position request - missing position ID"},
        {"CloseLowerCasePrefix", with(req(OrderType::Close), [](R& r) { r.comment = "close position 42"; }),
         "Invalid close position request - missing position ID"},
        {"CloseLoneSign", with(req(OrderType::Close), [](R& r) { r.comment = "Close position +"; }),
         "Invalid close position request - missing position ID"},
        {"CloseOverflow", with(req(OrderType::Close), [](R& r) { r.comment = "Close position 18446744073709551616"; }),
         "Invalid close position request - missing position ID"},
        {"CloseUsesTheCommentNotTheId", with(req(OrderType::Close), [](R& r) { r.position_id = 42; }),
         "Invalid close position request - missing position ID"},
        {"CancelWithoutOrderId", req(OrderType::Cancel), "Invalid cancel order request - missing order ID"},
        {"PartialWithoutPositionId", req(OrderType::Partial), "Invalid partial close request - missing position ID"},
        {"PartialHasNoQuantityField",
         with(req(OrderType::Partial), [](R& r) { r.position_id = 6; r.price = 1.1; r.partial_quantity = 0.2; }),
         "Partial close is not supported over TCP - the protocol carries no quantity to close"},
    };
    for (const auto& c : cases) {
        auto built = build_order_message(c.request);
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error(), c.error) << c.name;
    }
}

TEST_F(TcpConnectionTest, OrdersAreRefusedBeforeLoginWithoutAChannelAndAfterTheWriterEnded) {
    const auto order = req(OrderType::Market);
    EXPECT_EQ(outcome(*service, order), "TCP connection not authenticated") << "before any connection";

    // Checked before anything else: a bad request is refused the same way.
    EXPECT_EQ(outcome(*service, req(OrderType::Cancel)), "TCP connection not authenticated");

    auto unconnected =
        TcpService::create(quintavo::testing::network_lanes()->broker(), std::make_shared<tm::TradeManager>(tm::StorageSource{}));
    TcpServiceTestAccess::set_authenticated(*unconnected, true);
    EXPECT_EQ(outcome(*unconnected, order), "Outbound channel not available");

    auto timings = scaled_timings();
    timings.heartbeat_interval = 10s;
    timings.inactivity_limit = 30s;
    start(timings);
    // The first heartbeat is written: the writer is idle.
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Ping>(frames) == 1; }));
    // The writer finds no stream at its next batch and ends; that batch is lost.
    const auto taken = TcpServiceTestAccess::take_write_half(*service);
    EXPECT_EQ(outcome(*service, order), "Order sent at light speed");
    ASSERT_TRUE(wait_for_line("❌ ULTRA TCP Writer: No stream available"));
    ASSERT_TRUE(wait_for_line("🛑 ULTRA TCP Writer: Task ended"));
    EXPECT_EQ(outcome(*service, order), "Order send failed: channel closed");
    EXPECT_EQ(count_of<TcpPlaceOrder>(server.received()), 0u);
}

}  // namespace
}  // namespace quintavo::testing
