/*
 * Checks the live state a TradeManager keeps for orders, positions, balances and trades, and the
 * events it sends as that state changes. Full lists replace what is held, single reports alter or
 * add one entry, and lookups by id and by symbol must agree afterwards. An update made before
 * set_app_handle still changes orders, positions and trades but sends no event, so several tests
 * apply the same input before and after setting a sink. The last two tests cover threads: updates
 * running side by side, and listeners that call back into the manager during delivery.
 */
#include "account/trademanager/trade_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <string_view>
#include <thread>

#include "account/trademanager/records_json.h"
#include "account_test_support.h"

namespace quintavo::trademanager {
namespace {

using quintavo::testing::LogCapture;
using quintavo::testing::RecordingSink;

// Sets just what the tests compare; the remaining fields keep their defaults, which lets an
// expected order be built by calling this again and changing a few fields.
Order order(std::string id, std::string symbol, double quantity = 1) {
    Order o;
    o.order_id = std::move(id);
    o.instrument.symbol = std::move(symbol);
    o.quantity = quantity;
    o.provider = "zephrel";
    return o;
}

// Quantity, entry price and side are set to values a metrics update does not carry, so a
// comparison of the whole position shows whether such an update disturbed them.
Position position(std::string id, std::string symbol, double pnl = 0) {
    Position p;
    p.position_id = std::move(id);
    p.instrument.symbol = std::move(symbol);
    p.unrealized_pnl = pnl;
    p.quantity = 2;
    p.entry_price = 100;
    p.side = Side::Short;
    return p;
}

class LiveManagersTest : public ::testing::Test {
protected:
    // The storage source is empty, as no test here emits a history update.
    TradeManager manager{StorageSource{}};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(LiveManagersTest, AFullOrderListBecomesExactlyTheHeldOrders) {
    manager.set_app_handle(sink);
    manager.replace_orders({order("1", "EURUSD"), order("2", "EURUSD")});
    // The second list names order 2 twice. The later entry wins in the held state, quantity 6, and
    // the id appears once in the symbol index. Its symbol also changes, so the id must leave the
    // EURUSD index as well as enter the GBPUSD one.
    manager.replace_orders({order("2", "GBPUSD", 5), order("2", "GBPUSD", 6)});
    EXPECT_EQ(manager.live_orders->size(), 1u) << "order 1 is no longer on the broker's list";
    EXPECT_FALSE(manager.live_orders->order("1"));
    EXPECT_EQ(manager.live_orders->order("2")->quantity, 6);
    EXPECT_TRUE(manager.live_orders->order_ids("EURUSD").empty());
    EXPECT_EQ(manager.live_orders->order_ids("GBPUSD"), (std::vector<std::string>{"2"}));

    auto batches = sink->named("orders_batch_update");
    ASSERT_EQ(batches.size(), 2u);
    // The event reports the list as it was received, not as it is held: two entries, the first
    // still with quantity 5, although one order remains.
    EXPECT_EQ(batches[1].payload["order_count"], 2);
    EXPECT_EQ(batches[1].payload["orders"].size(), 2u);
    EXPECT_EQ(batches[1].payload["orders"][0], to_json_value(order("2", "GBPUSD", 5)));
    std::vector<std::string> keys;
    for (auto it = batches[1].payload.begin(); it != batches[1].payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"order_count", "orders", "timestamp"}));
    // The bound tells milliseconds from seconds: a current time in seconds is about 1.7 thousand
    // million and would fail, in milliseconds it is a thousand times larger and passes.
    EXPECT_GT(batches[1].payload["timestamp"].get<std::int64_t>(), 1'600'000'000'000);

