/*
 * Checks how BinanceProvider sorts, parses and applies Binance WebSocket messages, using literal
 * JSON and no network. The first group of tests calls the provider alone: it tells answers, user
 * data events and market events apart, then turns events into balance, position, order, account
 * and list records. The fixture tests send the same kinds of message through
 * handle_user_data_event and handle_api_response with a real TradeManager behind them. They
 * observe the outcome in three places: the manager's live balances and orders, the events its sink
 * recorded, and the captured log text. Many cases are small mutations of three shared sample
 * messages, so changing a sample shifts expectations in several tests.
 */
#include <gtest/gtest.h>

#include "account/providers/binance_provider.h"
#include "account/trademanager/trade_manager.h"
#include "core/json.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace quintavo::providers {
namespace {

using quintavo::testing::LogCapture;
using quintavo::testing::RecordingSink;
using trademanager::OrderStatus;
using trademanager::OrderType;
using trademanager::Side;

// Dereferences the parse result without checking it, so the text passed in has to be valid JSON.
// Cases that need a malformed message use JSON that parses but has a wrong shape or type.
Json parse(std::string_view text) { return *parse_json(text); }

// Several keys differ only by case and hold different values: p is the order price and P is 0, l
// and L are an amount and a price, n and N the commission and its asset. A lookup that ignored
// case would mix them up. E and T also differ by one millisecond, which lets the timestamp check
// show which of them is read.
constexpr std::string_view kExecutionReport =
    R"({"e":"executionReport","E":1499405658658,"s":"ETHBTC","c":"mUvoqJxFIILMdfAW5iGSOW","S":"BUY","f":"GTC",)"
    R"("o":"LIMIT","q":"1.00000000","p":"0.10264410","P":"0.00000000","x":"TRADE","X":"PARTIALLY_FILLED",)"
    R"("r":"NONE","i":4293153,"l":"0.5","z":"0.50000000","L":"0.10264400","n":"0.0001","N":"BNB","T":1499405658657,)"
    R"("t":77,"w":true,"m":false})";
// Three assets, because the record parser reads only the first entry while the event handler goes
// through the list. BTC is the one with a locked part, 0.5 beside 1.5 free.
constexpr std::string_view kPosition =
    R"({"e":"outboundAccountPosition","E":1564034571105,"u":1564034571073,"B":[)"
    R"({"a":"ETH","f":"10000.000000","l":"0.000000"},{"a":"BTC","f":"1.5","l":"0.5"},{"a":"BNB","f":"3","l":"0"}]})";
// The amount d is a signed change held as text, not a resulting balance. E and T differ here too,
// so a timestamp of 1573200697110 can only come from E.
constexpr std::string_view kBalance = R"({"e":"balanceUpdate","E":1573200697110,"a":"BTC","d":"-100.000000","T":1573200697068})";

// Runs five classifiers over one table, so a change to one of them shows up beside the answers of
// the others for the same message.
TEST(BinanceRouting, AnswersEventsAndMarketEventsAreToldApart) {
    const BinanceProvider binance;
    // In each row trading equals answer or event, and answer and event are not both true. For type
    // and id, nullopt means no readable text was found, which differs from an empty text.
    struct Case {
        const char* message;
        bool trading, answer, event;
        std::optional<std::string> type, id;
    };
    // An id that is a number or null still marks an answer, but response_id gives nothing for it
    // because only a text id is returned. Likewise an e of 5 still counts as a user data event
    // although it has no type, while an empty e gives the type "". An array is neither, whatever
    // its elements contain.
    const std::vector<Case> cases = {
        {R"({"id":"auth-1","status":200})", true, true, false, std::nullopt, "auth-1"},
        {R"({"id":7,"status":200})", true, true, false, std::nullopt, std::nullopt},
        {R"({"e":"balanceUpdate"})", true, false, true, "balanceUpdate", std::nullopt},
        {R"({"e":""})", true, false, true, "", std::nullopt},
        {R"({"e":5})", true, false, true, std::nullopt, std::nullopt},
        {R"({"e":"listenKeyExpired"})", true, false, true, "listenKeyExpired", std::nullopt},
        // Market events in raw form carry "e" too; they stay market data.
        {R"({"e":"24hrTicker","s":"BTCUSDT","c":"1","P":"1"})", false, false, false, "24hrTicker", std::nullopt},
        {R"({"e":"trade"})", false, false, false, "trade", std::nullopt},
        {R"({"e":"aggTrade"})", false, false, false, "aggTrade", std::nullopt},
        {R"({"e":"kline"})", false, false, false, "kline", std::nullopt},
        {R"({"e":"depthUpdate"})", false, false, false, "depthUpdate", std::nullopt},
        {R"({"e":"bookTicker"})", false, false, false, "bookTicker", std::nullopt},
        {R"({"e":"24hrMiniTicker"})", false, false, false, "24hrMiniTicker", std::nullopt},
        {R"({"stream":"btcusdt@ticker","data":{"e":"24hrTicker"}})", false, false, false, std::nullopt, std::nullopt},
        {R"([{"e":"balanceUpdate","id":"x"}])", false, false, false, std::nullopt, std::nullopt},
        // The WebSocket API's wrapped events and its answer without id.
        {R"({"subscriptionId":0,"event":{"e":"balanceUpdate"}})", true, false, true, "balanceUpdate", std::nullopt},
        {R"({"event":{"e":"serverShutdown","E":1}})", true, false, true, "serverShutdown", std::nullopt},
        {R"({"subscriptionId":0,"event":{"e":"24hrTicker"}})", false, false, false, "24hrTicker", std::nullopt},
        {R"({"subscriptionId":0,"event":[1]})", false, false, false, std::nullopt, std::nullopt},
        {R"({"id":null,"status":401,"error":{"code":-2015}})", true, true, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Json message = parse(c.message);
        EXPECT_EQ(binance.is_trading_message(message), c.trading) << c.message;
        EXPECT_EQ(binance.is_api_response(message), c.answer) << c.message;
        EXPECT_EQ(binance.is_user_data_event(message), c.event) << c.message;
        EXPECT_EQ(binance.event_type(message), c.type) << c.message;
        EXPECT_EQ(binance.response_id(message), c.id) << c.message;
    }
    // The end of a session is recognised both inside the event wrapper and in raw form, so both
    // shapes of serverShutdown are tried.
    for (const char* end : {R"({"subscriptionId":0,"event":{"e":"eventStreamTerminated","E":1}})",
                            R"({"event":{"e":"serverShutdown","E":1}})", R"({"e":"serverShutdown","E":1})"})
        EXPECT_TRUE(binance.ends_session(parse(end))) << end;
    // An ordinary wrapped event leaves the session open, and so does an answer with status 401: a
    // refusal is reported as an answer, not as the end of the session.
    for (const char* other : {R"({"subscriptionId":0,"event":{"e":"balanceUpdate"}})", R"({"id":null,"status":401})"})
        EXPECT_FALSE(binance.ends_session(parse(other))) << other;
}

// Near misses guard against loose matching: a capital B, a trailing space and an array that merely
// contains the name are all refused.
TEST(BinanceEvents, TestsMatchTheWholeCaseSensitiveType) {
    const BinanceProvider binance;
    EXPECT_TRUE(binance.is_balance_event(parse(R"({"e":"balanceUpdate"})")));
    EXPECT_FALSE(binance.is_balance_event(parse(R"({"e":"BalanceUpdate"})")));
    EXPECT_TRUE(binance.is_position_event(parse(R"({"e":"outboundAccountPosition"})")));
    EXPECT_TRUE(binance.is_order_event(parse(R"({"e":"executionReport"})")));
    EXPECT_FALSE(binance.is_order_event(parse(R"({"e":"executionReport "})")));
    EXPECT_TRUE(binance.is_account_update_event(parse(R"({"e":"accountUpdate"})")));
    EXPECT_TRUE(binance.is_list_status_event(parse(R"({"e":"listStatus"})")));
    EXPECT_FALSE(binance.is_list_status_event(parse(R"(["listStatus"])")));
}

// Covers the two record parsers on their own, without a trade manager. Both return an empty
// optional instead of a partly filled record when a field they need is absent or of the wrong
// type.
TEST(BinanceEvents, BalanceAndPositionRecords) {
    const BinanceProvider binance;
    const auto balance = binance.parse_balance_update(parse(kBalance));
    ASSERT_TRUE(balance);
    EXPECT_EQ(balance->asset, "BTC");
    // The record carries the change itself: -100 goes into both total and available, and locked
    // stays 0. It must not be stored as a balance as it stands; the handler adds it to the held
    // one.
    EXPECT_EQ(balance->total, -100);
    EXPECT_EQ(balance->available, -100);
    EXPECT_EQ(balance->locked, 0);
    EXPECT_EQ(balance->timestamp, 1573200697110u);
    EXPECT_EQ(balance->provider, "binance");
    // Asset, amount and event time are each required, so removing any one of them yields no
    // record.
    for (const char* key : {"a", "d", "E"}) {
        Json broken = parse(kBalance);
        broken.erase(key);
        EXPECT_FALSE(binance.parse_balance_update(broken)) << key;
    }
    // Amounts have to be text. The number 5 is refused even though its value would be usable.
    Json numeric = parse(kBalance);
    numeric["d"] = 5;
    EXPECT_FALSE(binance.parse_balance_update(numeric));
    EXPECT_FALSE(binance.parse_balance_update(parse(kPosition)));

    const auto position = binance.parse_position_update(parse(kPosition));
    ASSERT_TRUE(position);
    EXPECT_EQ(position->asset, "ETH");
    EXPECT_EQ(position->free, 10000);
    EXPECT_EQ(position->locked, 0);
    EXPECT_EQ(position->timestamp, 1564034571105u);
    // The ways the first entry can be unusable: no entry, an entry that is not an object, an
    // object in place of the list, a missing l, and an l that is not a number. Here unreadable
    // text rejects the record, unlike the price in an order report, which falls back to 0.
    for (const char* list : {"[]", R"(["ETH"])", R"({"a":"ETH"})", R"([{"a":"ETH","f":"1"}])", R"([{"a":"ETH","f":"1","l":"x"}])"}) {
        Json broken = parse(kPosition);
        broken["B"] = parse(list);
        EXPECT_FALSE(binance.parse_position_update(broken)) << list;
    }
    // Only the first balance is read: a broken second one does not matter.
    Json second_broken = parse(kPosition);
    second_broken["B"][1] = 7;
    EXPECT_TRUE(binance.parse_position_update(second_broken));
}

// Fixes which fields of an order report are required, which may be null, and which fall back to a
// default. The rules differ from field to field, so each is tried by changing one key of an
// otherwise good report.
TEST(BinanceEvents, OrderReportFieldRules) {
    const BinanceProvider binance;
    const auto order = binance.parse_order_update(parse(kExecutionReport));
    ASSERT_TRUE(order);
    // The id arrives as a number and is kept as text, the form under which the trade manager looks
    // orders up.
    EXPECT_EQ(order->order_id, "4293153");
    EXPECT_EQ(order->client_order_id, "mUvoqJxFIILMdfAW5iGSOW");
    EXPECT_EQ(order->symbol, "ETHBTC");
    EXPECT_EQ(order->side, "BUY");
    EXPECT_EQ(order->order_type, "LIMIT");
    EXPECT_EQ(order->status, "PARTIALLY_FILLED");
    EXPECT_EQ(order->quantity, 1);
    EXPECT_EQ(order->price, 0.1026441);
    EXPECT_EQ(order->executed_quantity, 0.5);
    // The average price is taken from L, so 0.10264400 is expected here while price comes from p
    // and is 0.1026441.
    EXPECT_EQ(order->average_price, 0.102644);
    EXPECT_EQ(order->commission, 0.0001);
    EXPECT_EQ(order->commission_asset, "BNB");
    EXPECT_EQ(order->execution_type, "TRADE");
    EXPECT_EQ(order->reject_reason, "NONE");
    EXPECT_EQ(order->trade_id, 77u);
    EXPECT_EQ(order->timestamp, 1499405658658u);
    EXPECT_EQ(order->provider, "binance");

    // One change to the sample report and its expected result. The check is empty by default, so
    // rows that expect no record need none.
    struct Case {
        const char* key;
        const char* value;  // nullptr removes the key
        bool record;
        std::function<void(const OrderUpdate&)> check = {};
    };
    // Presence and readability are separate rules. N and r may be null but not absent. Text that
    // is not a number becomes 0 in p, z and n, yet in q it rejects the whole report. A trade id
    // has to be present but is dropped unless it is a positive whole number up to
    // 9223372036854775807; one more than that gives no trade id, while the record survives.
    const std::vector<Case> cases = {
        {"N", "null", true, [](const OrderUpdate& o) { EXPECT_EQ(o.commission_asset, ""); }},
        {"N", nullptr, false},
        {"t", "-1", true, [](const OrderUpdate& o) { EXPECT_FALSE(o.trade_id); }},
        {"t", "0", true, [](const OrderUpdate& o) { EXPECT_FALSE(o.trade_id); }},
        {"t", "9223372036854775807", true, [](const OrderUpdate& o) { EXPECT_EQ(o.trade_id, 9223372036854775807u); }},
        {"t", "9223372036854775808", true, [](const OrderUpdate& o) { EXPECT_FALSE(o.trade_id); }},
        {"t", "5.5", true, [](const OrderUpdate& o) { EXPECT_FALSE(o.trade_id); }},
        {"t", R"("77")", true, [](const OrderUpdate& o) { EXPECT_FALSE(o.trade_id); }},
        {"t", nullptr, false},
        {"i", R"("4293153")", false},
        {"i", "-1", false},
        {"r", "null", true, [](const OrderUpdate& o) { EXPECT_EQ(o.reject_reason, "NONE"); }},
        {"r", R"("INSUFFICIENT_BALANCE")", true, [](const OrderUpdate& o) { EXPECT_EQ(o.reject_reason, "INSUFFICIENT_BALANCE"); }},
        {"r", nullptr, false},
        {"p", R"("n/a")", true, [](const OrderUpdate& o) { EXPECT_EQ(o.price, 0.0); }},
        {"p", "0.1", false},
        {"z", R"("")", true, [](const OrderUpdate& o) { EXPECT_EQ(o.executed_quantity, 0.0); }},
        {"L", nullptr, false},
        {"n", R"("x")", true, [](const OrderUpdate& o) { EXPECT_EQ(o.commission, 0.0); }},
        {"q", R"("x")", false},
        {"S", R"("sell")", true, [](const OrderUpdate& o) { EXPECT_EQ(o.side, "sell"); }},
        {"x", nullptr, false},
        {"X", "1", false},
        {"E", nullptr, false},
        {"e", R"("executionreport")", false},
    };
    for (const auto& c : cases) {
        Json message = parse(kExecutionReport);
        // The value is parsed as JSON, not stored as plain text, so a row can choose the type as
        // well: "77" in quotes becomes a text and 5.5 a number.
        if (c.value) message[c.key] = parse(c.value);
        else message.erase(c.key);
        const auto parsed = binance.parse_order_update(message);
        // A fatal assertion, so the test stops at the first row whose outcome differs and names
        // the key and value that caused it.
        ASSERT_EQ(parsed.has_value(), c.record) << c.key << " = " << (c.value ? c.value : "(absent)");
        if (parsed && c.check) c.check(*parsed);
    }
}

// Follows a report through both steps, first parse_order_update and then order_status_update,
// which turns the texts for side, type and status into enums.
TEST(BinanceEvents, OrderReportsBecomeTheTradeManagersOrderUpdates) {
    struct Case {
        const char* side;
        const char* type;
        const char* status;
        Side want_side;
        OrderType want_type;
        OrderStatus want_status;
    };
    // Matching is exact, and texts without a match get a default instead of an error. Lower-case
    // "sell" becomes Long, "limit" and LIMIT_MAKER become Market, and "filled" and PENDING_CANCEL
    // become New. These rows pin the defaults, so supporting a new text means changing its row
    // here.
    const std::vector<Case> cases = {
        {"BUY", "LIMIT", "NEW", Side::Long, OrderType::Limit, OrderStatus::New},
        {"SELL", "STOP", "PARTIALLY_FILLED", Side::Short, OrderType::Stop, OrderStatus::PartiallyFilled},
        {"sell", "STOP_LOSS_LIMIT", "FILLED", Side::Long, OrderType::StopLimit, OrderStatus::Filled},
        {"SELL", "MARKET", "CANCELED", Side::Short, OrderType::Market, OrderStatus::Canceled},
        {"SELL", "TAKE_PROFIT_LIMIT", "REJECTED", Side::Short, OrderType::Market, OrderStatus::Rejected},
        {"SELL", "limit", "EXPIRED", Side::Short, OrderType::Market, OrderStatus::Expired},
        {"SELL", "LIMIT_MAKER", "PENDING_CANCEL", Side::Short, OrderType::Market, OrderStatus::New},
        {"SELL", "LIMIT", "filled", Side::Short, OrderType::Limit, OrderStatus::New},
    };
    const BinanceProvider binance;
    for (const auto& c : cases) {
        Json message = parse(kExecutionReport);
        message["S"] = c.side;
        message["o"] = c.type;
        message["X"] = c.status;
        // The dereference relies on the parser accepting any text in S, o and X; unknown words are
        // dealt with only in the conversion.
        const auto update = binance::order_status_update(*binance.parse_order_update(message));
        EXPECT_EQ(update.side, c.want_side) << c.side;
        EXPECT_EQ(update.order_type, c.want_type) << c.type;
        EXPECT_EQ(update.status, c.want_status) << c.status;
        EXPECT_EQ(update.order_id, "4293153");
        // The filled quantity is the running total z and the fill price is L, the same in every
        // row because only side, type and status are changed.
        EXPECT_EQ(update.filled_quantity, 0.5);
        EXPECT_EQ(update.average_fill_price, 0.102644);
        EXPECT_EQ(update.commission, 0.0001);
        EXPECT_EQ(update.provider, "binance");
    }
}

// Checks the account record built from the nested a.B list, including the totals summed over its
// entries.
TEST(BinanceEvents, AccountUpdateSumsItsBalances) {
    const BinanceProvider binance;
    // The second entry has an unreadable wb on purpose: it counts as 0 and the entry stays in the
    // list.
    const Json message = parse(
        R"({"e":"accountUpdate","E":1564745798939,"a":{"B":[{"a":"USDT","wb":"122624.1","cw":"100.1","bc":"0"},)"
        R"({"a":"BUSD","wb":"x","cw":"0","bc":"5"}]}})");
    const auto account = binance.parse_account_update(message);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->account_type, "futures");
    ASSERT_EQ(account->balances.size(), 2u);
    EXPECT_EQ(account->balances[0].asset, "USDT");
    // Locked is the wallet balance minus cw. The expectation is written as the same subtraction
    // because the double result need not equal the literal 122524.0 exactly.
    EXPECT_EQ(account->balances[0].locked, 122624.1 - 100.1);
    EXPECT_EQ(account->balances[0].timestamp, 1564745798939u);
    EXPECT_EQ(account->balances[1].total, 0.0);
    // The sum is 122624.1 for USDT plus 0 for the unreadable BUSD amount, so one bad number does
    // not spoil the total.
    EXPECT_EQ(account->total_wallet_balance, 122624.1);
    EXPECT_EQ(account->total_margin_balance, 122624.1);
    EXPECT_EQ(account->total_unrealized_pnl, 0.0);
    EXPECT_TRUE(account->can_trade && account->can_withdraw && account->can_deposit);
    EXPECT_EQ(account->provider, "binance");

    Json empty = message;
    // An empty list is a valid account without balances, not a failed parse.
    empty["a"]["B"] = Json::array();
    EXPECT_TRUE(binance.parse_account_update(empty)->balances.empty());
    // One malformed entry rejects the whole account: a missing bc, an asset that is not text, or
    // an element that is not an object. The bad element sits in second place, so this also shows
    // that the entries after the first are checked.
    for (const char* element : {R"({"a":"USDT","wb":"1","cw":"1"})", R"({"a":1,"wb":"1","cw":"1","bc":"0"})", "3"}) {
        Json broken = message;
        broken["a"]["B"][1] = parse(element);
        EXPECT_FALSE(binance.parse_account_update(broken)) << element;
    }
    Json no_object = message;
    no_object["a"] = Json::array();
    EXPECT_FALSE(binance.parse_account_update(no_object));
}

// An order list keeps those of its orders that parse as full order reports and passes over the
// others without failing.
TEST(BinanceEvents, ListStatusKeepsTheOrdersThatReadAsReports) {
    const BinanceProvider binance;
    Json message = parse(R"({"e":"listStatus","E":1564035303637,"s":"ETHBTC","g":2,"c":"OCO","l":"EXEC_STARTED",)"
                         R"("L":"EXECUTING","r":"NONE","C":"F4QN4G8DlFATFlIUQ0cjdD","T":1564035303625,)"
                         R"("O":[{"s":"ETHBTC","i":17,"c":"AJYsMjErWJesZvqlJCTUgL"}]})");
    // Now O holds a short entry with only symbol and ids, followed by a complete report. Only the
    // complete one ends up in orders, hence the expected size of 1.
    message["O"].push_back(parse(kExecutionReport));
    const auto list = binance.parse_list_status(message);
    ASSERT_TRUE(list);
    // The numeric g becomes text. The status type below comes from l, not from L, which holds
    // EXECUTING, and the client id comes from C, not from c, which holds OCO.
    EXPECT_EQ(list->order_list_id, "2");
    EXPECT_EQ(list->list_status_type, "EXEC_STARTED");
    EXPECT_EQ(list->list_client_order_id, "F4QN4G8DlFATFlIUQ0cjdD");
    EXPECT_EQ(list->symbol, "ETHBTC");
    ASSERT_EQ(list->orders.size(), 1u);
    EXPECT_EQ(list->orders[0].order_id, "4293153");
    EXPECT_EQ(list->timestamp, 1564035303637u);
    // Each of these keys is required. The list itself has to be there, although entries inside it
    // may be unreadable.
    for (const char* key : {"g", "l", "C", "s", "O", "E"}) {
        Json broken = message;
        broken.erase(key);
        EXPECT_FALSE(binance.parse_list_status(broken)) << key;
    }
}

// Connects a provider to a trade manager whose events go to a recording sink. GoogleTest builds a
// new fixture for each test, so balances, orders and recorded events do not carry over from one
// test to the next.
class BinanceHandlers : public ::testing::Test {
protected:
    // The body runs after all members are built, so sink already exists here although it is
    // declared after trades.
    BinanceHandlers() { trades.set_app_handle(sink); }

