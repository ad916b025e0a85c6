#pragma once
// Interval texts in milliseconds and the clock: the helpers the chart
// loaders build their request ranges and candle times from. Times are Unix
// milliseconds from the system's UTC clock, truncated.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::time_utils {

// The length of one of the 16 interval texts ("1s" .. "1M"; case matters:
// "1M" is 30 days), else "Unknown timeframe: " and the text.
[[nodiscard]] tl::expected<std::int64_t, std::string> timeframe_to_millis(std::string_view interval);

// The UTC clock in whole milliseconds since the epoch.
[[nodiscard]] std::int64_t now_millis();

}  // namespace quintavo::time_utils
