// The `order` command through the dispatcher: decoding of its record, the
// checks before anything is executed, the answers of orders that cannot go
// out, and orders reaching the scripted broker server as their messages.
#include "account/trademanager/commands.h"

#include <optional>

#include <gtest/gtest.h>

#include "account/connect/tcp/commands.h"
#include "account/connect/tcp/tcp_service.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/trademanager/market_send_times.h"
#include "account/connect/session/session.h"
#include "command/make_session.h"
#include "command/state.h"
#include "support/command_app.h"
#include "support/log_capture.h"
#include "support/network_lanes.h"
#include "support/temp_home.h"
#include "tcp_fixture.h"
#include "tcp_service_access.h"

namespace quintavo::testing {
namespace {

using namespace connect;
namespace tm = quintavo::trademanager;

// The text an order gets when the broker session is missing or not logged in. The decoding test
// also uses it as a sign of success: the connection is looked at after decoding, so a record
// answered with this text was decoded without error.
constexpr const char* kNotConnected = "Not connected. Please establish connection first.";

// Runs commands against a real dispatcher and application state, with events and log lines kept
// for the tests to read. No service is installed by the fixture itself, so a test that does
// nothing about the session sees orders refused as not connected.
class OrderCommandTest : public ::testing::Test {
protected:
    using Outcome = CommandApp::Outcome;

    // commands_ has a default initializer, so its commands are registered before this body runs.
    // make_session works on the local services, which must happen before they are moved into the
    // AppState; session() later dereferences the session found there.
    OrderCommandTest() {
        command::AppServices services;
        services.current_provider = std::make_shared<Locked<std::string>>("zephrel");
        services.network_lanes = quintavo::testing::network_lanes();
        services.market_send_times = std::make_shared<tm::MarketSendTimes>();
        command::make_session(services);
        state = commands_.build(std::make_shared<command::AppState>(std::move(services)));
        // The callback holds `this` and writes to events, which the test thread may be polling at
        // the same time, hence the lock. ping_update is dropped, so it does not show up among the
        // recorded events.
        commands_.backend().on_event([this](std::string_view name, const Json& payload) {
            if (name != "ping_update") events.lock()->push_back({std::string(name), payload});
        });
        log.emplace();
    }
    // The order matters: the connection's tasks end while the log capture still exists, and the
    // command app stops before the members its callback uses are destroyed. In OrderToBrokerTest
    // the derived part, with its server, is already gone when this body runs, so the stop is
    // called without its peer.
    ~OrderCommandTest() override {
        call("rust_tcp_stop");  // answers once its tasks have ended
        log.reset();
        commands_.stop();
    }

    // Passes the arguments as they stand, which lets a test leave out `params` or give it the
    // wrong type. order() below wraps its record under `params` and suits the tests that are past
    // decoding.
    Outcome call(const std::string& name, Json args = Json::object()) { return commands_.call(name, std::move(args)); }
    connect::Session& session() { return *state->services->session; }
    Outcome order(Json params) { return call("order", {{"params", std::move(params)}}); }

    // The market data's flag, which connections other than the broker's set.
    void set_market_connected(bool connected) { state->services->connection_status->set(connected); }
    // A TCP service that never connects, with the given trade manager.
    std::shared_ptr<TcpService> unconnected_tcp(std::shared_ptr<tm::TradeManager> trade_manager) {
        // A null trade manager is accepted here, and one test relies on that to reach the answer
        // for a missing manager. Without a login the `order` command stops earlier, at the
        // connection check.
        return TcpService::create(network_lanes()->broker(), std::move(trade_manager));
    }
    // One whose session reads as logged in, with no connection behind it:
    // the command's checks are passed and nothing can be sent.
    std::shared_ptr<TcpService> logged_in_tcp(std::shared_ptr<tm::TradeManager> trade_manager) {
        // Setting the flag alone separates two failures: the command no longer answers that it is
        // not connected, but the send still fails with "Outbound channel not available" because
        // nothing was ever opened.
        auto service = unconnected_tcp(std::move(trade_manager));
        TcpServiceTestAccess::set_authenticated(*service, true);
        return service;
    }
    std::shared_ptr<tm::TradeManager> trade_manager() {
        return std::make_shared<tm::TradeManager>(tm::StorageSource{});
    }
    std::vector<std::string> log_lines() { return log->lines(); }
    void clear_log() { log->clear(); }

