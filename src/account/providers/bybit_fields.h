#pragma once
// How the Bybit adapter reads fields: amounts only from JSON texts, times
// only from unsigned JSON integers, decimal identifiers only from texts of
// digits. Internal to the adapter's sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quintavo::providers::bybit {

// The "req_id" of the adapter's subscriptions, which the answers echo: the
// market topics', and the account's.
inline constexpr std::string_view kMarketRequestId = "market";
inline constexpr std::string_view kAccountRequestId = "account";
inline constexpr std::string_view kTimeRequestId = "time";

// The member `key` of `object` when it is a JSON text.
[[nodiscard]] const std::string* text_member(const Json& object, std::string_view key);

// An amount's text, read as every exchange's is (read_decimal_text).
[[nodiscard]] std::optional<double> read_decimal(std::string_view text);

// The member `key` read as an amount: none when it is absent, not a text or
// not a number.
[[nodiscard]] std::optional<double> amount_member(const Json& object, std::string_view key);

// A text of digits with at most one leading "+" that fits 64 bits.
[[nodiscard]] std::optional<std::uint64_t> read_unsigned_text(std::string_view text);

// True when "topic" is a text equal to `topic`.
[[nodiscard]] bool topic_is(const Json& message, std::string_view topic);

}  // namespace quintavo::providers::bybit
