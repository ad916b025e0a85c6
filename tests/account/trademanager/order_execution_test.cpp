// Order execution: the refusals of execute_order, what every executor prints
// and completes with when nothing can go out, a successful hand-over to the
// scripted broker server, and the round trip of market orders on an
// injected clock.
#include <gtest/gtest.h>

#include "account/trademanager/execution/execution.h"
#include "account/trademanager/market_send_times.h"
#include "account/trademanager/order_command.h"
#include "account/trademanager/records_json.h"
#include "tcp_fixture.h"

namespace quintavo::testing {
namespace {

namespace tm = quintavo::trademanager;
using tm::ModifyTarget;
using tm::OrderType;
using tm::Side;
using R = tm::OrderRequest;

// The smallest request the tests start from. Prices, ids and the modify target are left unset, so
// a market order is complete as it stands, while req(OrderType::Limit) is refused until a price is
// added.
R req(OrderType type, Side side = Side::Long) {
    R r;
    r.symbol = "EURUSD";
    r.side = side;
    r.order_type = type;
    r.quantity = 0.5;
    return r;
}

// Takes the request by value and hands back the changed copy, so calls can be nested inside a
// table of cases and a shared request such as partial_request() can be varied freely.
template <class F>
R with(R r, F change) {
    change(r);
    return r;
}

// An accepted market send is timed in `send_times` when there is one.
tm::ExecutionOutcome execute(tm::OrderSenderPtr sender, R request,
                             std::shared_ptr<tm::MarketSendTimes> send_times = nullptr) {
    // Drives the execution to its end on the shared runtime while the test thread waits. It calls
    // execute_order directly, so an error comes back without the line that the order task would
    // print.
    return async::block_on(async::runtime(),
                           tm::execute_order(std::move(sender), std::move(request), std::move(send_times)));
}

// Through the order task, which adds the "❌ Order error: " line.
tm::ExecutionOutcome run_order_task(tm::OrderSenderPtr sender, R request) {
    // Each call gets a new trade manager, so nothing it may hold carries over between cases.
    return async::block_on(async::runtime(), tm::order_task(std::make_shared<tm::TradeManager>(tm::StorageSource{}),
                                                            std::move(sender), std::move(request)));
}

// Tells orders apart from the other frames a connection sends, by type and not by position in the
// variant, so it does not depend on the order of the alternatives.
bool is_order_message(const connect::BinaryMessage& m) {
    return std::holds_alternative<connect::TcpPlaceOrder>(m) || std::holds_alternative<connect::TcpCancelOrder>(m) ||
           std::holds_alternative<connect::TcpClosePosition>(m) || std::holds_alternative<connect::TcpModifyOrder>(m);
}

// What each executor prints, in order, and how it completes, when the order
// cannot go out.
struct FailureCase {
    const char* name;
    R request;
    std::vector<std::string> lines;
    std::string error;
    // True for the market, limit and stop executors, false for close, cancel, modify and partial.
    // The order task prints its extra line for error texts alone, so `lines` ends with "❌ Order
    // error: " exactly where this is false.
    bool as_result;  // completes with `success` false instead of an error text
};

class OrderExecutionTest : public TcpConnectionTest {
protected:
    // The executors send through `sender`: the fixture's service once
    // registered, none before.
    void register_service() { sender = service; }
    // Waits for the line that reports the connection before handing over the service, because a
    // service that is not logged in refuses the send and the test would see that error instead.
    void connect_and_register() {
        start(connect::TcpTimings{});  // no heartbeat during the test
        ASSERT_TRUE(wait_for_line("✅ TCP: Connected successfully"));
        register_service();
    }
    // The lines written from now on, by lines_since().
    void mark() { mark_ = lines().size(); }
    // Reading does not move the mark, so mark() has to be called again before the next group of
    // lines is checked. Whole lists are compared, which makes an unexpected extra line fail a test
    // as much as a missing one.
    std::vector<std::string> lines_since() {
        std::vector<std::string> out;
        const auto all = lines();
        for (std::size_t i = mark_; i < all.size(); ++i) out.push_back(all[i].text);
        return out;
    }