    TempHome home;
    std::shared_ptr<command::AppState> state;
    Locked<std::vector<RecordedEvent>> events;
    std::optional<LogCapture> log;  // from the end of the set-up on

private:
    // Both registrations are needed, since the tests call rust_tcp_switch_provider and
    // rust_tcp_stop besides `order`. As the last member this is destroyed first, while the events
    // its callback writes to still exist.
    CommandApp commands_{[](command::Dispatcher& d) {
        register_tcp_commands(d);
        tm::register_trade_commands(d);
    }};
};

// A complete record that the tests vary through with(). The words are in mixed case to tell two
// things apart: the answer repeats them as given, "Market BUY order submitted", while the message
// to the server carries "buy" and "market".
Json market_buy() { return {{"symbol", "EURUSD"}, {"side", "BUY"}, {"order", "Market"}, {"quantity", 0.5}}; }

// Overwrites or adds the given keys and leaves the others alone. A null is stored as a value and
// does not remove its key: {"symbol", nullptr} gives a record whose symbol is present but null, so
// the expected error is about the type and not about a missing field.
Json with(Json params, Json changes) {
    params.update(changes);
    return params;
}

// Decoding errors share this prefix, including the one for a missing `params` key, so the cases
// below spell out just the part that differs.
std::string invalid(std::string_view message) {
    return fmt::format("invalid args `params` for command `order`: {}", message);
}

// No service is installed, so a record that decodes ends at the connection check. That makes the
// two outcomes distinct: an "invalid args" text means decoding stopped, and the not-connected text
// means it went through. When several fields are missing, the first one in the order symbol, side,
// order, quantity is named.
TEST_F(OrderCommandTest, TheRecordIsDecodedFromAnObjectOrASixteenValueArrayBeforeTheConnectionIsChecked) {
    // In array form the position decides the field: symbol, side, order and quantity first, then
    // twelve nulls for the optional fields. The quantity is the integer 1, which is accepted where
    // a floating-point number is expected.
    const Json sixteen = Json::array({"EURUSD", "buy", "market", 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    // One value more and one value less than sixteen. Both are refused, so an array must have the
    // exact length even when the value left out or added is a null for an optional field.
    Json seventeen = sixteen;
    seventeen.push_back(nullptr);
    Json fifteen = sixteen;
    fifteen.erase(fifteen.size() - 1);
    // Some cases need a second look. "Symbol" with a capital does not stand in for the null
    // symbol. 1e3 equals 1000 but parses as floating point, so it is refused as an id, while
    // 18446744073709551615, the largest 64-bit unsigned value, is accepted, as is an unknown key.
    // The side "x" decodes because words are checked later.
    const struct {
        const char* name;
        Json args;
        std::string error;
    } cases[] = {
        {"NoParams", Json::object(), invalid("command order missing required key params")},
        {"Empty", {{"params", Json::object()}}, invalid("missing field `symbol`")},
        {"NoSymbolNoSide", {{"params", {{"order", "market"}, {"quantity", 1}}}}, invalid("missing field `symbol`")},
        {"NoSide", {{"params", {{"symbol", "EURUSD"}}}}, invalid("missing field `side`")},
        {"NoOrder", {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}}}}, invalid("missing field `order`")},
        {"NoQuantity", {{"params", {{"symbol", "EURUSD"}, {"side", "buy"}, {"order", "market"}}}},
         invalid("missing field `quantity`")},
        {"NullSymbol", {{"params", with(market_buy(), {{"symbol", nullptr}})}},
         invalid("invalid type: null, expected a string")},
        {"KeysAreCaseSensitive", {{"params", with(market_buy(), {{"Symbol", "X"}, {"symbol", nullptr}})}},
         invalid("invalid type: null, expected a string")},
        {"QuantityAsText", {{"params", with(market_buy(), {{"quantity", "1"}})}},
         invalid("invalid type: string \"1\", expected f64")},
        {"NegativeOrderId", {{"params", with(market_buy(), {{"order_id", -1}})}},
         invalid("invalid value: integer `-1`, expected u64")},
        {"FractionalOrderId", {{"params", with(market_buy(), {{"order_id", 12.5}})}},
         invalid("invalid type: floating point `12.5`, expected u64")},
        {"ExponentOrderId", {{"params", with(market_buy(), {{"position_id", Json::parse("1e3")}})}},
         invalid("invalid type: floating point `1000.0`, expected u64")},
        {"CommentAsNumber", {{"params", with(market_buy(), {{"comment", 5}})}},
         invalid("invalid type: integer `5`, expected a string")},
        {"Text", {{"params", "market"}}, invalid("invalid type: string \"market\", expected struct OrderParams")},
        {"ShortArray", {{"params", fifteen}}, invalid("invalid length 15, expected struct OrderParams with 16 elements")},
        {"LongArray", {{"params", seventeen}}, invalid("invalid length 17, expected struct OrderParams with 16 elements")},
        // Decoded: the connection is looked at next, before any word.
        {"Array", {{"params", sixteen}}, kNotConnected},
        {"LargestOrderId", {{"params", with(market_buy(), {{"order_id", 18446744073709551615u}, {"extra", 1}})}},
         kNotConnected},
        {"BadSideWord", {{"params", with(market_buy(), {{"side", "x"}})}}, kNotConnected},
    };
    for (const auto& c : cases) {
        const auto outcome = call("order", c.args);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.value, c.error) << c.name;
    }
}

