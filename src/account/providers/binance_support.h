#pragma once
// Field readers shared by the Binance market and account sides.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quintavo::providers::binance {

// The system clock in whole milliseconds; 0 for a clock set before 1970.
[[nodiscard]] std::uint64_t now_ms();

// The text under `key`, when it is one.
[[nodiscard]] const std::string* text_member(const Json& object, std::string_view key);

// A timestamp key that must be present: a non-negative integer is taken,
// any other value gives now.
[[nodiscard]] std::optional<std::uint64_t> timestamp_member(const Json& object, std::string_view key);

// A non-negative integer that fits in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> unsigned_value(const Json* value);

}  // namespace quintavo::providers::binance
