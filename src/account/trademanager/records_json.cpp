#include "account/trademanager/records_json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace quintavo::trademanager {
namespace {

template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
    const auto i = static_cast<std::size_t>(v);
    return i < N ? names[i] : std::string_view("Unknown");
}

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json number(const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); }
Json integer(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
template <class E>
Json name(E v) {
    return std::string(variant_name(v));
}

}  // namespace

std::string_view variant_name(Side v) { return name_of(v, std::array<std::string_view, 2>{"Long", "Short"}); }

std::string_view variant_name(OrderType v) {
    static constexpr std::array<std::string_view, 17> names = {
        "Market", "Limit",  "Stop",   "StopLimit", "TrailingStop", "OCO",         "Bracket",
        "Iceberg", "TWAP",  "VWAP",   "Implementation", "Close",  "Cancel",      "ModifyPrice",
        "ModifyStopLoss", "ModifyTakeProfit", "Partial"};
    return name_of(v, names);
}

std::string_view variant_name(OrderStatus v) {
    static constexpr std::array<std::string_view, 8> names = {"Pending",  "New",     "PartiallyFilled", "Filled",
                                                              "Canceled", "Rejected", "Expired",        "Suspended"};
    return name_of(v, names);
}

std::string_view variant_name(ExecutionType v) {
    static constexpr std::array<std::string_view, 7> names = {"Market",     "Limit",       "Stop",  "StopLoss",
                                                              "TakeProfit", "Liquidation", "Expiry"};
    return name_of(v, names);
}

std::string_view variant_name(InstrumentType v) {
    static constexpr std::array<std::string_view, 10> names = {"Forex", "Crypto",    "Stock", "Future", "Option",
                                                               "Bond",  "Commodity", "Index", "CFD",    "ETF"};
    return name_of(v, names);
}

std::string_view variant_name(SettlementType v) {
    static constexpr std::array<std::string_view, 6> names = {"Cash",   "Physical", "TPlus0",
                                                              "TPlus1", "TPlus2",   "TPlus3"};
    return name_of(v, names);
}

std::string_view variant_name(OptionType v) { return name_of(v, std::array<std::string_view, 2>{"Call", "Put"}); }

std::string_view variant_name(TimeInForce::Kind v) {
    static constexpr std::array<std::string_view, 7> names = {"GTC", "IOC", "FOK", "DAY", "GTD", "ATO", "ATC"};
    return name_of(v, names);
}

Json to_json(const TimeInForce& v) {
    if (v.kind != TimeInForce::Kind::GTD) return name(v.kind);
    Json out = Json::object();
    out["GTD"] = v.gtd_time;
    return out;
}

Json to_json(const TradingHours& v) {
    Json days = Json::array();
    for (auto day : v.trading_days) days.push_back(day);
    return Json{{"open_utc", v.open_utc}, {"close_utc", v.close_utc}, {"timezone", v.timezone}, {"trading_days", days}};
}

Json to_json(const Instrument& v) {
    Json out = Json::object();
    out["symbol"] = v.symbol;
    out["base_asset"] = v.base_asset;
    out["quote_asset"] = v.quote_asset;
    out["instrument_type"] = name(v.instrument_type);
    out["exchange"] = v.exchange;
    out["contract_size"] = number(v.contract_size);
    out["tick_size"] = number(v.tick_size);
    out["margin_requirement"] = number(v.margin_requirement);
    out["trading_hours"] = to_json(v.trading_hours);
    out["settlement_type"] = name(v.settlement_type);
    return out;
}