// Only the broker's session connects an order: the market data's flag,
// which the WebSocket connections set, does not, nor does a service that has
// not logged in.
TEST_F(OrderCommandTest, AnOrderIsRefusedWithoutALoggedInBrokerSession) {
    // The WebSocket service is given a trade manager of its own, so the refusal with it installed
    // cannot be put down to a missing manager, which has a different text.
    auto websocket =
        std::make_shared<WebSocketService>(network_lanes()->websocket(), state->services->current_provider->get());
    websocket->replace_trade_manager(trade_manager());
    const struct {
        const char* name;
        bool market_connected;
        bool with_websocket;
        bool with_tcp;
    } cases[] = {
        {"NothingAtAll", false, false, false},
        {"MarketFlagOnly", true, false, false},
        {"WebSocketServiceConnected", true, true, false},
        {"BrokerNotLoggedIn", false, false, true},
        {"BrokerNotLoggedInMarketConnected", true, true, true},
    };
    // Both slots are set in each round, to a service or to null, so no case inherits a service
    // from the one before. The conditional gives the null a shared_ptr type, which selects the
    // matching install overload.
    for (const auto& c : cases) {
        set_market_connected(c.market_connected);
        session().install(c.with_websocket ? websocket : nullptr);
        session().install(c.with_tcp ? unconnected_tcp(trade_manager()) : nullptr);
        // Cleared after the installs, so that the empty log expected below speaks for the order
        // alone: this refusal is answered without printing a line.
        clear_log();
        const auto outcome = order(market_buy());
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.value, kNotConnected) << c.name;
        EXPECT_EQ(log_lines(), std::vector<std::string>{}) << c.name;
    }
    // The last case leaves the WebSocket service in the session, and this replaces it with null.
    // The null has to be typed, because a bare nullptr would not tell the install overloads apart.
    session().install(std::shared_ptr<WebSocketService>());
}

TEST_F(OrderCommandTest, TheTradeManagerIsTheBrokerServices) {
    // The login flag lets the order pass the connection check, so the null manager inside the TCP
    // service is the next thing found. The different text shows which of the two checks refused.
    session().install(logged_in_tcp(nullptr));
    EXPECT_EQ(order(market_buy()).value, "Trade manager not initialized");
}