    // An empty list is a valid full list: it clears the held orders and is still announced.
    manager.replace_orders({});
    EXPECT_EQ(manager.live_orders->size(), 0u);
    EXPECT_TRUE(manager.live_orders->order_ids("EURUSD").empty());
    // The first 28 characters end just after the empty orders array, before the timestamp, which
    // differs from run to run. The array must be written as [] and not as null.
    EXPECT_EQ(sink->named("orders_batch_update").back().payload.dump().substr(0, 28), R"({"order_count":0,"orders":[])");
}

TEST_F(LiveManagersTest, OrderUpdatesChangeOnlyTheFillStateOfAStoredOrder) {
    LogCapture log;
    // Symbol, provider, quantity, price, side and order type all differ from the held order on
    // purpose. If one of them were copied over, the whole-order comparison below would fail.
    const OrderStatusUpdate update{.order_id = "7", .client_order_id = "other", .symbol = "X", .provider = "bybit",
                                   .quantity = 99, .price = 99, .filled_quantity = 1, .average_fill_price = 1.5,
                                   .commission = 0.1, .timestamp = 55, .side = Side::Short,
                                   .status = OrderStatus::PartiallyFilled, .order_type = OrderType::Limit};
    manager.replace_orders({order("7", "EURUSD", 3)});
    manager.live_orders->apply_order_update(update);  // before the handle: no event
    manager.set_app_handle(sink);
    manager.live_orders->apply_order_update(update);
    // Each report logs two lines, with or without a handle. The full list and the first report
    // were both given without one, and neither logs a missing handle.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "📋 LiveOrderManager: Received order update for 7",
                               "📋 Updated order 7 status: PartiallyFilled",
                               "📋 LiveOrderManager: Received order update for 7",
                               "📋 Updated order 7 status: PartiallyFilled",
                           }));
    auto expected = order("7", "EURUSD", 3);
    expected.status = OrderStatus::PartiallyFilled;
    expected.filled_quantity = 1;
    expected.average_fill_price = 1.5;
    expected.commission = 0.1;
    expected.timestamp = 55;
    EXPECT_EQ(manager.live_orders->order("7"), expected);
    const auto events = sink->named("order_update");
    // The first report changed the order without a sink, so one event is expected from two
    // reports, and it carries the whole order and not just the changed fields.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), to_json_text(expected));
}

// A service that reports each order as it changes (and never a full list):
// a report of an order not held makes it; a finished one is held no more,
// and its fate reaches the page either way.
TEST_F(LiveManagersTest, AReportOfAnOrderNotHeldMakesItAndAFinishedOneIsHeldNoMore) {
    manager.set_app_handle(sink);
    // held_before decides whether the order is put in the starting list; held_after is what both
    // the id lookup and the symbol index must show once the report is applied.
    struct Case {
        const char* id;
        OrderStatus status;
        bool held_before;
        bool held_after;
    };
    // f1 is the case that is easy to miss: a report of an unknown order that is already filled
    // sends its event but leaves nothing held.
    const Case cases[] = {
        {"n1", OrderStatus::New, false, true},
        {"n2", OrderStatus::PartiallyFilled, false, true},
        {"f1", OrderStatus::Filled, false, false},
        {"c1", OrderStatus::Canceled, true, false},
        {"r1", OrderStatus::Rejected, true, false},
        {"e1", OrderStatus::Expired, true, false},
        {"p1", OrderStatus::PartiallyFilled, true, true},
    };
    std::vector<Order> held;
    for (const auto& c : cases)
        if (c.held_before) held.push_back(order(c.id, "BTCUSDT", 2));
    // The four orders marked held_before are seeded in one list. Seeding them one at a time would
    // fail, as each full list drops the orders it does not name.
    manager.replace_orders(held);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The count is taken before the report, so each case proves that it added exactly one
        // event, whatever the earlier cases sent.
        const auto told = sink->named("order_update").size();
        manager.live_orders->apply_order_update({.order_id = c.id, .client_order_id = "cl", .symbol = "BTCUSDT",
                                                 .provider = "bybit", .quantity = 2, .price = 100,
                                                 .filled_quantity = 1, .timestamp = 9, .side = Side::Short,
                                                 .status = c.status, .order_type = OrderType::Limit});
        EXPECT_EQ(manager.live_orders->order(c.id).has_value(), c.held_after);
        // The symbol index is checked apart from the id lookup, because a finished order must
        // leave both; an id left behind in the index would point to no order.
        const auto ids = manager.live_orders->order_ids("BTCUSDT");
        EXPECT_EQ(std::find(ids.begin(), ids.end(), c.id) != ids.end(), c.held_after);
        const auto events = sink->named("order_update");
        ASSERT_EQ(events.size(), told + 1) << "the fate reaches the page";
        EXPECT_EQ(events.back().payload["order_id"], c.id);
        EXPECT_EQ(events.back().payload["status"], std::string(variant_name(c.status)));
    }
    // For an order made from a report, the fields that are ignored on a held order are the ones
    // that fill it: client id, symbol, side, type, quantity, price and provider.
    const auto made = manager.live_orders->order("n1");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->client_order_id, "cl");
    EXPECT_EQ(made->instrument.symbol, "BTCUSDT");
    EXPECT_EQ(made->side, Side::Short);
    EXPECT_EQ(made->order_type, OrderType::Limit);
    EXPECT_EQ(made->quantity, 2);
    EXPECT_EQ(made->price, 100);
    EXPECT_EQ(made->provider, "bybit");
    // n1 and n2 were made by their reports and p1 stayed, while c1, r1 and e1 were dropped and f1
    // was never kept.
    EXPECT_EQ(manager.live_orders->size(), 3u);
}

