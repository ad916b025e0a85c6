// Bybit's private topics applied to the live managers of a trade manager.

#include "account/providers/bybit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "account/trademanager/records_json.h"
#include "account/trademanager/trade_manager.h"
#include "account_test_support.h"

namespace quintavo::providers::bybit_private_messages_test {
namespace {

using quintavo::testing::LogCapture;
using quintavo::testing::RecordingSink;
namespace live = trademanager;

// Feeds handwritten Bybit private messages to a provider and checks what reaches a trade manager.
// A message enters through handle_user_data_event, which answers whether it took the topic. Its
// usable elements then show up in the live managers as orders, balances, positions or trades, and
// in a recording sink as named events. The tests read both ends, and some compare log lines too.
// Within one test, managers, sink and clock keep their state from message to message, so the order
// of messages and of clock readings decides the expected values.
Json js(std::string_view text) { return Json::parse(text); }

live::Order stored_order(std::string id) {
    live::Order order;
    order.order_id = std::move(id);
    order.instrument.symbol = "BTCUSDT";
    order.quantity = 2;
    order.provider = "bybit";
    return order;
}

// Side, quantity and entry price differ on purpose from what the position report below sends (Buy,
// 0.5 and 1), so a report that overwrote them would show.
live::Position stored_position(std::string id) {
    live::Position position;
    position.position_id = std::move(id);
    position.instrument.symbol = "BTCUSDT";
    position.quantity = 3;
    position.entry_price = 100;
    position.side = live::Side::Short;
    return position;
}

// GoogleTest builds a new fixture for each test, so the clock starts at 1000 again and nothing is
// held or recorded from another test.
class BybitPrivateMessages : public ::testing::Test {
protected:
    // The constructor body runs after the member initialisers, so sink already points to an object
    // here although it is declared last.
    BybitPrivateMessages() { trades.set_app_handle(sink); }

    // Each reading of the clock gives the next millisecond from 1000.
    std::atomic<std::uint64_t> ticks{1000};
    // The post-increment hands out 1000 first, then 1001. An expected timestamp therefore also
    // tells how many times the provider read the clock before it.
    BybitProvider bybit{[this] { return ticks++; }};
    live::TradeManager trades{live::StorageSource{}};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// The answer says only that the topic was recognised and a manager was there. An order message
// with no data, or with an object where a list belongs, is still taken, yet it gives no event and
// no log line.
TEST_F(BybitPrivateMessages, OnlyTheFourPrivateTopicsWithATradeManagerAreTaken) {
    struct Case {
        const char* message;
        bool with_manager;
        bool taken;
    };
    // The topic must match whole and in its exact case: "order.linear" and "Execution" are
    // refused. So are a numeric topic, a message without a topic and a bare list. The last row has
    // a usable topic and element, so the null manager alone makes it refused.
    const Case cases[] = {
        {R"({"topic":"order"})", true, true},
        {R"({"topic":"order","data":{"orderId":"o1"}})", true, true},
        {R"({"topic":"wallet","data":[]})", true, true},
        {R"({"topic":"order.linear","data":[]})", true, false},
        {R"({"topic":"Execution","data":[]})", true, false},
        {R"({"topic":"tickers.BTCUSDT","data":{}})", true, false},
        {R"({"topic":1,"data":[]})", true, false},
        {R"({"op":"auth","success":true})", true, false},
        {R"(["order"])", true, false},
        {R"({"topic":"execution","data":[{"execId":"e1"}]})", false, false},
    };
    LogCapture log;
    for (const auto& c : cases)
        EXPECT_EQ(bybit.handle_user_data_event(js(c.message), c.with_manager ? &trades : nullptr), c.taken)
            << c.message;
    EXPECT_TRUE(sink->events().empty());
    // The streamed text is evaluated only when the check fails, that is when there is a line, so
    // front() is not called on an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// The statuses as the service means them: "PartiallyFilledCanceled" and
// "Deactivated" are finished, "Untriggered" and "Triggered" still wait. A
// report of a held order updates its fill state; one of an order not held
// makes it; a finished order is held no more, its fate told either way.
TEST_F(BybitPrivateMessages, OrderReportsMakeOrUpdateOrdersWithTheServicesStatuses) {
    struct Case {
        const char* status;
        live::OrderStatus expected;
        bool held_after;
    };
    // A status text the provider does not know counts as New, which keeps the order held; the
    // one-l "Canceled" row shows this.
    const Case cases[] = {{"New", live::OrderStatus::New, true},
                          {"Untriggered", live::OrderStatus::New, true},
                          {"Triggered", live::OrderStatus::New, true},
                          {"PartiallyFilled", live::OrderStatus::PartiallyFilled, true},
                          {"Canceled", live::OrderStatus::New, true},  // not the service's spelling
                          {"Filled", live::OrderStatus::Filled, false},
                          {"Cancelled", live::OrderStatus::Canceled, false},
                          {"PartiallyFilledCanceled", live::OrderStatus::Canceled, false},
                          {"Deactivated", live::OrderStatus::Canceled, false},
                          {"Rejected", live::OrderStatus::Rejected, false}};
    // One held order per case, numbered by its row, so a case that finishes its order does not
    // disturb the next one.
    std::vector<live::Order> stored;
    for (std::size_t i = 0; i < std::size(cases); ++i) stored.push_back(stored_order("held-" + std::to_string(i)));
    trades.replace_orders(stored);
    // The first pass updates the stored "held-" orders. The second sends the same reports for
    // "new-" ids that were never stored, so the same expectations cover making an order.
    for (const bool held_before : {true, false}) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            const std::string id = (held_before ? "held-" : "new-") + std::to_string(i);
            SCOPED_TRACE(id + " " + c.status);
            // Amounts come as text and are told as numbers, "99.5" as 99.5. Just 1 of 2 is
            // executed even in the "Filled" row, so the expected status can come only from
            // orderStatus, not from comparing quantities.
            Json message = js(R"({"topic":"order","creationTime":77,"data":[
                {"symbol":"BTCUSDT","side":"Buy","qty":"2","cumExecQty":"1","avgPrice":"99.5","cumExecFee":"0.01"}]})");
            message["data"][0]["orderId"] = id;
            message["data"][0]["orderStatus"] = c.status;
            ASSERT_TRUE(bybit.handle_user_data_event(message, &trades));
            // The sink still has the updates of earlier cases, so the newest one belongs to this
            // message.
            const auto told = sink->named("order_update").back().payload;
            EXPECT_EQ(told["order_id"], id);
            EXPECT_EQ(told["status"], std::string(live::variant_name(c.expected)));
            EXPECT_EQ(told["filled_quantity"], 1);
            EXPECT_EQ(told["average_fill_price"], 99.5);
            EXPECT_EQ(told["commission"], 0.01);
            EXPECT_EQ(told["timestamp"], 77u);
            EXPECT_EQ(trades.live_orders->order(id).has_value(), c.held_after);
        }
    }