    // Each case through the order task.
    void expect_failures(const std::vector<FailureCase>& cases) {
        // An ASSERT that fails leaves this helper, so later cases in the table are not run. It is
        // needed before the outcome is dereferenced or its error read.
        for (const auto& c : cases) {
            mark();
            const auto outcome = run_order_task(sender, c.request);
            EXPECT_EQ(lines_since(), c.lines) << c.name;
            if (c.as_result) {
                ASSERT_TRUE(outcome) << c.name;
                // The elapsed time differs from run to run, so the expected record borrows it from
                // the outcome itself. The comparison then covers the absent order id, the error
                // and the success flag.
                EXPECT_EQ(*outcome, (tm::ExecutionResult{std::nullopt, c.error, outcome->execution_time_ms, false}))
                    << c.name;
            } else {
                ASSERT_FALSE(outcome) << c.name;
                EXPECT_EQ(outcome.error(), c.error) << c.name;
            }
        }
    }

    tm::OrderSenderPtr sender;

private:
    std::size_t mark_ = 0;
};

// The service is connected and able to send, so the refusals come from the checks in execute_order
// and not from a failed send.
TEST_F(OrderExecutionTest, RequestsWithoutWhatTheirTypeNeedsAreRefusedSilentlyAndNothingIsSent) {
    connect_and_register();
    // The cases fix the order of the checks. ModifyPrice asks for order_id first, even with a
    // position as target, then for position_id if the target is a position; without a target it
    // goes on to new_price. The stop-loss and take-profit types ask for the target first, even
    // when both ids are present. A new_price does not count as the price of a limit order, nor an
    // order_id as the position of a partial close.
    std::vector<std::pair<R, std::string>> cases = {
        {req(OrderType::Limit), "Limit orders require a price"},
        {with(req(OrderType::Limit, Side::Short), [](R& r) { r.new_price = 1.1; }), "Limit orders require a price"},
        {req(OrderType::Stop), "Stop orders require a stop price"},
        {req(OrderType::StopLimit, Side::Short), "Stop orders require a stop price"},
        {with(req(OrderType::ModifyPrice), [](R& r) { r.position_id = 6; r.new_price = 1.5; r.new_take_profit = 1.6; }),
         "ModifyPrice requires order_id"},
        {with(req(OrderType::ModifyPrice), [](R& r) { r.new_price = 1.5; r.modify_target = ModifyTarget::Position; }),
         "ModifyPrice requires order_id"},
        {with(req(OrderType::ModifyPrice), [](R& r) { r.order_id = 5; }), "ModifyPrice requires new_price"},
        {with(req(OrderType::ModifyPrice),
              [](R& r) { r.order_id = 5; r.new_stop_loss = 1.0; r.modify_target = ModifyTarget::Position; }),
         "ModifyPrice for position requires position_id"},
        {with(req(OrderType::ModifyStopLoss), [](R& r) { r.order_id = 5; r.position_id = 6; r.new_stop_loss = 1.0; }),
         "ModifyStopLoss requires modify_target (position or pending_order)"},
        {with(req(OrderType::ModifyStopLoss), [](R& r) { r.position_id = 6; r.modify_target = ModifyTarget::PendingOrder; }),
         "ModifyStopLoss for pending order requires order_id"},
        {with(req(OrderType::ModifyStopLoss), [](R& r) { r.order_id = 5; r.modify_target = ModifyTarget::Position; }),
         "ModifyStopLoss for position requires position_id"},
        {with(req(OrderType::ModifyTakeProfit), [](R& r) { r.order_id = 5; r.new_take_profit = 2.0; }),
         "ModifyTakeProfit requires modify_target (position or pending_order)"},
        {with(req(OrderType::ModifyTakeProfit), [](R& r) { r.modify_target = ModifyTarget::PendingOrder; }),
         "ModifyTakeProfit for pending order requires order_id"},
        {with(req(OrderType::ModifyTakeProfit), [](R& r) { r.order_id = 5; r.modify_target = ModifyTarget::Position; }),
         "ModifyTakeProfit for position requires position_id"},
        {with(req(OrderType::Partial), [](R& r) { r.order_id = 5; r.partial_quantity = 0.1; }),
         "Partial close requires position_id"},
        {with(req(OrderType::Partial), [](R& r) { r.position_id = 6; r.price = 1.1; }),
         "Partial close requires partial_quantity"},
    };
    // These types exist in the enum but have no executor. They are given a price so that a missing
    // one cannot be the reason for the refusal.
    for (auto type : {OrderType::TrailingStop, OrderType::OCO, OrderType::Bracket, OrderType::Iceberg, OrderType::TWAP,
                      OrderType::VWAP, OrderType::Implementation})
        cases.push_back({with(req(type), [](R& r) { r.price = 1.1; }),
                         fmt::format("Unsupported order type: {}", tm::variant_name(type))});

    mark();
    for (const auto& [request, error] : cases) {
        const auto outcome = execute(sender, request);
        ASSERT_FALSE(outcome) << error;
        EXPECT_EQ(outcome.error(), error);
    }
    EXPECT_EQ(lines_since(), std::vector<std::string>{});
    // The expected texts above are built with variant_name, the same helper the message may use.
    // One literal text makes sure that the name itself is right.
    EXPECT_EQ(cases.back().second, "Unsupported order type: Implementation");

    // The order task adds its one line; a cancel then shows that the
    // connection took orders all along and that none came before it.
    mark();
    EXPECT_EQ(run_order_task(sender, req(OrderType::Limit)).error(), "Limit orders require a price");
    EXPECT_EQ(lines_since(), std::vector<std::string>{"❌ Order error: Limit orders require a price"});
    ASSERT_TRUE(execute(sender, with(req(OrderType::Cancel), [](R& r) { r.order_id = 9; })));
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<connect::TcpCancelOrder>(frames) == 1; }));
    std::vector<connect::BinaryMessage> orders;
    for (auto& m : server.received_on(1))
        if (is_order_message(m)) orders.push_back(m);
    EXPECT_EQ(orders, (std::vector<connect::BinaryMessage>{connect::TcpCancelOrder{9, "EURUSD", "cancel_order"}}));
}

