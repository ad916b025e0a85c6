#pragma once
// Interval texts in milliseconds and a shared time cell: the clock helpers
// the chart loaders build their request ranges and candle times from. Times
// are Unix milliseconds from the system's UTC clock, truncated.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/async/mutex.h"
#include "core/async/task.h"

namespace quintavo::time_utils {

// Milliseconds behind an asynchronous lock, shared by its owner's tasks.
using TimeCell = std::shared_ptr<async::Mutex<std::int64_t>>;

[[nodiscard]] TimeCell make_time_cell(std::int64_t value = 0);

// The length of one of the 16 interval texts ("1s" .. "1M"; case matters:
// "1M" is 30 days), else "Unknown timeframe: " and the text.
[[nodiscard]] tl::expected<std::int64_t, std::string> timeframe_to_millis(std::string_view interval);

// The UTC clock in whole milliseconds since the epoch.
[[nodiscard]] std::int64_t now_millis();

// Stores the current time into the cell (the clock is read before the lock).
[[nodiscard]] async::Task<void> record_now_millis(TimeCell cell);

// The current time plus the cell's value (the clock is read after the lock).
[[nodiscard]] async::Task<std::int64_t> now_millis_with_offset(TimeCell cell);

}  // namespace quintavo::time_utils
