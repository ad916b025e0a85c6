/*
 * Describes the trading enums and records to the generic JSON writer through trait tables, then
 * exposes that writer as plain overloads. A to_json call hands its record to json::write, which
 * works from the RecordTraits field list; enums are named through their EnumTraits, and
 * TimeInForce goes through a hand-written Codec. sorted_keys is a separate pass over a finished
 * Json value that reorders object members. There is no mutable state, but order matters to the
 * compiler: a specialization has to be declared before any code that would instantiate it.
 */
#include "account/trademanager/records_json.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/json_codec.h"

namespace quintavo {

// The specializations sit in quintavo, not in trademanager, because C++ accepts a specialization
// of a json template only in a namespace that encloses the template. Each pair ties an enumerator
// to its JSON text, so renaming an enumerator in C++ leaves the output alone as long as the string
// stays.
template <>
struct json::EnumTraits<trademanager::Side> {
    using E = trademanager::Side;
    // The extra pair of braces is for the array that std::array wraps. The size is spelled out: a
    // longer list fails to compile, while a shorter one compiles and leaves value-initialized
    // entries at the end.
    static constexpr std::array<json::Variant<E>, 2> variants = {{{"Long", E::Long}, {"Short", E::Short}}};
};

template <>
struct json::EnumTraits<trademanager::OrderType> {
    using E = trademanager::OrderType;
    // A new order type needs its pair here and the count of 17 raised to match. A value without a
    // pair has no text to be written as, and variant_name is left to answer "Unknown" for it.
    static constexpr std::array<json::Variant<E>, 17> variants = {{{"Market", E::Market}, {"Limit", E::Limit}, {"Stop", E::Stop}, {"StopLimit", E::StopLimit}, {"TrailingStop", E::TrailingStop}, {"OCO", E::OCO}, {"Bracket", E::Bracket}, {"Iceberg", E::Iceberg}, {"TWAP", E::TWAP}, {"VWAP", E::VWAP}, {"Implementation", E::Implementation}, {"Close", E::Close}, {"Cancel", E::Cancel}, {"ModifyPrice", E::ModifyPrice}, {"ModifyStopLoss", E::ModifyStopLoss}, {"ModifyTakeProfit", E::ModifyTakeProfit}, {"Partial", E::Partial}}};
};

template <>
struct json::EnumTraits<trademanager::OrderStatus> {
    using E = trademanager::OrderStatus;
    static constexpr std::array<json::Variant<E>, 8> variants = {{{"Pending", E::Pending}, {"New", E::New}, {"PartiallyFilled", E::PartiallyFilled}, {"Filled", E::Filled}, {"Canceled", E::Canceled}, {"Rejected", E::Rejected}, {"Expired", E::Expired}, {"Suspended", E::Suspended}}};
};

template <>
struct json::EnumTraits<trademanager::ExecutionType> {
    using E = trademanager::ExecutionType;
    // Market, Limit and Stop are spelled as in the OrderType table, but the two enums are
    // converted independently; a change to one table does not reach the other.
    static constexpr std::array<json::Variant<E>, 7> variants = {{{"Market", E::Market}, {"Limit", E::Limit}, {"Stop", E::Stop}, {"StopLoss", E::StopLoss}, {"TakeProfit", E::TakeProfit}, {"Liquidation", E::Liquidation}, {"Expiry", E::Expiry}}};
};

template <>
struct json::EnumTraits<trademanager::InstrumentType> {
    using E = trademanager::InstrumentType;
    static constexpr std::array<json::Variant<E>, 10> variants = {{{"Forex", E::Forex}, {"Crypto", E::Crypto}, {"Stock", E::Stock}, {"Future", E::Future}, {"Option", E::Option}, {"Bond", E::Bond}, {"Commodity", E::Commodity}, {"Index", E::Index}, {"CFD", E::CFD}, {"ETF", E::ETF}}};
};

template <>
struct json::EnumTraits<trademanager::SettlementType> {
    using E = trademanager::SettlementType;
    // The text sent is the enumerator's spelling, "TPlus2" rather than "T+2", and a reader has to
    // match it exactly.
    static constexpr std::array<json::Variant<E>, 6> variants = {{{"Cash", E::Cash}, {"Physical", E::Physical}, {"TPlus0", E::TPlus0}, {"TPlus1", E::TPlus1}, {"TPlus2", E::TPlus2}, {"TPlus3", E::TPlus3}}};
};

template <>
struct json::EnumTraits<trademanager::OptionType> {
    using E = trademanager::OptionType;
    static constexpr std::array<json::Variant<E>, 2> variants = {{{"Call", E::Call}, {"Put", E::Put}}};
};

template <>
struct json::EnumTraits<trademanager::TimeInForce::Kind> {
    using E = trademanager::TimeInForce::Kind;
    // GTD keeps a pair even though the TimeInForce codec writes it as an object, because
    // variant_name(TimeInForce::Kind) looks it up here.
    static constexpr std::array<json::Variant<E>, 7> variants = {{{"GTC", E::GTC}, {"IOC", E::IOC}, {"FOK", E::FOK}, {"DAY", E::DAY}, {"GTD", E::GTD}, {"ATO", E::ATO}, {"ATC", E::ATC}}};
};

// Every variant but GTD is written as its name; GTD as {"GTD": <time>}.
template <>
struct json::Codec<trademanager::TimeInForce> {
    static Json write(const trademanager::TimeInForce& v) {
        // The other kinds drop gtd_time even if one is set: kind GTC gives just the string "GTC".
        // Readers therefore have to accept either a string or a one-member object in this place.
        if (v.kind != trademanager::TimeInForce::Kind::GTD) return json::write(v.kind);
        Json out = Json::object();
        out["GTD"] = v.gtd_time;
        return out;
    }
};

// The strings are the JSON keys and the member pointers say where the values come from, so a C++
// rename needs only the pointer changed. The order of the tuple is the order of the keys in
// to_json output; moving an entry changes the text that is sent.
template <>
struct json::RecordTraits<trademanager::TradingHours> {
    using R = trademanager::TradingHours;
    static constexpr std::string_view name = "TradingHours";
    static constexpr auto fields = std::make_tuple(
        json::field("open_utc", &R::open_utc),
        json::field("close_utc", &R::close_utc),
        json::field("timezone", &R::timezone),
        json::field("trading_days", &R::trading_days));
};

template <>
struct json::RecordTraits<trademanager::Instrument> {
    using R = trademanager::Instrument;
    static constexpr std::string_view name = "Instrument";
    static constexpr auto fields = std::make_tuple(
        json::field("symbol", &R::symbol),
        json::field("base_asset", &R::base_asset),
        json::field("quote_asset", &R::quote_asset),
        json::field("instrument_type", &R::instrument_type),
        json::field("exchange", &R::exchange),
        json::field("contract_size", &R::contract_size),
        json::field("tick_size", &R::tick_size),
        json::field("margin_requirement", &R::margin_requirement),
        json::field("trading_hours", &R::trading_hours),
        json::field("settlement_type", &R::settlement_type));
};

// stop_price and stop_loss are separate keys filled from separate members; neither stands in for
// the other. The same goes for expiry and time_in_force: the time of a GTD order travels inside
// the time_in_force object, while expiry is written from its own member.
template <>
struct json::RecordTraits<trademanager::Order> {
    using R = trademanager::Order;
    static constexpr std::string_view name = "Order";
    static constexpr auto fields = std::make_tuple(
        json::field("order_id", &R::order_id),
        json::field("client_order_id", &R::client_order_id),
        json::field("instrument", &R::instrument),
        json::field("side", &R::side),
        json::field("order_type", &R::order_type),
        json::field("quantity", &R::quantity),
        json::field("price", &R::price),
        json::field("stop_price", &R::stop_price),
        json::field("stop_loss", &R::stop_loss),
        json::field("take_profit", &R::take_profit),
        json::field("time_in_force", &R::time_in_force),
        json::field("status", &R::status),
        json::field("filled_quantity", &R::filled_quantity),
        json::field("average_fill_price", &R::average_fill_price),
        json::field("commission", &R::commission),
        json::field("timestamp", &R::timestamp),
        json::field("expiry", &R::expiry),
        json::field("reduce_only", &R::reduce_only),
        json::field("post_only", &R::post_only),
        json::field("iceberg_quantity", &R::iceberg_quantity),
        json::field("provider", &R::provider));
};

// Prices, profit and margin figures are taken as the record holds them; nothing here recalculates
// them, so they are only as fresh as the record. The swap cost is keyed swap_charges here but swap
// in Trade and ClosedPositionRecord.
template <>
struct json::RecordTraits<trademanager::Position> {
    using R = trademanager::Position;
    static constexpr std::string_view name = "Position";
    static constexpr auto fields = std::make_tuple(
        json::field("position_id", &R::position_id),
        json::field("instrument", &R::instrument),
        json::field("side", &R::side),
        json::field("quantity", &R::quantity),
        json::field("entry_price", &R::entry_price),
        json::field("current_price", &R::current_price),
        json::field("unrealized_pnl", &R::unrealized_pnl),
        json::field("realized_pnl", &R::realized_pnl),
        json::field("margin_used", &R::margin_used),
        json::field("margin_available", &R::margin_available),
        json::field("leverage", &R::leverage),
        json::field("swap_charges", &R::swap_charges),
        json::field("commission", &R::commission),
        json::field("stop_loss", &R::stop_loss),
        json::field("take_profit", &R::take_profit),
        json::field("timestamp", &R::timestamp),
        json::field("expiry", &R::expiry),
        json::field("strike_price", &R::strike_price),
        json::field("option_type", &R::option_type),
        json::field("provider", &R::provider));
};

// Commission, swap and profit stay three separate keys and no net figure is derived here, so a
// reader that wants one has to combine them itself.
template <>
struct json::RecordTraits<trademanager::Trade> {
    using R = trademanager::Trade;
    static constexpr std::string_view name = "Trade";
    static constexpr auto fields = std::make_tuple(
        json::field("trade_id", &R::trade_id),
        json::field("order_id", &R::order_id),
        json::field("instrument", &R::instrument),
        json::field("side", &R::side),
        json::field("quantity", &R::quantity),
        json::field("price", &R::price),
        json::field("commission", &R::commission),
        json::field("swap", &R::swap),
        json::field("profit", &R::profit),
        json::field("timestamp", &R::timestamp),
        json::field("execution_type", &R::execution_type),
        json::field("provider", &R::provider));
};

// total, available and locked are each read from the record. No sum is checked or derived, so a
// record whose parts do not add up is written as it stands.
template <>
struct json::RecordTraits<trademanager::Balance> {
    using R = trademanager::Balance;
    static constexpr std::string_view name = "Balance";
    static constexpr auto fields = std::make_tuple(
        json::field("asset", &R::asset),
        json::field("total", &R::total),
        json::field("available", &R::available),
        json::field("locked", &R::locked),
        json::field("borrowed", &R::borrowed),
        json::field("interest", &R::interest),
        json::field("timestamp", &R::timestamp),
        json::field("provider", &R::provider));
};

// The keys differ from Position's: symbol instead of instrument, volume instead of quantity, and
// opened_at and closed_at instead of one timestamp. Code that reads both kinds cannot share key
// names for these.
template <>
struct json::RecordTraits<trademanager::ClosedPositionRecord> {
    using R = trademanager::ClosedPositionRecord;
    static constexpr std::string_view name = "ClosedPositionRecord";
    static constexpr auto fields = std::make_tuple(
        json::field("position_id", &R::position_id),
        json::field("account_number", &R::account_number),
        json::field("symbol", &R::symbol),
        json::field("side", &R::side),
        json::field("volume", &R::volume),
        json::field("entry_price", &R::entry_price),
        json::field("exit_price", &R::exit_price),
        json::field("realized_pnl", &R::realized_pnl),
        json::field("commission", &R::commission),
        json::field("swap", &R::swap),
        json::field("stop_loss", &R::stop_loss),
        json::field("take_profit", &R::take_profit),
        json::field("opened_at", &R::opened_at),
        json::field("closed_at", &R::closed_at),
        json::field("close_reason", &R::close_reason),
        json::field("comment", &R::comment));
};

// total_count is written from its own member, not counted from closed_positions, so whoever fills
// the record has to set both.
template <>
struct json::RecordTraits<trademanager::HistoryUpdate> {
    using R = trademanager::HistoryUpdate;
    static constexpr std::string_view name = "HistoryUpdate";
    static constexpr auto fields = std::make_tuple(
        json::field("account_number", &R::account_number),
        json::field("closed_positions", &R::closed_positions),
        json::field("total_count", &R::total_count),
        json::field("timestamp", &R::timestamp),
        json::field("should_clear", &R::should_clear));
};

namespace trademanager {
namespace {

// The call has to stay qualified. An unqualified variant_name(v) would also find the overloads
// below through the argument's namespace, and they call straight back here without end. An empty
// name means that no pair matched.
template <class E>
std::string_view name_or_unknown(E v) {
    const std::string_view name = json::variant_name(v);
    return name.empty() ? std::string_view("Unknown") : name;
}

}  // namespace

// The tables live in this source file, so other files reach the names through these non-template
// overloads.
std::string_view variant_name(Side v) { return name_or_unknown(v); }
std::string_view variant_name(OrderType v) { return name_or_unknown(v); }
std::string_view variant_name(OrderStatus v) { return name_or_unknown(v); }
std::string_view variant_name(ExecutionType v) { return name_or_unknown(v); }
std::string_view variant_name(InstrumentType v) { return name_or_unknown(v); }
std::string_view variant_name(SettlementType v) { return name_or_unknown(v); }
std::string_view variant_name(OptionType v) { return name_or_unknown(v); }
std::string_view variant_name(TimeInForce::Kind v) { return name_or_unknown(v); }

// The header's to_json_text and to_json_value templates pick among these by argument type, so a
// new record needs a RecordTraits table, an overload here and its declaration in the header.
Json to_json(const TimeInForce& v) { return json::write(v); }
Json to_json(const TradingHours& v) { return json::write(v); }
Json to_json(const Instrument& v) { return json::write(v); }
Json to_json(const Order& v) { return json::write(v); }
Json to_json(const Position& v) { return json::write(v); }
Json to_json(const Trade& v) { return json::write(v); }
Json to_json(const Balance& v) { return json::write(v); }
Json to_json(const ClosedPositionRecord& v) { return json::write(v); }
Json to_json(const HistoryUpdate& v) { return json::write(v); }

// Builds a new value instead of sorting in place: {"b":1,"a":[{"d":2,"c":3}]} becomes
// {"a":[{"c":3,"d":2}],"b":1}. The recursion goes as deep as the value is nested.
Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        // Elements keep their positions, since the order of an array is part of its value; only
        // objects inside them are reordered.
        for (const auto& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    // Strings, numbers, booleans and null have nothing to sort and end the recursion.
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const Json*>> members;
    // Holds pointers to the members, not copies; they stay valid because `value` is not modified
    // while the vector is in use.
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    // std::string compares chars as unsigned bytes, whatever the locale: "Z" (0x5A) sorts before
    // "a" (0x61), and non-ASCII UTF-8 after both.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    // Relies on Json keeping members in the order they are inserted, as the field order of to_json
    // does too.
    for (const auto& [key, member] : members) out[key] = sorted_keys(*member);
    return out;
}

}  // namespace trademanager
}  // namespace quintavo
