#include "core/time_utils.h"

#include <gtest/gtest.h>

namespace quintavo::time_utils {
namespace {

TEST(TimeframeToMillis, KnowsEveryIntervalText) {
    const struct {
        const char* text;
        std::int64_t millis;
    } cases[] = {
        {"1s", 1'000},          {"1m", 60'000},          {"3m", 180'000},         {"5m", 300'000},
        {"15m", 900'000},       {"30m", 1'800'000},      {"1h", 3'600'000},       {"2h", 7'200'000},
        {"4h", 14'400'000},     {"6h", 21'600'000},      {"8h", 28'800'000},      {"12h", 43'200'000},
        {"1d", 86'400'000},     {"3d", 259'200'000},     {"1w", 604'800'000},     {"1M", 2'592'000'000},
    };
    for (const auto& c : cases) {
        auto millis = timeframe_to_millis(c.text);
        ASSERT_TRUE(millis.has_value()) << c.text;
        EXPECT_EQ(*millis, c.millis) << c.text;
    }
}

TEST(TimeframeToMillis, RefusesAnyOtherTextNamingIt) {
    for (const char* text : {"H1", "M1", "1H", "1D", "1W", "1S", "", " 1m", "1m ", "60m", "1mo", "1", "m", "1m\n"}) {
        auto millis = timeframe_to_millis(text);
        ASSERT_FALSE(millis.has_value()) << '"' << text << '"';
        EXPECT_EQ(millis.error(), std::string("Unknown timeframe: ") + text);
    }
}

}  // namespace
}  // namespace quintavo::time_utils