    // Capture begins after the twenty reports above, because the list below must match every
    // captured line.
    LogCapture log;
    // Elements without a text order id are skipped, the others applied in order.
    ASSERT_TRUE(bybit.handle_user_data_event(js(R"({"topic":"order","creationTime":"soon","data":[
        {"symbol":"BTCUSDT","orderStatus":"Filled"},
        {"orderId":"held-0","qty":1.5,"side":"sell","orderStatus":"Filled"},
        {"orderId":7,"orderStatus":"Filled"},
        "not an object",
        {"orderId":"held-1","symbol":"ETHUSDT","side":"Sell","qty":"0.0001","cumExecQty":"x"},
        {"orderId":"missing","orderStatus":"Filled"}]})"),
                                             &trades));
    // Three of the six elements leave lines; the one without an id, the one with a numeric id and
    // the bare string leave none. A missing symbol, side or status is logged as UNKNOWN, and a
    // quantity sent as the number 1.5 is logged as 0 because amounts are read from text. held-1
    // has no status, so it is logged as UNKNOWN but stored as New.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "📋 Bybit order: held-0 UNKNOWN sell 0 status=Filled",
                               "📋 LiveOrderManager: Received order update for held-0",
                               "📋 Updated order held-0 status: Filled",
                               "📋 Bybit order: held-1 ETHUSDT Sell 0.0001 status=UNKNOWN",
                               "📋 LiveOrderManager: Received order update for held-1",
                               "📋 Updated order held-1 status: New",
                               "📋 Bybit order: missing UNKNOWN UNKNOWN 0 status=Filled",
                               "📋 LiveOrderManager: Received order update for missing",
                               "📋 Order missing finished: Filled",
                           }));
    const auto updates = sink->named("order_update");
    // The size is unsigned, so subtracting 3 from a shorter list would wrap round to a huge index.
    ASSERT_GE(updates.size(), 3u);
    // The last three updates are for held-0, held-1 and missing, so this is held-0's. It gets the
    // very first reading: the earlier reports carried a numeric creation time and the skipped
    // element before it did not use the clock.
    EXPECT_EQ(updates[updates.size() - 3].payload["timestamp"], 1000u) << "a text creation time is now";
    EXPECT_EQ(trades.live_orders->order("held-1")->timestamp, 1001u) << "the clock is read for each element";
    // The first pass had reported 1 as filled. The unreadable "x" sets the amount to 0 rather than
    // leaving the earlier value.
    EXPECT_EQ(trades.live_orders->order("held-1")->filled_quantity, 0);
    EXPECT_FALSE(trades.live_orders->order("held-0")) << "filled: held no more";
    EXPECT_FALSE(trades.live_orders->order("missing")) << "a finished order is not made held";
}