TEST_F(LiveManagersTest, PositionBatchesCarryTheirTotalPnl) {
    manager.set_app_handle(sink);
    manager.replace_positions({position("1", "EURUSD", 1.5), position("2", "EURUSD", -0.5)});
    // A NaN profit makes the total NaN, which JSON cannot express, so the payload must hold a real
    // null for total_pnl.
    manager.replace_positions({position("3", "BTCUSDT", std::nan(""))});
    manager.replace_positions({});
    const auto batches = sink->named("positions_batch_update");
    ASSERT_EQ(batches.size(), 3u);
    // 1.5 + (-0.5) = 1.0, so losses lower the total. For an empty list the sum is 0.0 and not
    // null, which keeps "no positions" apart from "total unknown".
    EXPECT_EQ(batches[0].payload["total_pnl"], 1.0);
    EXPECT_EQ(batches[0].payload["position_count"], 2);
    EXPECT_TRUE(batches[1].payload["total_pnl"].is_null());
    EXPECT_EQ(batches[2].payload["total_pnl"], 0.0);
    EXPECT_EQ(batches[2].payload["positions"], Json::array());
    std::vector<std::string> keys;
    for (auto it = batches[0].payload.begin(); it != batches[0].payload.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"position_count", "positions", "timestamp", "total_pnl"}));
    EXPECT_EQ(manager.live_positions->size(), 0u);
}

TEST_F(LiveManagersTest, ASingleUpdateRefreshesTheValuationOfAHeldPosition) {
    LogCapture log;
    const PositionMetricsUpdate update{.current_price = 110, .unrealized_pnl = -20, .realized_pnl = 3,
                                       .margin_used = 2.2, .swap_charges = 0, .timestamp = 99};
    // Nothing is held yet. A metrics update for an unknown position ends in a warning, unlike an
    // order report, which can make the order: these metrics carry no symbol, side or quantity.
    manager.live_positions->update_single_position("9", update);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"⚠️ Position 9 not found for update"});

    auto held = position("9", "EURUSD");
    // Starts at 5 so that the update's zero is visible: zero is a value to store, not a sign that
    // the field was left out.
    held.swap_charges = 5;
    manager.replace_positions({held});
    manager.live_positions->update_single_position("9", update);  // no handle yet: changed silently
    manager.set_app_handle(sink);
    // The position already has these values from the silent update before, and the event is sent
    // all the same: delivery does not depend on a difference.
    manager.live_positions->update_single_position("9", update);

    auto expected = held;
    expected.current_price = 110;
    expected.unrealized_pnl = -20;
    expected.realized_pnl = 3;
    expected.margin_used = 2.2;
    expected.swap_charges = 0;
    expected.timestamp = 99;
    EXPECT_EQ(manager.live_positions->position("9"), expected);
    const auto events = sink->named("position_update");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), to_json_text(expected));
}