// A quantity that is present but not positive is a separate refusal from a missing one. Zero
// itself is refused, as the bound is exclusive.
TEST_F(OrderExecutionTest, AQuantityToCloseOfZeroOrLessIsRefusedBeforeAnythingIsSent) {
    connect_and_register();
    // Without a price the executor announces the close before it looks at the quantity, so the
    // line is printed and the refusal follows. With a price of 1.1 that announcement is not made
    // and the log stays empty.
    const struct {
        R request;
        std::vector<std::string> lines;
    } cases[] = {
        {with(req(OrderType::Partial), [](R& r) { r.position_id = 7; r.partial_quantity = 0; }),
         {"⚡ PartialExecutor: Partial closing position 7 - quantity 0"}},
        {with(req(OrderType::Partial), [](R& r) { r.position_id = 7; r.partial_quantity = -0.5; }),
         {"⚡ PartialExecutor: Partial closing position 7 - quantity -0.5"}},
        {with(req(OrderType::Partial), [](R& r) { r.position_id = 7; r.partial_quantity = -1; r.price = 1.1; }), {}},
    };
    for (const auto& c : cases) {
        mark();
        const auto outcome = execute(sender, c.request);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "Close quantity must be greater than 0");
        EXPECT_EQ(lines_since(), c.lines);
    }
    // The connection's other frames are in this list too, so order messages are counted instead of
    // expecting no frames.
    const auto frames = server.received();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](auto& f) { return is_order_message(f.message); }), 0);
}

// Two texts for the same missing sender: market and limit orders report kNoConnection, while stop,
// close, cancel, modify and partial report this one. Both are compared literally, repeated words
// included.
const std::string kNoService = "TCP service not available: TCP service not available - not connected";
const std::string kNoConnection = "TCP connection not available - client requires TCP connection";