// A coin needs a name and a wallet balance that can be read from text. ETH has no readable
// balance, XRP sends the number 5, and one entry has no name; these are dropped without stopping
// the coins after them. An account whose coin field is not a list is passed over too.
TEST_F(BybitPrivateMessages, WalletCoinsBecomeBalancesInListOrder) {
    LogCapture log;
    ASSERT_TRUE(bybit.handle_user_data_event(js(R"({"topic":"wallet","creationTime":55,"data":[
        {"coin":[{"coin":"USDT","walletBalance":"100.5","availableToWithdraw":"80","borrowAmount":"3","accruedInterest":"0.5"},
                 {"coin":"BTC","walletBalance":"1"},
                 {"coin":"ETH","walletBalance":""}]},
        {"coin":"not a list"},
        {"coin":[{"coin":"SOL","walletBalance":"2","availableToWithdraw":""},7,{"walletBalance":"1"},
                 {"coin":"XRP","walletBalance":5},{"coin":"ADA","walletBalance":"4","availableToWithdraw":"1"}]}]})"),
                                             &trades));
    std::vector<std::string> assets;
    for (const auto& event : sink->named("balance_update")) assets.push_back(event.payload["asset"]);
    EXPECT_EQ(assets, (std::vector<std::string>{"USDT", "BTC", "SOL", "ADA"}));
    // The locked amount is derived as total less available: 100.5 - 80 = 20.5. These values have
    // exact binary forms, so comparing the whole record with == is sound.
    EXPECT_EQ(*trades.live_balances->balance("USDT"), (live::Balance{.asset = "USDT",
                                                                     .total = 100.5,
                                                                     .available = 80,
                                                                     .locked = 20.5,
                                                                     .borrowed = 3,
                                                                     .interest = 0.5,
                                                                     .timestamp = 55,
                                                                     .provider = "bybit"}));
    EXPECT_EQ(trades.live_balances->balance("BTC")->available, 1) << "without an available amount, all of it";
    EXPECT_EQ(trades.live_balances->balance("BTC")->locked, 0);
    EXPECT_EQ(trades.live_balances->balance("SOL")->available, 0) << "an unreadable available amount is not all free";
    EXPECT_FALSE(trades.live_balances->balance("ETH"));
    EXPECT_FALSE(trades.live_balances->balance("XRP"));
    EXPECT_TRUE(log.contains("💰 Bybit wallet: USDT = 100.5 (available: 80)"));
    EXPECT_TRUE(log.contains("💰 Bybit wallet: ADA = 4 (available: 1)"));
}

