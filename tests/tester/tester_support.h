#pragma once
// Cache files of the back-tester's tests: written as raw text where the
// storage expects them, in a temporary home of the test's own.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "storage/candle.h"
#include "storage/storage_paths.h"
#include "support/temp_home.h"

namespace quintavo {

inline void PrintTo(const Candle& c, std::ostream* out) {
    *out << fmt::format("{{{}, {}, {}, {}, {}, {}}}", c.timestamp, c.open, c.high, c.low, c.close, c.volume);
}

}  // namespace quintavo

namespace quintavo::testing {

inline constexpr std::string_view kProvider = "binance";

// Where the storage keeps `symbol`'s file for the interval text `interval`.
inline std::filesystem::path cache_file(std::string_view symbol, std::string_view interval) {
    return *storage::candle_cache_path(kProvider, symbol, interval);
}

inline std::filesystem::path put_cache_file(std::string_view symbol, std::string_view interval, std::string_view text) {
    auto path = cache_file(symbol, interval);
    write_file(path, text);
    return path;
}

// Bars a minute apart from `first`, prices rising by one, as file lines.
inline std::vector<Candle> minute_bars(std::size_t count, std::int64_t first) {
    std::vector<Candle> out;
    for (std::size_t i = 0; i < count; ++i) {
        const double p = 100 + static_cast<double>(i);
        out.push_back({first + static_cast<std::int64_t>(i) * 60'000, p, p + 0.5, p - 0.5, p + 0.25, 10});
    }
    return out;
}

inline std::string as_lines(const std::vector<Candle>& candles) {
    std::string out;
    for (const Candle& c : candles)
        out += fmt::format("{},{},{},{},{},{}\n", c.timestamp, c.open, c.high, c.low, c.close, c.volume);
    return out;
}

}  // namespace quintavo::testing
