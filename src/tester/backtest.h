#pragma once
// The back-tester's history reads as its commands run them: each call owns
// its loader or its storage read, keeps nothing afterwards and prints its
// progress lines. Neither call changes a file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/async/task.h"
#include "storage/candle.h"

namespace quintavo::tester {

// What run_backtest answers: this program has no back-test engine, and
// figures that no run produced would read as a result.
inline constexpr std::string_view kBacktestUnavailable = "Back-testing is not available in this build";

// The frame budget of one history read, in MiB.
inline constexpr std::size_t kBacktestMemoryMb = 2048;

// The bars of `provider`'s cache file for `symbol` with timestamps from 0 to
// `end_date`, in file order, cut to the last `limit` of them. The file is
// read on the blocking pool through a DataLoader of this call alone.
// Fails with "Unsupported timeframe: <text>" or the loader's error text.
[[nodiscard]] async::Task<tl::expected<std::vector<Candle>, std::string>> load_historical_up_to(
    std::string provider, std::string symbol, std::string timeframe, std::int64_t end_date,
    std::optional<std::uint64_t> limit);

// The bars of the cache file with start_date <= timestamp <= end_date, in
// file order; a missing or unreadable file gives none. Fails only with
// "Unsupported timeframe: <text>".
[[nodiscard]] async::Task<tl::expected<std::vector<Candle>, std::string>> load_simulation_range(
    std::string provider, std::string symbol, std::string timeframe, std::int64_t start_date, std::int64_t end_date);

// "2024-01-15 10:07:00 UTC", with ".250" before " UTC" when the milliseconds
// are not zero; a time outside the calendar's years (-32767 to 32767) is
// written as the epoch. Years before 0 or after 9999 carry their sign.
[[nodiscard]] std::string utc_date_text(std::int64_t millis);

}  // namespace quintavo::tester