Json to_json(const Order& v) {
    Json out = Json::object();
    out["order_id"] = v.order_id;
    out["client_order_id"] = v.client_order_id;
    out["instrument"] = to_json(v.instrument);
    out["side"] = name(v.side);
    out["order_type"] = name(v.order_type);
    out["quantity"] = number(v.quantity);
    out["price"] = number(v.price);
    out["stop_price"] = number(v.stop_price);
    out["stop_loss"] = number(v.stop_loss);
    out["take_profit"] = number(v.take_profit);
    out["time_in_force"] = to_json(v.time_in_force);
    out["status"] = name(v.status);
    out["filled_quantity"] = number(v.filled_quantity);
    out["average_fill_price"] = number(v.average_fill_price);
    out["commission"] = number(v.commission);
    out["timestamp"] = v.timestamp;
    out["expiry"] = integer(v.expiry);
    out["reduce_only"] = v.reduce_only;
    out["post_only"] = v.post_only;
    out["iceberg_quantity"] = number(v.iceberg_quantity);
    out["provider"] = v.provider;
    return out;
}

Json to_json(const Position& v) {
    Json out = Json::object();
    out["position_id"] = v.position_id;
    out["instrument"] = to_json(v.instrument);
    out["side"] = name(v.side);
    out["quantity"] = number(v.quantity);
    out["entry_price"] = number(v.entry_price);
    out["current_price"] = number(v.current_price);
    out["unrealized_pnl"] = number(v.unrealized_pnl);
    out["realized_pnl"] = number(v.realized_pnl);
    out["margin_used"] = number(v.margin_used);
    out["margin_available"] = number(v.margin_available);
    out["leverage"] = number(v.leverage);
    out["swap_charges"] = number(v.swap_charges);
    out["commission"] = number(v.commission);
    out["stop_loss"] = number(v.stop_loss);
    out["take_profit"] = number(v.take_profit);
    out["timestamp"] = v.timestamp;
    out["expiry"] = integer(v.expiry);
    out["strike_price"] = number(v.strike_price);
    out["option_type"] = v.option_type ? name(*v.option_type) : Json(nullptr);
    out["provider"] = v.provider;
    return out;
}

Json to_json(const Trade& v) {
    Json out = Json::object();
    out["trade_id"] = v.trade_id;
    out["order_id"] = v.order_id;
    out["instrument"] = to_json(v.instrument);
    out["side"] = name(v.side);
    out["quantity"] = number(v.quantity);
    out["price"] = number(v.price);
    out["commission"] = number(v.commission);
    out["swap"] = number(v.swap);
    out["profit"] = number(v.profit);
    out["timestamp"] = v.timestamp;
    out["execution_type"] = name(v.execution_type);
    out["provider"] = v.provider;
    return out;
}

Json to_json(const Balance& v) {
    Json out = Json::object();
    out["asset"] = v.asset;
    out["total"] = number(v.total);
    out["available"] = number(v.available);
    out["locked"] = number(v.locked);
    out["borrowed"] = number(v.borrowed);
    out["interest"] = number(v.interest);
    out["timestamp"] = v.timestamp;
    out["provider"] = v.provider;
    return out;
}

Json to_json(const ClosedPositionRecord& v) {
    Json out = Json::object();
    out["position_id"] = v.position_id;
    out["account_number"] = v.account_number;
    out["symbol"] = v.symbol;
    out["side"] = v.side;
    out["volume"] = number(v.volume);
    out["entry_price"] = number(v.entry_price);
    out["exit_price"] = number(v.exit_price);
    out["realized_pnl"] = number(v.realized_pnl);
    out["commission"] = number(v.commission);
    out["swap"] = number(v.swap);
    out["stop_loss"] = number(v.stop_loss);
    out["take_profit"] = number(v.take_profit);
    out["opened_at"] = v.opened_at;
    out["closed_at"] = v.closed_at;
    out["close_reason"] = v.close_reason;
    out["comment"] = v.comment;
    return out;
}

Json to_json(const HistoryUpdate& v) {
    Json records = Json::array();
    for (const auto& record : v.closed_positions) records.push_back(to_json(record));
    Json out = Json::object();
    out["account_number"] = v.account_number;
    out["closed_positions"] = std::move(records);
    out["total_count"] = v.total_count;
    out["timestamp"] = v.timestamp;
    out["should_clear"] = v.should_clear;
    return out;
}

Json sorted_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto& [key, member] : members) out[key] = sorted_keys(*member);
    return out;
}

}  // namespace quintavo::trademanager