// A unified account sends "availableToWithdraw" as "": the free part is
// the wallet balance less position and order margin and what spot orders
// lock; a margin field it cannot read leaves nothing free.
TEST_F(BybitPrivateMessages, UnifiedAccountCoinsAreFreeOnlyBeyondTheirMargin) {
    // The caller's fields follow a trailing comma, so they must not be empty or the text would not
    // parse. totalPositionMM is always 0.2 here and must not be subtracted; the expected values
    // leave it out.
    const auto coin = [](std::string_view fields) {
        return R"({"coin":"USDT","equity":"11.48","walletBalance":"11.48","availableToWithdraw":"",)"
               R"("availableToBorrow":"","borrowAmount":"0","accruedInterest":"0","totalPositionMM":"0.2",)" +
               std::string(fields) + "}";
    };
    struct Case {
        std::string coin;
        double available;
    };
    // The first row leaves 11.48 - 4.69 = 6.79 free, and the second 6.79 - 1.5 - 2 = 3.29. An
    // unreadable order margin gives 0, and a margin of 20 above the balance is held at 0 rather
    // than going negative. In the last row the readable "3" wins and the position margin is
    // ignored.
    const Case cases[] = {
        {coin(R"("totalOrderIM":"0","totalPositionIM":"4.69","locked":"0")"), 11.48 - 4.69},
        {coin(R"("totalOrderIM":"1.5","totalPositionIM":"4.69","locked":"2")"), 11.48 - 4.69 - 1.5 - 2},
        {coin(R"("totalOrderIM":"","totalPositionIM":"4.69","locked":"0")"), 0},
        {coin(R"("totalOrderIM":"0","totalPositionIM":"20","locked":"0")"), 0},
        {R"({"coin":"USDT","walletBalance":"11.48","availableToWithdraw":"3","totalPositionIM":"4.69"})", 3},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(bybit.handle_user_data_event(
            js(R"({"topic":"wallet","creationTime":7,"data":[{"accountType":"UNIFIED","coin":[)" + c.coin + "]}]}"),
            &trades));
        const auto balance = *trades.live_balances->balance("USDT");
        // The provider may subtract in another order than the table, so the last bits can differ;
        // this comparison allows a few units of rounding. The total is parsed directly and can be
        // compared exactly.
        EXPECT_DOUBLE_EQ(balance.available, c.available) << c.coin;
        EXPECT_DOUBLE_EQ(balance.locked, 11.48 - c.available) << c.coin;
        EXPECT_EQ(balance.total, 11.48);
    }
}

// Coin A stands in both accounts. The amounts are neither added up nor merged: both reports give
// an event, and the later one replaces the balance, so A ends at 4 and not 5.
TEST_F(BybitPrivateMessages, TwoAccountsOfThreeCoinsMakeSixUpdates) {
    ASSERT_TRUE(bybit.handle_user_data_event(js(R"({"topic":"wallet","creationTime":1,"data":[
        {"coin":[{"coin":"A","walletBalance":"1"},{"coin":"B","walletBalance":"2"},{"coin":"C","walletBalance":"3"}]},
        {"coin":[{"coin":"A","walletBalance":"4"},{"coin":"D","walletBalance":"5"},{"coin":"E","walletBalance":"6"}]}]})"),
                                             &trades));
    std::vector<double> totals;
    for (const auto& event : sink->named("balance_update")) totals.push_back(event.payload["total"]);
    EXPECT_EQ(totals, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(trades.live_balances->balance("A")->total, 4);
}

// A report finds its position by the symbol with "_bybit" appended, the id stored here. Unlike an
// order report, it makes nothing when no such position is held.
TEST_F(BybitPrivateMessages, PositionsRefreshTheHeldPositionOfTheSymbol) {
    trades.replace_positions({stored_position("BTCUSDT_bybit")});
    LogCapture log;
    ASSERT_TRUE(bybit.handle_user_data_event(js(R"({"topic":"position","creationTime":88,"data":[
        {"symbol":"BTCUSDT","size":"0.5","side":"Buy","avgPrice":"1","markPrice":"101.5","unrealisedPnl":"-2.25",
         "curRealisedPnl":"0.75","positionIM":"10"},
        {"size":"1"},
        {"symbol":"ETHUSDT","size":"1","unrealisedPnl":"3"}]})"),
                                             &trades));
    auto position = *trades.live_positions->position("BTCUSDT_bybit");
    EXPECT_EQ(position.current_price, 101.5);
    EXPECT_EQ(position.unrealized_pnl, -2.25);
    EXPECT_EQ(position.realized_pnl, 0.75);
    EXPECT_EQ(position.margin_used, 10);
    // curRealisedPnl goes to the realized profit alone; no part of it is booked as swap charges.
    EXPECT_EQ(position.swap_charges, 0);
    EXPECT_EQ(position.timestamp, 88u);
    EXPECT_EQ(position.quantity, 3) << "size, side and entry stay the full list's";
    EXPECT_EQ(position.side, live::Side::Short);
    EXPECT_EQ(position.entry_price, 100);
    EXPECT_FALSE(trades.live_positions->position("ETHUSDT_bybit"));
    // The element without a symbol leaves no line. The ETHUSDT one is logged as received before
    // the lookup fails, so it leaves two.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"📊 Bybit position: BTCUSDT size=0.5 PnL=-2.25",
                                                     "📊 Bybit position: ETHUSDT size=1 PnL=3",
                                                     "⚠️ Position ETHUSDT_bybit not found for update"}));
    EXPECT_EQ(sink->named("position_update").size(), 1u);
}

