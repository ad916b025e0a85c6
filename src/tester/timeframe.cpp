/*
 * Translates bar lengths to and from text with two constant tables, one indexed by the enum's
 * value and one searched for an accepted text.
 */
#include "tester/timeframe.h"

#include <array>

namespace quintavo::tester {
namespace {

struct Names {
    std::string_view variant;
    std::string_view interval;
};

// Must follow the enum's order, as the lookups index it unchecked: Hour1 has value 6, so its names
// must be entry 6.
constexpr std::array<Names, 11> kNames = {{
    {"Tick", "tick"},
    {"Second1", "1s"},
    {"Minute1", "1m"},
    {"Minute5", "5m"},
    {"Minute15", "15m"},
    {"Minute30", "30m"},
    {"Hour1", "1h"},
    {"Hour4", "4h"},
    {"Day1", "1d"},
    {"Week1", "1w"},
    {"Month1", "1M"},
}};

struct Accepted {
    std::string_view lower;
    std::string_view upper;
    Timeframe timeframe;
};

// "1M" means Minute1 here but is Month1's text in kNames, so interval_text output can't always be
// fed back.
constexpr std::array<Accepted, 7> kAccepted = {{
    {"1m", "1M", Timeframe::Minute1},
    {"5m", "5M", Timeframe::Minute5},
    {"15m", "15M", Timeframe::Minute15},
    {"30m", "30M", Timeframe::Minute30},
    {"1h", "1H", Timeframe::Hour1},
    {"4h", "4H", Timeframe::Hour4},
    {"1d", "1D", Timeframe::Day1},
}};

}  // namespace

std::string_view variant_name(Timeframe timeframe) { return kNames[static_cast<std::size_t>(timeframe)].variant; }

std::string_view interval_text(Timeframe timeframe) { return kNames[static_cast<std::size_t>(timeframe)].interval; }

std::optional<Timeframe> backtest_timeframe(std::string_view text) {
    for (const auto& a : kAccepted)
        if (text == a.lower || text == a.upper) return a.timeframe;
    return std::nullopt;
}

}  // namespace quintavo::tester
