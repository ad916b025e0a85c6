#pragma once
// The shared candle record: one bar of a chart, opened at `timestamp` (Unix
// milliseconds).

#include <cstdint>

namespace quintavo {

struct Candle {
    std::int64_t timestamp = 0;
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;

    friend bool operator==(const Candle&, const Candle&) = default;
};

}  // namespace quintavo