// An execution's time is used when execTime is text holding a decimal number that fits 64 unsigned
// bits; a leading plus sign is accepted. A minus sign, trailing letters, too many digits or a JSON
// number make the provider read the clock instead. The largest 64-bit value in e7 still counts as
// usable.
TEST_F(BybitPrivateMessages, ExecutionsBecomeTradesWithTheirOwnTime) {
    struct Case {
        const char* element;
        const char* trade_id;
        std::uint64_t timestamp;
        // Only the exact text "Sell" gives Short in these rows; lower-case "sell" and a missing
        // side both give Long.
        live::Side side;
        // AdlTrade becomes Liquidation; the other types listed, and a missing one, become Market.
        live::ExecutionType type;
    };
    // The clock gives 1000, 1001, ... to the executions whose time is unusable.
    const Case cases[] = {
        {R"({"execId":"e1","orderId":"o1","symbol":"BTCUSDT","side":"Sell","execQty":"0.5","execPrice":"100",
             "execFee":"0.02","execType":"AdlTrade","execTime":"+1700000000001"})",
         "e1", 1700000000001, live::Side::Short, live::ExecutionType::Liquidation},
        {R"({"execId":"e2","side":"Buy","execType":"BustTrade","execTime":"-5"})", "e2", 1000, live::Side::Long,
         live::ExecutionType::Market},
        {R"({"execId":"e3","side":"sell","execType":"Funding","execTime":"12a"})", "e3", 1001, live::Side::Long,
         live::ExecutionType::Market},
        {R"({"execId":"e4","execType":"Trade","execTime":"123456789012345678901"})", "e4", 1002, live::Side::Long,
         live::ExecutionType::Market},
        {R"({"execId":"e5","execTime":1700000000001})", "e5", 1003, live::Side::Long, live::ExecutionType::Market},
        {R"({"execId":"e6","execTime":""})", "e6", 1004, live::Side::Long, live::ExecutionType::Market},
        {R"({"execId":"e7","execTime":"18446744073709551615"})", "e7", 18446744073709551615u, live::Side::Long,
         live::ExecutionType::Market},
    };
    for (const auto& c : cases) {
        // The message has a usable creationTime of 5, yet no trade is expected to carry it: the
        // fallback for a bad execTime is the clock, not the message's time.
        Json message = js(R"({"topic":"execution","creationTime":5})");
        message["data"] = Json::array({js(c.element)});
        ASSERT_TRUE(bybit.handle_user_data_event(message, &trades));
        auto trade = trades.live_trades->trade(c.trade_id);
        ASSERT_TRUE(trade) << c.element;
        EXPECT_EQ(trade->timestamp, c.timestamp) << c.element;
        EXPECT_EQ(trade->side, c.side) << c.element;
        EXPECT_EQ(trade->execution_type, c.type) << c.element;
        EXPECT_EQ(trade->provider, "bybit");
    }
    auto first = *trades.live_trades->trade("e1");
    EXPECT_EQ(first.order_id, "o1");
    EXPECT_EQ(first.instrument.symbol, "BTCUSDT");
    EXPECT_EQ(first.quantity, 0.5);
    EXPECT_EQ(first.price, 100);
    EXPECT_EQ(first.commission, 0.02);
    auto bare = *trades.live_trades->trade("e2");
    EXPECT_EQ(bare.order_id, "");
    EXPECT_EQ(bare.instrument.symbol, "UNKNOWN");
    // Executions that name no order are grouped together in order of arrival. e1 is not among them
    // because it names o1.
    EXPECT_EQ(trades.live_trades->trade_ids_by_order(""), (std::vector<std::string>{"e2", "e3", "e4", "e5", "e6", "e7"}));

    LogCapture log;
    ASSERT_TRUE(bybit.handle_user_data_event(js(R"({"topic":"execution","data":[{"execId":5},
        {"execId":"e8","symbol":"ETHUSDT","side":"Buy","execPrice":"2500.5","execQty":"0.0001"}]})"),
                                             &trades));
    // A numeric id is not turned into text, so no trade is kept under "5". The element is skipped
    // silently, which is why the first captured line below belongs to e8.
    EXPECT_FALSE(trades.live_trades->trade("5"));
    EXPECT_EQ(log.lines().front(), "⚡ Bybit execution: e8 ETHUSDT Buy @ 2500.5 qty=0.0001");
}

}  // namespace
}  // namespace quintavo::providers::bybit_private_messages_test
