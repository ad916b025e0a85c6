/*
 * Pins the exact JSON text of trade records, so key order, number format and nulls are checked
 * together by plain string comparison. Hand-built records go through to_json_text, which keeps the
 * field order, or through to_json_value, whose objects come out with sorted keys; to_json serves
 * the checks on single fields. The instrument helper and the kInstrument text describe the same
 * value and have to change together, because the order and trade tests splice that text into what
 * they expect.
 */
#include "account/trademanager/records_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quintavo::trademanager {
namespace {

Instrument instrument() {
    // Values are given by position, so they follow the member order of Instrument. The contract
    // size is the integer 1 here and 1.0 in the expected text: the field is written as a
    // floating-point number.
    return Instrument{"BTCUSDT", "BTC", "USDT", InstrumentType::Crypto, "Zephrel", 1, 0.01, 0.01,
                      TradingHours{"00:00", "23:59", "UTC", {1, 2, 3, 4, 5, 6, 7}}, SettlementType::TPlus0};
}

// The adjacent literals join into one text with no white space between them, so each comma has to
// sit inside a piece. It is a complete object and can stand as the value of an "instrument" key.
constexpr const char* kInstrument =
    R"({"symbol":"BTCUSDT","base_asset":"BTC","quote_asset":"USDT","instrument_type":"Crypto","exchange":"Zephrel",)"
    R"("contract_size":1.0,"tick_size":0.01,"margin_requirement":0.01,)"
    R"("trading_hours":{"open_utc":"00:00","close_utc":"23:59","timezone":"UTC","trading_days":[1,2,3,4,5,6,7]},)"
    R"("settlement_type":"TPlus0"})";

TEST(TradeRecordsJson, AnOrderWritesEveryFieldInOrderWithAbsentOptionalsAsNull) {
    // The optionals left out here, such as price and expiry, have to appear as null and not
    // vanish. The empty client_order_id is a set value and stays "".
    Order order{.order_id = "42", .client_order_id = "", .instrument = instrument(), .side = Side::Short,
                .order_type = OrderType::ModifyStopLoss, .quantity = 1.5, .time_in_force = TimeInForce::gtc(),
                .status = OrderStatus::Canceled, .filled_quantity = 0, .average_fill_price = 0, .commission = 0.25,
                .timestamp = 7, .reduce_only = false, .post_only = true, .provider = "zephrel"};
    // The first piece is made a std::string because two character pointers cannot be added with +.
    EXPECT_EQ(to_json_text(order),
              std::string(R"({"order_id":"42","client_order_id":"","instrument":)") + kInstrument +
                  R"(,"side":"Short","order_type":"ModifyStopLoss","quantity":1.5,"price":null,"stop_price":null,)"
                  R"("stop_loss":null,"take_profit":null,"time_in_force":"GTC","status":"Canceled",)"
                  R"("filled_quantity":0.0,"average_fill_price":0.0,"commission":0.25,"timestamp":7,"expiry":null,)"
                  R"("reduce_only":false,"post_only":true,"iceberg_quantity":null,"provider":"zephrel"})");
}

TEST(TradeRecordsJson, EnumerationsTravelByVariantName) {
    const std::vector<std::pair<OrderType, const char*>> types = {
        {OrderType::Market, "Market"},     {OrderType::StopLimit, "StopLimit"},
        {OrderType::OCO, "OCO"},           {OrderType::Implementation, "Implementation"},
        {OrderType::Close, "Close"},       {OrderType::Cancel, "Cancel"},
        {OrderType::ModifyStopLoss, "ModifyStopLoss"}, {OrderType::Partial, "Partial"}};
    for (const auto& [type, name] : types) EXPECT_EQ(variant_name(type), name);
    // Pins the number as well as the name: an enumerator inserted ahead of this one would shift
    // it, and the name checks above would not notice.
    EXPECT_EQ(static_cast<int>(OrderType::ModifyStopLoss), 14);
    EXPECT_EQ(variant_name(OrderStatus::PartiallyFilled), "PartiallyFilled");
    EXPECT_EQ(variant_name(ExecutionType::Liquidation), "Liquidation");
    EXPECT_EQ(variant_name(InstrumentType::ETF), "ETF");
    EXPECT_EQ(variant_name(SettlementType::TPlus3), "TPlus3");
    EXPECT_EQ(variant_name(OptionType::Put), "Put");
    // A kind that carries a time becomes an object with one key; a kind without data, as in the
    // next check, is a bare string.
    EXPECT_EQ(to_json(TimeInForce::gtd(1700000000000)).dump(), R"({"GTD":1700000000000})");
    EXPECT_EQ(to_json(TimeInForce{TimeInForce::Kind::ATC}).dump(), R"("ATC")");
}

TEST(TradeRecordsJson, NonFiniteNumbersAndMissingOptionDataAreNull) {
    Position position{.position_id = "1", .instrument = instrument(), .unrealized_pnl = std::nan(""),
                      .leverage = INFINITY, .stop_loss = -INFINITY, .provider = "zephrel"};
    // Held as const, so looking up a key below cannot add it and make a field that was never
    // written look null.
    const auto json = to_json(position);
    // The first three keys hold NaN and the two infinities, which JSON numbers cannot express. The
    // other four are optionals that were never set. Both groups have to give null.
    for (const char* key : {"unrealized_pnl", "leverage", "stop_loss", "take_profit", "expiry", "strike_price",
                            "option_type"})
        EXPECT_TRUE(json[key].is_null()) << key;
    position.option_type = OptionType::Call;
    position.strike_price = 100;
    EXPECT_EQ(to_json(position)["option_type"], "Call");

    // An empty list of days is still a list: "[]", not null.
    Instrument no_days = instrument();
    no_days.trading_hours.trading_days.clear();
    EXPECT_EQ(to_json(no_days)["trading_hours"]["trading_days"].dump(), "[]");

    // A plain double turns null too when it is NaN, here the interest. The timestamp 5 stays an
    // integer while the amounts gain ".0".
    EXPECT_EQ(to_json_text(Balance{"USD", 1000, 800, 200, 0, std::nan(""), 5, "zephrel"}),
              R"({"asset":"USD","total":1000.0,"available":800.0,"locked":200.0,"borrowed":0.0,"interest":null,)"
              R"("timestamp":5,"provider":"zephrel"})");
    EXPECT_EQ(to_json_text(Trade{"t1", "", instrument(), Side::Long, 1, 2, 0.1, 0, 0, 9, ExecutionType::Market, "bybit"}),
              std::string(R"({"trade_id":"t1","order_id":"","instrument":)") + kInstrument +
                  R"(,"side":"Long","quantity":1.0,"price":2.0,"commission":0.1,"swap":0.0,"profit":0.0,)"
                  R"("timestamp":9,"execution_type":"Market","provider":"bybit"})");
}

TEST(TradeRecordsJson, TheGenericValueSortsKeysAtEveryDepth) {
    // Six different numbers show that sorting moves each value along with its key: total is 1 and
    // comes first in the record, but is written last as 1.0.
    const auto value = to_json_value(Balance{"USD", 1, 2, 3, 4, 5, 6, "zephrel"});
    EXPECT_EQ(value.dump(),
              R"({"asset":"USD","available":2.0,"borrowed":4.0,"interest":5.0,"locked":3.0,"provider":"zephrel",)"
              R"("timestamp":6,"total":1.0})");
    const auto order = to_json_value(Order{.instrument = instrument()});
    std::vector<std::string> keys;
    // Walks the nested object in its stored order, so the sort check covers a level below the top
    // one.
    for (auto it = order["instrument"].begin(); it != order["instrument"].end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // One level deeper still: kInstrument has open_utc first, the sorted form has close_utc first.
    EXPECT_EQ(order["instrument"]["trading_hours"].begin().key(), "close_utc");
}

TEST(TradeRecordsJson, AHistoryBatchKeepsFieldOrder) {
    // The batch and its position have different account numbers, 31 and 77, so a mix-up of the two
    // levels would show. The stop loss is set and the take profit is not, which gives 1.5 and null
    // side by side.
    HistoryUpdate update{31, {{5, 77, "XAUUSD", "Long", 1, 2, 3, 4, 0.5, 0, 1.5, std::nullopt, 10, 20, "Manual", "c"}},
                         1, 42, true};
    EXPECT_EQ(to_json_text(update),
              R"({"account_number":31,"closed_positions":[{"position_id":5,"account_number":77,"symbol":"XAUUSD",)"
              R"("side":"Long","volume":1.0,"entry_price":2.0,"exit_price":3.0,"realized_pnl":4.0,"commission":0.5,)"
              R"("swap":0.0,"stop_loss":1.5,"take_profit":null,"opened_at":10,"closed_at":20,"close_reason":"Manual",)"
              R"("comment":"c"}],"total_count":1,"timestamp":42,"should_clear":true})");
}

}  // namespace
}  // namespace quintavo::trademanager