TEST_F(LiveManagersTest, BalancesKeepTheLatestPerAsset) {
    LogCapture log;
    // Balances differ from orders, positions and trades here: an update without a handle logs an
    // error.
    manager.update_balance(Balance{"USD", 1, 1, 0, 0, 0, 1, "zephrel"});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"❌ No app handle available for emitting balance_update event"});
    manager.set_app_handle(sink);
    manager.update_balance(Balance{"USD", 2, 2, 0, 0, 0, 2, "zephrel"});
    manager.update_balance(Balance{"USD", 3, 3, 0, 0, 0, 3, "zephrel"});
    EXPECT_EQ(manager.live_balances->balance("USD")->total, 3);
    const auto events = sink->named("balance_update");
    // Three updates but two events, as the first came before the handle. An event missed that way
    // is not sent later when a handle is set.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload.dump(), to_json_text(Balance{"USD", 3, 3, 0, 0, 0, 3, "zephrel"}));

    // A second handle replaces the first for every part.
    auto second = std::make_shared<RecordingSink>();
    manager.set_app_handle(second);
    manager.update_balance(Balance{"EUR", 1, 1, 0, 0, 0, 4, "zephrel"});
    manager.replace_orders({});
    // The first sink stays at its two events. The second gets one from the balances and one from
    // the orders, which shows the new handle reached both parts.
    EXPECT_EQ(sink->events().size(), 2u);
    EXPECT_EQ(second->events().size(), 2u);
}

TEST_F(LiveManagersTest, ExecutionsBecomeIndexedTrades) {
    LogCapture log;
    const TradeExecution first{.exec_id = "e1", .order_id = "", .symbol = "BTCUSDT", .provider = "bybit",
                               .quantity = 1, .price = 100, .commission = 0.1, .timestamp = 5, .side = Side::Long,
                               .execution_type = ExecutionType::Limit};
    manager.live_trades->handle_execution(first);
    manager.set_app_handle(sink);
    // Same execution id with another price. The first report wins, so the held price stays 100,
    // the id is not indexed twice and no event is sent.
    auto again = first;
    again.price = 101;
    manager.live_trades->handle_execution(again);
    auto other = first;
    other.exec_id = "e2";
    other.symbol = "ETHUSDT";
    manager.live_trades->handle_execution(other);

    // An execution delivered again (its id held) counts once.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "🔄 LiveTradeManager: Received trade execution e1",
                               "🔄 LiveTradeManager: Adding new trade e1",
                               "🔄 LiveTradeManager: Received trade execution e1",
                               "🔄 Execution e1 already counted",
                               "🔄 LiveTradeManager: Received trade execution e2",
                               "🔄 LiveTradeManager: Adding new trade e2",
                           }));
    EXPECT_EQ(manager.live_trades->trade("e1")->price, 100);
    // An empty order id is indexed like any other, so trades without an order gather under the
    // empty key, in the order they arrived.
    EXPECT_EQ(manager.live_trades->trade_ids_by_order(""), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(manager.live_trades->trade_ids_by_symbol("BTCUSDT"), (std::vector<std::string>{"e1"}));
    EXPECT_EQ(manager.live_trades->trade_ids_by_symbol("ETHUSDT"), (std::vector<std::string>{"e2"}));

    const auto events = sink->named("trade_update");
    // Of three executions, e1 came before the handle and its repeat was not counted, which leaves
    // the event of e2.
    ASSERT_EQ(events.size(), 1u);
    // An execution names only a symbol and a provider, so the rest of the instrument is filled
    // with fixed values. They are written out in full because the event text is compared character
    // by character.
    const Trade expected{"e2", "", Instrument{"ETHUSDT", "", "", InstrumentType::Crypto, "bybit", 1.0, 0.01, 0.1,
                                              TradingHours{"00:00", "23:59", "UTC", {1, 2, 3, 4, 5, 6, 7}},
                                              SettlementType::Cash},
                         Side::Long, 1, 100, 0.1, 0, 0, 5, ExecutionType::Limit, "bybit"};
    EXPECT_EQ(events[0].payload.dump(), to_json_text(expected));
}