    // An order with the symbol and quantity of the sample report. The id passed in decides whether
    // a report finds it.
    trademanager::Order stored_order(const std::string& id) {
        trademanager::Order order;
        order.order_id = id;
        order.instrument.symbol = "ETHBTC";
        order.quantity = 1;
        order.provider = "binance";
        return order;
    }

    BinanceProvider binance;
    trademanager::TradeManager trades{trademanager::StorageSource{}};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

// The order of steps matters: the same change is sent once before BTC is known and once after a
// position event has set it, with different results.
TEST_F(BinanceHandlers, BalanceAndPositionEventsUpdateBalances) {
    LogCapture log;
    // A change of a balance not known yet invents none.
    EXPECT_TRUE(binance.handle_user_data_event(parse(kBalance), &trades));
    EXPECT_TRUE(log.contains("💰 Balance change of BTC not applied: -100 (its balance is not known yet)"));
    EXPECT_FALSE(trades.live_balances->balance("BTC"));
    EXPECT_TRUE(sink->named("balance_update").empty());

    Json position = parse(kPosition);
    // ETH gets a locked part so that its total has to be computed: 2.5 free plus 1 locked gives
    // 3.5.
    position["B"][0] = parse(R"({"a":"ETH","f":"2.5","l":"1"})");
    position["B"][2] = parse(R"({"a":"BNB","f":3,"l":"0"})");  // a number where a text belongs: skipped
    EXPECT_TRUE(binance.handle_user_data_event(position, &trades));
    EXPECT_TRUE(log.contains("📊 Position update: ETH free=2.5 locked=1"));
    EXPECT_TRUE(log.contains("📊 Position update: BTC free=1.5 locked=0.5"));
    const auto eth = trades.live_balances->balance("ETH");
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->total, 3.5);
    EXPECT_EQ(eth->available, 2.5);
    EXPECT_EQ(eth->locked, 1);
    ASSERT_TRUE(trades.live_balances->balance("BTC")) << "every asset of the event";
    EXPECT_EQ(trades.live_balances->balance("BTC")->total, 2);
    EXPECT_FALSE(trades.live_balances->balance("BNB"));
    // One event for each asset that was applied, ETH and BTC. The skipped BNB entry and the
    // earlier change that was not applied add none.
    EXPECT_EQ(sink->named("balance_update").size(), 2u);

