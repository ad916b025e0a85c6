#pragma once
// The JSON forms the front end receives of the trading records: every field
// written, in table order, an absent optional as null, a float that is not
// finite as null, enumerations by variant name, TimeInForce::GTD as
// {"GTD": <time>}.
//
// to_json: the object with keys in field order (single-record events).
// to_json_value: the same as a generic value whose object keys are sorted
// by their bytes, at every depth (the batch events).

#include <string>
#include <string_view>

#include "account/trademanager/records.h"
#include "core/json.h"

namespace quintavo::trademanager {

[[nodiscard]] std::string_view variant_name(Side v);
[[nodiscard]] std::string_view variant_name(OrderType v);
[[nodiscard]] std::string_view variant_name(OrderStatus v);
[[nodiscard]] std::string_view variant_name(ExecutionType v);
[[nodiscard]] std::string_view variant_name(InstrumentType v);
[[nodiscard]] std::string_view variant_name(SettlementType v);
[[nodiscard]] std::string_view variant_name(OptionType v);
[[nodiscard]] std::string_view variant_name(TimeInForce::Kind v);

[[nodiscard]] Json to_json(const TimeInForce& v);
[[nodiscard]] Json to_json(const TradingHours& v);
[[nodiscard]] Json to_json(const Instrument& v);
[[nodiscard]] Json to_json(const Order& v);
[[nodiscard]] Json to_json(const Position& v);
[[nodiscard]] Json to_json(const Trade& v);
[[nodiscard]] Json to_json(const Balance& v);
[[nodiscard]] Json to_json(const ClosedPositionRecord& v);
[[nodiscard]] Json to_json(const HistoryUpdate& v);

// `value` with the members of every object in ascending byte order.
[[nodiscard]] Json sorted_keys(const Json& value);

template <class T>
[[nodiscard]] std::string to_json_text(const T& record) {
    return to_json(record).dump();
}

template <class T>
[[nodiscard]] Json to_json_value(const T& record) {
    return sorted_keys(to_json(record));
}

}  // namespace quintavo::trademanager