TEST_F(LiveManagersTest, ConcurrentUpdatesKeepEveryPartConsistent) {
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) manager.replace_orders({order(std::to_string(i % 10), "EURUSD")});
    });
    threads.emplace_back([&] {
        // These reports carry no symbol. One that finds its order missing makes it under the empty
        // symbol, so it cannot add an id to the EURUSD list checked at the end, however the
        // threads interleave.
        for (int i = 0; i < kRounds; ++i)
            manager.live_orders->apply_order_update({.order_id = std::to_string(i % 10), .status = OrderStatus::PartiallyFilled});
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) manager.replace_positions({position(std::to_string(i % 5), "EURUSD", i)});
    });
    threads.emplace_back([&] {
        // The position may or may not be held at that moment, depending on the other thread.
        // Either outcome is accepted: it is updated, or the update ends in a warning.
        for (int i = 0; i < kRounds; ++i)
            manager.live_positions->update_single_position(std::to_string(i % 5), {.timestamp = std::uint64_t(i)});
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) manager.update_balance(Balance{.asset = i % 2 ? "USD" : "EUR"});
    });
    threads.emplace_back([&] {
        // The ids run from 0 to 299 without a repeat, so none is taken for a second delivery and
        // all 300 trades must be indexed.
        for (int i = 0; i < kRounds; ++i)
            manager.live_trades->handle_execution({.exec_id = std::to_string(i), .symbol = "EURUSD"});
    });
    threads.emplace_back([&] {
        // Switches between no handle and the sink while the other threads emit, so an emit must
        // cope with a handle that is replaced at the same time.
        for (int i = 0; i < kRounds; ++i) manager.set_app_handle(i % 2 ? sink : nullptr);
    });
    for (auto& t : threads) t.join();
    // Each full list replaced the one before: the last one is held.
    EXPECT_EQ(manager.live_orders->order_ids("EURUSD"), (std::vector<std::string>{"9"}));
    EXPECT_EQ(manager.live_trades->trade_ids_by_symbol("EURUSD").size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(manager.live_positions->position_ids("EURUSD"), (std::vector<std::string>{"4"}));
}

// A listener that reads the trade manager back, or replaces its handle, from
// another thread while the event is delivered: no lock of the manager is held
// over the emit, so each read answers at once.
class ReadingBackSink final : public EventSink {
public:
    explicit ReadingBackSink(TradeManager& manager) : manager_(manager) {}
    bool emit(std::string_view event, const Json&) override {
        // The calls must run on another thread, hence launch::async: a deferred task would not
        // start during the timed wait and would be reported as blocked.
        auto read_back = std::async(std::launch::async, [this] {
            (void)manager_.live_orders->order("1");
            (void)manager_.live_positions->position("9");
            (void)manager_.live_balances->balance("USD");
            // Sets the listener itself again, which exercises replacing the handle during delivery
            // and still lets the following events arrive here.
            manager_.set_app_handle(self.lock());
        });
        // Two seconds is far more than a few lookups need, so running out of time means that a
        // lock was held. The future then joins its task when it is destroyed, so no task outlives
        // its emit.
        if (read_back.wait_for(std::chrono::seconds(2)) != std::future_status::ready) blocked.emplace_back(event);
        return true;
    }
    TradeManager& manager_;
    // Weak, because a shared_ptr to itself would form a cycle and the listener would never be
    // freed.
    std::weak_ptr<EventSink> self;
    std::vector<std::string> blocked;
};

TEST_F(LiveManagersTest, EventsAreDeliveredAfterTheManagersLocksAreReleased) {
    auto listener = std::make_shared<ReadingBackSink>(manager);
    // Must be set before the first event. Otherwise lock() yields null, the first delivery would
    // clear the handle, and the later events would not reach the listener.
    listener->self = listener;
    manager.set_app_handle(listener);
    // The calls from here on go through five emitting paths: order list, single order, position
    // list, single position and balance. The blocked list names the events whose path kept a lock.
    manager.replace_orders({order("1", "EURUSD")});
    manager.live_orders->apply_order_update(OrderStatusUpdate{.order_id = "1"});
    manager.replace_positions({position("9", "EURUSD")});
    manager.live_positions->update_single_position("9", PositionMetricsUpdate{});
    Balance usd;
    usd.asset = "USD";
    manager.update_balance(usd);
    EXPECT_TRUE(listener->blocked.empty()) << "held up: " << ::testing::PrintToString(listener->blocked);
    // Drops the manager's reference to the listener, which itself refers back to the manager
    // without owning it.
    manager.set_app_handle(nullptr);
}

}  // namespace
}  // namespace quintavo::trademanager