// The words are checked in the order side, order type, modify target, and the first bad one ends
// the command. The messages quote the word unchanged, so " buy" with its leading space appears as
// two spaces after the colon.
TEST_F(OrderCommandTest, WordsAreCheckedInOrderAndNamedAsReceived) {
    session().install(logged_in_tcp(trade_manager()));
    const char* kTargetNeeded = "Modify operations require modify_target parameter (position or pending_order)";
    const char* kWarning = "❌ Backend: modify_target is None for modify operation!";
    // "modify_xyz" also lacks a target, yet the type is reported because it is checked first. A
    // target word is checked even for a limit order, which needs none. MODIFY_COMPREHENSIVE in
    // capitals is still recognised as a modify operation, so it reaches the missing target, the
    // one failure here that also prints a line.
    const struct {
        const char* name;
        Json changes;
        std::string error;
        std::vector<std::string> lines;
    } cases[] = {
        {"SideBid", {{"side", "bid"}}, "Invalid side: bid. Use 'long' or 'short'", {}},
        {"SideNotTrimmed", {{"side", " buy"}}, "Invalid side:  buy. Use 'long' or 'short'", {}},
        {"SideBeforeType", {{"side", "x"}, {"order", "x"}}, "Invalid side: x. Use 'long' or 'short'", {}},
        {"TrailingStop", {{"order", "trailing_stop"}}, "Invalid order type: trailing_stop", {}},
        {"TypeBeforeTarget", {{"order", "modify_xyz"}}, "Invalid order type: modify_xyz", {}},
        {"TargetOrder", {{"order", "limit"}, {"modify_target", "order"}},
         "Invalid modify target: order. Use 'position' or 'pending_order'", {}},
        {"ModifySlWithoutTarget", {{"order", "modify_sl"}, {"position_id", 6}}, kTargetNeeded, {kWarning}},
        {"ModifyUpperCaseWithoutTarget", {{"order", "MODIFY_COMPREHENSIVE"}, {"order_id", 5}}, kTargetNeeded,
         {kWarning}},
    };
    for (const auto& c : cases) {
        clear_log();
        const auto outcome = order(with(market_buy(), c.changes));
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.value, c.error) << c.name;
        EXPECT_EQ(log_lines(), c.lines) << c.name;
    }
}

TEST_F(OrderCommandTest, AnOrderThatFailsValidationOrCannotBeSentAnswersTheErrorText) {
    session().install(logged_in_tcp(trade_manager()));  // no connection to send on
    clear_log();
    // Two paths lead to an error answer. A refused or failed close ends in an error text and gets
    // the "Order error" line, whereas a failed market send completes with a result marked
    // unsuccessful, so its last line is the executor's own. The close gets as far as sending
    // because its comment names position 42.
    const struct {
        const char* name;
        Json changes;
        std::string error;
        std::string last_line;
    } cases[] = {
        {"LimitWithoutPrice", {{"order", "limit"}}, "Limit orders require a price",
         "❌ Order error: Limit orders require a price"},
        {"ModifyPriceWithoutNewPrice", {{"order", "modify_price"}, {"order_id", 5}, {"modify_target", "pending_order"}},
         "ModifyPrice requires new_price", "❌ Order error: ModifyPrice requires new_price"},
        {"Market", Json::object(), "Outbound channel not available", "❌ TCP order failed: Outbound channel not available"},
        {"Close", {{"order", "close"}, {"comment", "Close position 42"}},
         "Failed to send close order via TCP: Outbound channel not available",
         "❌ Order error: Failed to send close order via TCP: Outbound channel not available"},
    };
    for (const auto& c : cases) {
        const auto outcome = order(with(market_buy(), c.changes));
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.value, c.error) << c.name;
        const auto lines = log_lines();
        // Must stop the test on an empty log, since back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_EQ(lines.back(), c.last_line) << c.name;
    }
}

// Connected through rust_tcp_switch_provider to the scripted server.
class OrderToBrokerTest : public OrderCommandTest {
protected:
    // The server has to be running before switch_on() asks for its address.
    OrderToBrokerTest() { server.start(); }

    // The assertions leave this helper only, not the test that called it. The successful answer is
    // not taken as proof of a connection: the status flag is waited for as well before a test
    // sends orders.
    void switch_on() {
        const Json args = {{"providerId", "zephrel"},
                           {"tcpAddress", server.address()},
                           {"credentials", {{"account_number", "31"}, {"password", "secret"}}}};
        ASSERT_TRUE(call("rust_tcp_switch_provider", args).ok);
        ASSERT_TRUE(eventually([&] { return state->services->connection_status->get(); }));
    }
    // Keeps the order messages and drops other traffic, such as what the connection sends to log
    // in. The range refers to positions in the BinaryMessage variant, so adding or moving an
    // alternative ahead of these four means changing the numbers here.
    static std::vector<BinaryMessage> orders_in(const std::vector<ReceivedFrame>& frames) {
        std::vector<BinaryMessage> out;
        for (auto& f : frames)
            if (f.message.index() >= 14 && f.message.index() <= 17) out.push_back(f.message);
        return out;
    }