    // The change applies to the held balance.
    EXPECT_TRUE(binance.handle_user_data_event(parse(kBalance), &trades));
    EXPECT_TRUE(log.contains("💰 Balance update: BTC = -98 (change -100)"));
    const auto btc = trades.live_balances->balance("BTC");
    // BTC was 1.5 free and 0.5 locked. The change of -100 moves total from 2 to -98 and available
    // from 1.5 to -98.5, and leaves locked alone. Negative results are kept, not clamped to 0.
    EXPECT_EQ(btc->total, -98);
    EXPECT_EQ(btc->available, -98.5);
    EXPECT_EQ(btc->locked, 0.5);
    EXPECT_EQ(btc->timestamp, 1573200697110u);
    EXPECT_EQ(sink->named("balance_update").size(), 3u);

    // A position event without entries is still taken, but it changes nothing and the count stays
    // at 3.
    position["B"] = Json::array();
    EXPECT_TRUE(binance.handle_user_data_event(position, &trades));
    EXPECT_EQ(sink->named("balance_update").size(), 3u);
}

TEST_F(BinanceHandlers, ExecutionReportsUpdateTheStoredOrder) {
    // The order is stored first under the id the report carries, so the report updates an order
    // that is already held.
    trades.replace_orders({stored_order("4293153")});
    LogCapture log;
    EXPECT_TRUE(binance.handle_user_data_event(parse(kExecutionReport), &trades));
    EXPECT_TRUE(log.contains("📋 Order update: ETHBTC BUY 1 @ 0.1026441 (PARTIALLY_FILLED)"));
    const auto order = trades.live_orders->order("4293153");
    ASSERT_TRUE(order);
    EXPECT_EQ(order->status, OrderStatus::PartiallyFilled);
    EXPECT_EQ(order->filled_quantity, 0.5);
    EXPECT_EQ(sink->named("order_update").size(), 1u);

    // A report that yields no record is dropped silently, and still taken.
    Json broken = parse(kExecutionReport);
    broken.erase("t");
    // Comparing the number of lines before and after catches any new log line, whatever its text.
    const auto lines = log.lines().size();
    EXPECT_TRUE(binance.handle_user_data_event(broken, &trades));
    EXPECT_EQ(log.lines().size(), lines);
}

// The return value tells the caller whether the message was taken, which is separate from whether
// it changed anything.
TEST_F(BinanceHandlers, OtherEventsAreLoggedAndMarketEventsNotTaken) {
    LogCapture log;
    // Account updates and list statuses have parsers of their own, but the handler only logs them.
    // That is why a listStatus without any other field passes as well.
    for (const char* message : {R"({"e":"accountUpdate","E":1,"a":{"B":[]}})", R"({"e":"listStatus"})",
                                R"({"e":""})", R"({"e":"listenKeyExpired"})"}) {
        EXPECT_TRUE(binance.handle_user_data_event(parse(message), &trades)) << message;
    }
    EXPECT_TRUE(log.contains("📊 Other account event: accountUpdate"));
    EXPECT_TRUE(log.contains("📊 Other account event: listStatus"));
    EXPECT_TRUE(log.contains("📊 Other account event: listenKeyExpired"));
    // Four lines for four messages: the event with an empty type is logged too, with nothing after
    // the colon.
    EXPECT_EQ(log.count("📊 Other account event: "), 4u);
    EXPECT_TRUE(sink->events().empty());

    // An e that is not text is refused here although is_user_data_event accepts it, because there
    // is no type to handle. Answers and arrays are left to other code.
    for (const char* message : {R"({"e":"24hrTicker","s":"BTCUSDT","c":"1","P":"1"})", R"({"e":"aggTrade"})",
                                R"({"e":5})", R"({"id":"x"})", "[]"})
        EXPECT_FALSE(binance.handle_user_data_event(parse(message), &trades)) << message;
    // Without a trade manager nothing is taken, parsed or logged.
    EXPECT_FALSE(binance.handle_user_data_event(parse(kBalance), nullptr));
    EXPECT_EQ(log.count("📊 Other account event: "), 4u);
    EXPECT_FALSE(log.contains("Balance update"));
}

// The id decides how an answer is read: "auth-1" as the login, "stream-1" as the subscription, and
// an empty id through the status and error fields. The handler returns true for failures as well,
// since it reports that the answer was taken, not that the request succeeded.
TEST_F(BinanceHandlers, AnswersAreLoggedByIdWithoutKeyOrSignature) {
    LogCapture log;
    EXPECT_TRUE(binance.handle_api_response(parse(R"({"id":"auth-1","status":200,"result":{"apiKey":"SECRETKEY"}})"),
                                            "auth-1", &trades));
    EXPECT_TRUE(log.contains("🔑 ✅ Binance WebSocket API authentication successful"));
    EXPECT_TRUE(binance.handle_api_response(
        parse(R"({"id":"auth-1","status":401,"error":{"code":-1022,"msg":"Signature for this request is not valid."},)"
              R"("params":{"apiKey":"SECRETKEY","signature":"SIGNATURE="}})"),
        "auth-1", &trades));
    // The failed answer is logged whole, with its keys in their original order; only the values of
    // apiKey and signature are replaced by ***, even inside a nested object.
    EXPECT_TRUE(log.contains(
        R"(🔑 ❌ WebSocket API authentication failed: {"id":"auth-1","status":401,"error":{"code":-1022,)"
        R"("msg":"Signature for this request is not valid."},"params":{"apiKey":"***","signature":"***"}})"));
    // Success needs the integer 200. The text "200" counts as a failure, and so does 200.0 for the
    // subscription below.
    EXPECT_TRUE(binance.handle_api_response(parse(R"({"id":"auth-1","status":"200"})"), "auth-1", &trades));
    EXPECT_TRUE(log.contains(R"(authentication failed: {"id":"auth-1","status":"200"})"));

    EXPECT_TRUE(binance.handle_api_response(parse(R"({"id":"stream-1","status":200,"result":{}})"), "stream-1", &trades));
    EXPECT_TRUE(log.contains("📡 ✅ User Data Stream subscription successful"));
    EXPECT_TRUE(binance.handle_api_response(parse(R"({"id":"stream-1","status":200.0})"), "stream-1", &trades));
    EXPECT_TRUE(log.contains(R"(📡 ❌ User Data Stream subscription failed: {"id":"stream-1","status":200.0})"));
    // An answer that is not an object has no status to read, so it is logged as a failure instead
    // of being dropped.
    EXPECT_TRUE(binance.handle_api_response(parse("[1]"), "stream-1", &trades));
    EXPECT_TRUE(log.contains("📡 ❌ User Data Stream subscription failed: [1]"));

    // An answer without id is an authentication failure only for a key's refusal.
    const std::size_t auth_failures = log.count("authentication failed");
    EXPECT_TRUE(binance.handle_api_response(
        parse(R"({"id":null,"status":400,"error":{"code":-1000,"msg":"An unknown error occurred."}})"), "", &trades));
    EXPECT_TRUE(log.contains(
        R"(💼 ❌ WebSocket API error: {"id":null,"status":400,"error":{"code":-1000,"msg":"An unknown error occurred."}})"));
    EXPECT_EQ(log.count("authentication failed"), auth_failures);
    EXPECT_TRUE(binance.handle_api_response(
        parse(R"({"id":null,"status":401,"error":{"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."}})"),
        "", &trades));
    EXPECT_EQ(log.count("authentication failed"), auth_failures + 1);
    // A refused SUBSCRIBE (numeric id) is told as a refusal.
    EXPECT_TRUE(binance.handle_api_response(
        parse(R"({"error":{"code":2,"msg":"Invalid request: unknown stream"},"id":1})"), "", &trades));
    EXPECT_TRUE(log.contains("📡 ❌ Market stream subscription refused (request 1): Invalid request: unknown stream (2)"));

    // Scans all captured lines, so a log statement added to any branch above is covered as well.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("SECRETKEY"), std::string::npos) << line;
        EXPECT_EQ(line.find("SIGNATURE="), std::string::npos) << line;
    }
}