// The position to close is given in the comment, not in position_id, so changing this text changes
// what is closed.
R close_request() { return with(req(OrderType::Close), [](R& r) { r.comment = "Close position 42"; }); }
R cancel_request() { return with(req(OrderType::Cancel), [](R& r) { r.order_id = 9; }); }
R modify_request() {
    return with(req(OrderType::ModifyStopLoss), [](R& r) {
        r.position_id = 6;
        r.modify_target = ModifyTarget::Position;
        r.new_stop_loss = 1.05;
    });
}
// Has no price, which is what makes the executor print its "Partial closing" line. The custom
// variant further down adds a price and that line disappears.
R partial_request() { return with(req(OrderType::Partial), [](R& r) { r.position_id = 7; r.partial_quantity = 0.25; }); }

TEST_F(OrderExecutionTest, WithoutATcpServiceEveryExecutorSaysSoInItsOwnWay) {
    sender = nullptr;
    // A failure can be printed at several levels. For a close, the send prints the reason, the
    // executor adds "Close order send failed" and the order task adds its own line, three lines
    // for one cause. A modify has no line from the middle level, and a market order has one line
    // in total.
    const std::vector<FailureCase> cases = {
        {"Market", req(OrderType::Market), {"❌ " + kNoConnection}, kNoConnection, true},
        {"Limit", with(req(OrderType::Limit), [](R& r) { r.price = 1.1; }),
         {"📡 LimitOrderExecutor: Routing to TCP", "❌ " + kNoConnection}, kNoConnection, true},
        {"Stop", with(req(OrderType::Stop), [](R& r) { r.price = 1.1; }), {"❌ " + kNoService}, kNoService, true},
        {"Close", close_request(),
         {"❌ " + kNoService, "❌ Close order send failed: " + kNoService, "❌ Order error: " + kNoService}, kNoService,
         false},
        {"Cancel", cancel_request(),
         {"❌ " + kNoService, "❌ Cancel order send failed: " + kNoService, "❌ Order error: " + kNoService},
         kNoService, false},
        {"Modify", modify_request(), {"❌ " + kNoService, "❌ Order error: " + kNoService}, kNoService, false},
        {"Partial", partial_request(),
         {"⚡ PartialExecutor: Partial closing position 7 - quantity 0.25", "⚡ PartialExecutor: Routing to TCP (TCP-ONLY)",
          "❌ " + kNoService, "❌ Order error: " + kNoService},
         kNoService, false},
    };
    expect_failures(cases);
}

TEST_F(OrderExecutionTest, AFailedSendIsPrintedAndReportedByEachExecutor) {
    register_service();  // never logged in: every send is refused
    const std::string e = "TCP connection not authenticated";
    // The wording differs between what is printed and what is returned. Market, limit and stop
    // orders return the bare reason and put the prefix in the log line alone; the others return
    // the prefix too, as in "Failed to send close order via TCP: " followed by the reason.
    const std::vector<FailureCase> cases = {
        {"Market", req(OrderType::Market), {"❌ TCP order failed: " + e}, e, true},
        {"Limit", with(req(OrderType::Limit), [](R& r) { r.price = 1.1; }),
         {"📡 LimitOrderExecutor: Routing to TCP", "❌ Failed to send limit order via TCP: " + e}, e, true},
        {"StopLimit", with(req(OrderType::StopLimit), [](R& r) { r.price = 1.1; }),
         {"❌ TCP: Failed to send stop order: " + e}, e, true},
        {"Close", close_request(),
         {"❌ TCP: Failed to send close order: " + e, "❌ Close order send failed: Failed to send close order via TCP: " + e,
          "❌ Order error: Failed to send close order via TCP: " + e},
         "Failed to send close order via TCP: " + e, false},
        {"Cancel", cancel_request(),
         {"❌ TCP: Failed to send cancel order: " + e,
          "❌ Cancel order send failed: Failed to send cancel order via TCP: " + e,
          "❌ Order error: Failed to send cancel order via TCP: " + e},
         "Failed to send cancel order via TCP: " + e, false},
        {"Modify", modify_request(),
         {"❌ TCP: Failed to send modify request: " + e, "❌ Order error: Failed to send modify request via TCP: " + e},
         "Failed to send modify request via TCP: " + e, false},
        {"CustomPartial", with(partial_request(), [](R& r) { r.price = 1.2; }),
         {"⚡ PartialExecutor: Routing to TCP (TCP-ONLY)", "❌ TCP: Failed to send partial close request: " + e,
          "❌ Order error: Failed to send partial close request via TCP: " + e},
         "Failed to send partial close request via TCP: " + e, false},
    };
    expect_failures(cases);
}