    BrokerServer server;
};

TEST_F(OrderToBrokerTest, EachOrderReachesTheServerAsItsMessageAndAnswersItsText) {
    switch_on();
    const auto none = std::nullopt;
    // The answer repeats side, type and symbol as received, with a quantity of 2.0 printed as "2".
    // The message has the words normalised: "Short" becomes "sell", "Long" becomes "buy" and
    // "Stop_Limit" becomes "stop_limit". The symbol is not trimmed or changed in case, so " eurusd
    // " arrives with its spaces.
    const struct {
        const char* name;
        Json params;
        std::string answer;
        // For modifications the target picks the id that is sent: with position_id 6, order_id 5
        // and target "position", the message holds 6 and leaves the order id empty. The target is
        // also part of the action name, as in "modify_position_sl". A close takes its position,
        // 42, from the comment text.
        BinaryMessage message;
    } cases[] = {
        {"MarketBuy", market_buy(), "Market BUY order submitted: 0.5 EURUSD",
         TcpPlaceOrder{"EURUSD", "buy", "market", 0.5, none, none, none, "direct_buy"}},
        {"MarketShortWithProtection",
         {{"symbol", " eurusd "}, {"side", "Short"}, {"order", "market"}, {"quantity", 2}, {"stop_loss", 1.2},
          {"take_profit", 1.0}, {"modify_target", "Position"}},
         "market Short order submitted: 2  eurusd ",
         TcpPlaceOrder{" eurusd ", "sell", "market", 2.0, none, 1.2, 1.0, "direct_sell"}},
        {"Limit", with(market_buy(), {{"order", "limit"}, {"price", 1.0825}, {"take_profit", 1.09}}),
         "limit BUY order submitted: 0.5 EURUSD",
         TcpPlaceOrder{"EURUSD", "buy", "limit", 0.5, 1.0825, none, 1.09, "place_order"}},
        {"StopSell", with(market_buy(), {{"order", "stop"}, {"side", "sell"}, {"price", 1.07}}),
         "stop sell order submitted: 0.5 EURUSD",
         TcpPlaceOrder{"EURUSD", "sell", "stop", 0.5, 1.07, none, none, "place_order"}},
        {"StopLimit", with(market_buy(), {{"order", "Stop_Limit"}, {"side", "Long"}, {"price", 1.09}}),
         "Stop_Limit Long order submitted: 0.5 EURUSD",
         TcpPlaceOrder{"EURUSD", "buy", "stop_limit", 0.5, 1.09, none, none, "place_order"}},
        {"CloseSell", with(market_buy(), {{"order", "close"}, {"side", "sell"}, {"comment", "Close position 42"}}),
         "close sell order submitted: 0.5 EURUSD", TcpClosePosition{42, "EURUSD", "close_sell"}},
        {"Cancel", with(market_buy(), {{"order", "cancel"}, {"order_id", 9}}), "cancel BUY order submitted: 0.5 EURUSD",
         TcpCancelOrder{9, "EURUSD", "cancel_order"}},
        {"ModifyOrderPrice",
         with(market_buy(), {{"order", "modify_price"}, {"order_id", 5}, {"new_price", 1.08},
                             {"modify_target", "pending_order"}}),
         "modify_price BUY order submitted: 0.5 EURUSD",
         TcpModifyOrder{5, none, "EURUSD", "modify_order_price", 1.08, none, none}},
        {"ModifyOrderComprehensive",
         with(market_buy(), {{"order", "modify_comprehensive"}, {"order_id", 5}, {"new_take_profit", 1.1},
                             {"modify_target", "PENDING_ORDER"}}),
         "modify_comprehensive BUY order submitted: 0.5 EURUSD",
         TcpModifyOrder{5, none, "EURUSD", "modify_order_comprehensive", none, none, 1.1}},
        {"ModifyPositionComprehensive",
         with(market_buy(), {{"order", "modify_comprehensive"}, {"position_id", 6}, {"order_id", 5},
                             {"new_stop_loss", 1.05}, {"new_take_profit", 1.1}, {"modify_target", "position"}}),
         "modify_comprehensive BUY order submitted: 0.5 EURUSD",
         TcpModifyOrder{none, 6, "EURUSD", "modify_position_comprehensive", none, 1.05, 1.1}},
        {"ModifyPositionSl",
         with(market_buy(), {{"order", "modify_sl"}, {"position_id", 6}, {"order_id", 5}, {"new_stop_loss", 1.05},
                             {"modify_target", "position"}}),
         "modify_sl BUY order submitted: 0.5 EURUSD",
         TcpModifyOrder{none, 6, "EURUSD", "modify_position_sl", none, 1.05, none}},
        {"ModifyOrderTp",
         with(market_buy(), {{"order", "modify_tp"}, {"order_id", 5}, {"new_take_profit", 1.12},
                             {"modify_target", "pending_order"}}),
         "modify_tp BUY order submitted: 0.5 EURUSD",
         TcpModifyOrder{5, none, "EURUSD", "modify_order_tp", none, none, 1.12}},
    };
    for (const auto& c : cases) {
        const auto outcome = order(c.params);
        EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.value;
        EXPECT_EQ(outcome.value, c.answer) << c.name;
    }
    // An answer says that the order was handed over, not that it has arrived, so the frames are
    // awaited. The comparison afterwards is by index and therefore also requires the server to
    // receive the orders in the order they were given.
    ASSERT_TRUE(server.wait_until([&](auto& frames) { return orders_in(frames).size() == std::size(cases); }));
    const auto received = orders_in(server.received());
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(received[i], cases[i].message) << cases[i].name;

    // The accepted market orders were timed in the program's map, which the
    // connection's trade manager reaches; each is confirmed once.
    clear_log();
    // The pointers are compared, so both must be the very same map and not two with equal content.
    // The confirmation uses the symbol with its spaces, as the order gave it. The first call finds
    // the send and prints a time; the second finds no entry and prints the plain line.
    const auto send_times = session().tcp()->trade_manager()->market_send_times;
    EXPECT_EQ(send_times, state->services->market_send_times);
    send_times->confirm(" eurusd ", 2, 1.2);
    send_times->confirm(" eurusd ", 2, 1.2);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].find(" executed in ") != std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "✅ BROKER: 2  eurusd  executed at 1.2");
}