// An account-1 answer can carry an event in its result. The handler passes that on, so it changes
// balances just as a streamed event would.
TEST_F(BinanceHandlers, AccountStatusResultGoesThroughTheEventHandler) {
    LogCapture log;
    // BTC has to be known beforehand, because a change to an unknown balance is not applied. From
    // 1 the change of -100 leads to -99.
    trades.update_balance(trademanager::Balance{.asset = "BTC", .total = 1, .available = 1});
    EXPECT_TRUE(binance.handle_api_response(parse(std::string(R"({"id":"account-1","status":200,"result":)") +
                                                  std::string(kBalance) + "}"),
                                            "account-1", &trades));
    EXPECT_EQ(trades.live_balances->balance("BTC")->total, -99);
    // Taken but without effect: a result that is no event, a status other than 200 and a missing
    // result. The second would otherwise be a valid balance change.
    for (const char* answer : {R"({"id":"account-1","status":200,"result":{"balances":[]}})",
                               R"({"id":"account-1","status":400,"result":{"e":"balanceUpdate","E":1,"a":"ETH","d":"1"}})",
                               R"({"id":"account-1","status":200})"})
        EXPECT_TRUE(binance.handle_api_response(parse(answer), "account-1", &trades)) << answer;
    EXPECT_FALSE(trades.live_balances->balance("ETH"));
    // One event comes from setting the balance at the start and one from the applied change, so
    // the three answers after it added none.
    EXPECT_EQ(sink->named("balance_update").size(), 2u);
    EXPECT_EQ(log.count("Other account event"), 0u);
}