TEST_F(OrderExecutionTest, ASendTheServiceAcceptsCompletesWithItsAcknowledgement) {
    connect_and_register();
    // One request for each executor except the partial close. The short market order checks that
    // side as well, and the rest are the same requests that the failure tests use.
    const R requests[] = {req(OrderType::Market, Side::Short), with(req(OrderType::Limit), [](R& r) { r.price = 1.1; }),
                          with(req(OrderType::Stop), [](R& r) { r.price = 1.1; }), close_request(), cancel_request(),
                          modify_request()};
    const auto send_times = std::make_shared<tm::MarketSendTimes>();
    mark();
    for (const auto& request : requests) {
        const auto outcome = execute(sender, request, send_times);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(outcome->success);
        // At this point the broker has not assigned an id, so the field holds the service's
        // acknowledgement text. Code reading order_id must not treat it as a number.
        EXPECT_EQ(outcome->order_id, "Order sent at light speed");
        EXPECT_EQ(outcome->error, std::nullopt);
    }
    // A successful send is silent apart from the limit executor's routing line, which it prints
    // before sending.
    EXPECT_EQ(lines_since(), std::vector<std::string>{"📡 LimitOrderExecutor: Routing to TCP"});
    // The sends were accepted locally, which does not mean they have arrived, so the count is
    // awaited. The cast matches the signed type that count_if returns.
    EXPECT_TRUE(server.wait_until([&](auto& frames) {
        return std::count_if(frames.begin(), frames.end(), [](auto& f) { return is_order_message(f.message); }) ==
               static_cast<long>(std::size(requests));
    }));
    // The accepted market send was timed.
    mark();
    // The real clock is used here, so the elapsed time is unknown. Either wording is accepted for
    // the first line, depending on whether a millisecond has passed. The first confirmation
    // removes the entry, and the second therefore has no time to print.
    send_times->confirm("EURUSD", 0.5, 1.0832);
    send_times->confirm("EURUSD", 0.5, 1.0832);
    const auto confirmed = lines_since();
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_TRUE(confirmed[0].starts_with("⚡ ULTRA-FAST: 0.5 EURUSD executed in ") ||
                confirmed[0].starts_with("✅ BROKER CONFIRMED: 0.5 EURUSD executed in "))
        << confirmed[0];
    EXPECT_EQ(confirmed[1], "✅ BROKER: 0.5 EURUSD executed at 1.0832");
}