// Follows one position from the broker's wire record to the event the page gets. The account
// number 31 matches the one switch_on() logs in with.
TEST_F(OrderToBrokerTest, APositionBroadcastAfterAnOrderReachesThePageAsABatch) {
    switch_on();
    ASSERT_EQ(order(market_buy()).value, "Market BUY order submitted: 0.5 EURUSD");
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<TcpPlaceOrder>(frames) == 1; }));

    LivePosition position;
    position.position_id = 77;
    position.account_number = 31;
    position.symbol = "EURUSD";
    position.side = WireSide::Long;
    position.quantity = 0.5;
    position.entry_price = 1.0832;
    position.current_price = 1.0840;
    server.send(PositionBroadcast{{"demo", 31, {position}, 0.4, 10, 1, 1700000000000}});

    // Gives the first batch event recorded so far, or nothing yet. Both returns name the optional
    // type because a lambda's deduced return type must be the same on each path.
    auto batch = [&] {
        for (auto& e : events.get())
            if (e.name == "positions_batch_update") return std::optional<Json>(e.payload);
        return std::optional<Json>();
    };
    ASSERT_TRUE(eventually([&] { return batch().has_value(); }));
    const auto payload = *batch();
    EXPECT_EQ(payload["position_count"], 1) << payload.dump();
    // Guards the index below. The payload is const, and reading a missing element of a const Json
    // is undefined instead of creating one.
    ASSERT_EQ(payload["positions"].size(), 1u) << payload.dump();
    const auto& held = payload["positions"][0];
    // The id is a number on the wire and text in the event, and the symbol sits one level down,
    // under `instrument`.
    EXPECT_EQ(held["position_id"], "77");
    EXPECT_EQ(held["instrument"]["symbol"], "EURUSD");
    EXPECT_EQ(held["quantity"], 0.5);
}

}  // namespace
}  // namespace quintavo::testing
