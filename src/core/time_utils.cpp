#include "core/time_utils.h"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace quintavo::time_utils {
namespace {

constexpr std::int64_t kSecond = 1'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

constexpr std::array<std::pair<std::string_view, std::int64_t>, 16> kIntervals{{
    {"1s", kSecond},
    {"1m", kMinute},
    {"3m", 3 * kMinute},
    {"5m", 5 * kMinute},
    {"15m", 15 * kMinute},
    {"30m", 30 * kMinute},
    {"1h", kHour},
    {"2h", 2 * kHour},
    {"4h", 4 * kHour},
    {"6h", 6 * kHour},
    {"8h", 8 * kHour},
    {"12h", 12 * kHour},
    {"1d", kDay},
    {"3d", 3 * kDay},
    {"1w", 7 * kDay},
    {"1M", 30 * kDay},
}};

}  // namespace

tl::expected<std::int64_t, std::string> timeframe_to_millis(std::string_view interval) {
    for (const auto& [text, millis] : kIntervals)
        if (text == interval) return millis;
    return tl::make_unexpected(fmt::format("Unknown timeframe: {}", interval));
}

std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quintavo::time_utils