// Answers whose id has no special meaning are logged as an excerpt, which keeps large results from
// filling the log.
TEST_F(BinanceHandlers, OtherAnswersAreLoggedWithTheirFirstHundredBytes) {
    LogCapture log;
    Json answer = parse(R"({"id":"order-9","status":200})");
    answer["result"] = std::string(300, 'x');
    // Makes sure the answer is longer than the limit of 100 bytes; a short one would pass without
    // being cut.
    ASSERT_GT(answer.dump().size(), 300u);
    EXPECT_TRUE(binance.handle_api_response(answer, "order-9", &trades));
    const std::string prefix = "💼 WebSocket API response [order-9]: ";
    // Stops the test if the line is absent, because the loop below would otherwise find nothing to
    // compare and pass.
    ASSERT_TRUE(log.contains(prefix));
    for (const auto& line : log.lines()) {
        if (line.rfind(prefix, 0) == 0) {
            EXPECT_EQ(line.substr(prefix.size()), answer.dump().substr(0, 100));
        }
    }

    // A cut inside a character falls back to its start.
    Json wide = parse(R"({"id":"w"})");
    // The text before the value takes 15 bytes and the letters 83, so the first euro sign starts
    // after 98 bytes. It is 3 bytes long in UTF-8, and a cut at 100 would split it.
    wide["r"] = std::string(83, 'a') + "€€€€";  // byte 100 lies inside a euro sign
    EXPECT_TRUE(binance.handle_api_response(wide, "w", &trades));
    for (const auto& line : log.lines())
        if (line.rfind("💼 WebSocket API response [w]: ", 0) == 0) {
            const auto excerpt = line.substr(std::string("💼 WebSocket API response [w]: ").size());
            // With this input the excerpt ends at 98 bytes. The range allows for stepping back at
            // most two bytes, and the last check requires the excerpt to be an unchanged start of
            // the dump, without a replacement character.
            EXPECT_LE(excerpt.size(), 100u);
            EXPECT_GE(excerpt.size(), 98u);
            EXPECT_EQ(wide.dump().rfind(excerpt, 0), 0u);
        }
}

}  // namespace
}  // namespace quintavo::providers
