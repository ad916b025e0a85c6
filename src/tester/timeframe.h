#pragma once
// The back-tester's bar lengths: their names in frame-cache keys, the
// interval texts the candle cache paths are built from, and the texts the
// back-test commands accept.

#include <optional>
#include <string_view>

namespace quintavo::tester {

enum class Timeframe {
    Tick,
    Second1,
    Minute1,
    Minute5,
    Minute15,
    Minute30,
    Hour1,
    Hour4,
    Day1,
    Week1,
    Month1,
};

// "Tick", "Second1", "Minute1", ... "Month1".
[[nodiscard]] std::string_view variant_name(Timeframe timeframe);

// "tick", "1s", "1m", "5m", "15m", "30m", "1h", "4h", "1d", "1w", "1M".
[[nodiscard]] std::string_view interval_text(Timeframe timeframe);

// The fourteen texts the back-test commands take: 1, 5, 15 or 30 minutes,
// 1 or 4 hours and 1 day, the unit letter in either case ("1M" is one
// minute here). Anything else, blanks included, is none.
[[nodiscard]] std::optional<Timeframe> backtest_timeframe(std::string_view text);

}  // namespace quintavo::tester