// Times are passed in instead of read from the clock, so the texts can be compared exactly. Below
// one millisecond the time is printed in whole microseconds, cut off and not rounded: 999,999 ns
// gives 999μs. From exactly 1 ms on it is printed in milliseconds with two decimals, so 1,234,567
// μs gives 1234.57ms.
TEST(MarketRoundTrip, ConfirmationPrintsTheTimeSinceTheSendAndForgetsIt) {
    using namespace std::chrono;
    LogCapture log;
    tm::MarketSendTimes times;
    const auto t0 = steady_clock::now();
    const struct {
        const char* symbol;
        double quantity;
        nanoseconds after;
        std::string timed;
        std::string untimed;  // the same confirmation again
    } cases[] = {
        {"RT1", 0.5, 400us, "⚡ ULTRA-FAST: 0.5 RT1 executed in 400μs @ 1.0832", "✅ BROKER: 0.5 RT1 executed at 1.0832"},
        {"RT2", 0.5, 999'999ns, "⚡ ULTRA-FAST: 0.5 RT2 executed in 999μs @ 1.0832",
         "✅ BROKER: 0.5 RT2 executed at 1.0832"},
        {"RT3", 0.5, 1ms, "✅ BROKER CONFIRMED: 0.5 RT3 executed in 1.00ms @ 1.0832",
         "✅ BROKER: 0.5 RT3 executed at 1.0832"},
        {"RT4", 0.5, 2500us, "✅ BROKER CONFIRMED: 0.5 RT4 executed in 2.50ms @ 1.0832",
         "✅ BROKER: 0.5 RT4 executed at 1.0832"},
        {"RT5", 2.0, 1234567us, "✅ BROKER CONFIRMED: 2 RT5 executed in 1234.57ms @ 1.0832",
         "✅ BROKER: 2 RT5 executed at 1.0832"},
    };
    // Each round records once and confirms twice at the same instant. The time alone would give
    // the same line twice, so the second, plain line shows that the entry was used up. Distinct
    // symbols keep the rounds apart.
    for (const auto& c : cases) {
        times.record(c.symbol, c.quantity, t0);
        times.confirm(c.symbol, c.quantity, 1.0832, t0 + c.after);
        times.confirm(c.symbol, c.quantity, 1.0832, t0 + c.after);
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        expected.push_back(c.timed);
        expected.push_back(c.untimed);
    }
    EXPECT_EQ(log.lines(), expected);
}

TEST(MarketRoundTrip, OneEntryPerSymbolAndQuantityHoldingTheLatestSend) {
    using namespace std::chrono;
    // The quantity is written in its shortest form, so 2.0 becomes "2" and 0.0001 stays a plain
    // decimal. Sends and confirmations meet through this text, and a change in formatting on one
    // side would leave confirmations without a time.
    EXPECT_EQ(tm::market_send_key("EURUSD", 0.5), "EURUSD_0.5");
    EXPECT_EQ(tm::market_send_key("EURUSD", 2.0), "EURUSD_2");
    EXPECT_EQ(tm::market_send_key("BTC", 0.0001), "BTC_0.0001");

    LogCapture log;
    tm::MarketSendTimes times;
    const auto t0 = steady_clock::now();
    times.record("KEY1", 2.0, t0);
    // Replaces the first entry for the same key. The confirmation at 5.3 ms is then measured from
    // 5 ms and prints 300μs; measured from the first send it would print 5.30ms. One confirmation
    // uses up the key, so the next at 6 ms finds nothing.
    times.record("KEY1", 2.0, t0 + 5ms);
    times.record("KEY1", 0.5, t0);
    // The report's integer volume 2 reads as 2.0: the same key.
    times.confirm("KEY1", 2, 1.5, t0 + 5ms + 300us);
    times.confirm("KEY1", 2, 1.5, t0 + 6ms);
    // A quantity of 0.5 has its own key, so neither the second send nor the confirmations for 2
    // touched it, and its time runs from t0: 3.00ms.
    times.confirm("KEY1", 0.5, 1.5, t0 + 3ms);
    // A reading before the send counts as no time.
    times.record("KEY2", 1, t0 + 1s);
    // The confirmation lies one second before the send. The difference of minus one second is
    // taken as zero, which falls under a millisecond and prints 0μs.
    times.confirm("KEY2", 1, 1.25, t0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "⚡ ULTRA-FAST: 2 KEY1 executed in 300μs @ 1.5",
                               "✅ BROKER: 2 KEY1 executed at 1.5",
                               "✅ BROKER CONFIRMED: 0.5 KEY1 executed in 3.00ms @ 1.5",
                               "⚡ ULTRA-FAST: 1 KEY2 executed in 0μs @ 1.25",
                           }));
}

}  // namespace
}  // namespace quintavo::testing
