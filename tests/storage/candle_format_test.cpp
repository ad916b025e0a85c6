#include "storage/candle_format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>


namespace quintavo::storage {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct LineCase {
    const char* line;
    std::optional<Candle> expected;
};

TEST(CandleLineTest, ReadRules) {
    const Candle plain{1000, 1, 2, 3, 4, 5};
    const LineCase cases[] = {
        {"1000,1,2,3,4,5", plain},
        {"  1000,1,2,3,4,5  ", plain},
        {"\t1000,1,2,3,4,5\r", plain},
        {"\xC2\xA0" "1000,1,2,3,4,5\xE3\x80\x80", plain},  // Unicode white space is trimmed too
        {"1000,1,2,3,4,5,6", plain},                         // a seventh field is ignored
        {"1000,1,2,3,4,5,junk,more", plain},
        {"+1000,+1,2.0,3e0,0.4e1,5.", plain},
        {"-7,.5,-2,1E2,1e-2,0", Candle{-7, 0.5, -2, 100, 0.01, 0}},
        {"9223372036854775807,1,2,3,4,5", Candle{std::numeric_limits<std::int64_t>::max(), 1, 2, 3, 4, 5}},
        {"-9223372036854775808,1,2,3,4,5", Candle{std::numeric_limits<std::int64_t>::min(), 1, 2, 3, 4, 5}},
        {"1,inf,-Infinity,INF,+inf,1e400", Candle{1, kInf, -kInf, kInf, kInf, kInf}},
        {"1,1e-400,-0,0,0,0", Candle{1, 0, -0.0, 0, 0, 0}},
        // Skipped lines.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"timestamp,open,high,low,close,volume", std::nullopt},
        {"1000,1,2,3,4", std::nullopt},
        {"1000.0,1,2,3,4,5", std::nullopt},
        {"1e3,1,2,3,4,5", std::nullopt},
        {"1000, 1,2,3,4,5", std::nullopt},
        {"1000 ,1,2,3,4,5", std::nullopt},
        {"1000,1,2,3,4,5 ,6", std::nullopt},
        {"+-1000,1,2,3,4,5", std::nullopt},
        {"--1000,1,2,3,4,5", std::nullopt},
        {"+,1,2,3,4,5", std::nullopt},
        {"9223372036854775808,1,2,3,4,5", std::nullopt},
        {"0x10,1,2,3,4,5", std::nullopt},
        {"1000,,2,3,4,5", std::nullopt},
        {"1000,1e,2,3,4,5", std::nullopt},
        {"1000,.,2,3,4,5", std::nullopt},
        {"1000,+-1,2,3,4,5", std::nullopt},
        {"1000,0x10,2,3,4,5", std::nullopt},
        {"1000,nan(1),2,3,4,5", std::nullopt},
        {"1000,infin,2,3,4,5", std::nullopt},
        {"1000;1;2;3;4;5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_candle_line(c.line), c.expected);
    }
}

TEST(CandleLineTest, NotANumberInAnyCase) {
    for (const char* line : {"1,NaN,nan,NAN,-nan,+NaN"}) {
        const auto candle = parse_candle_line(line);
        ASSERT_TRUE(candle);
        for (double v : {candle->open, candle->high, candle->low, candle->close, candle->volume})
            EXPECT_TRUE(std::isnan(v));
    }
}

TEST(CandleFileTest, LinesInFileOrderWithDuplicatesAndCrLf) {
    const std::string text = "3000,1,1,1,1,1\r\n\r\nheader\n1000,2,2,2,2,2\r\n  \n3000,3,3,3,3,3\n1000,4,4,4,4,4";
    const std::vector<Candle> expected = {
        {3000, 1, 1, 1, 1, 1}, {1000, 2, 2, 2, 2, 2}, {3000, 3, 3, 3, 3, 3}, {1000, 4, 4, 4, 4, 4}};
    EXPECT_EQ(parse_candles(text), expected);
    EXPECT_TRUE(parse_candles("").empty());
    EXPECT_TRUE(parse_candles("\n\n").empty());
}

TEST(CandleFileTest, WrittenBytes) {
    EXPECT_EQ(format_candles({{0, 1, 2, 0.5, 1.5, 10}, {60000, 1.5, 1.5, 1.5, 1.5, 0}}),
              "0,1,2,0.5,1.5,10\n60000,1.5,1.5,1.5,1.5,0");
    EXPECT_EQ(format_candles({}), "");
    EXPECT_EQ(format_candles({{-5, 50000, -0.0, std::nan(""), kInf, -kInf}}), "-5,50000,-0,NaN,inf,-inf");
}

TEST(CandleFileTest, WrittenNumbersReadBackExactly) {
    const std::vector<Candle> candles = {
        {1, 0.1, 1e-300, 1.7976931348623157e308, 4.9406564584124654e-324, 123456789.123456789},
        {2, -2.2250738585072014e-308, 1e22, 3.141592653589793, 1e-7, 0.30000000000000004},
    };
    EXPECT_EQ(parse_candles(format_candles(candles)), candles);
}

TEST(MergeCandlesTest, IncomingWinsAndResultAscends) {
    const std::vector<Candle> existing = {{1000, 1, 1, 1, 1, 1}, {2000, 2, 2, 2, 2, 2}};
    const std::vector<Candle> incoming = {{2000, 9, 9, 9, 9, 9}, {3000, 3, 3, 3, 3, 3}};
    const std::vector<Candle> expected = {{1000, 1, 1, 1, 1, 1}, {2000, 9, 9, 9, 9, 9}, {3000, 3, 3, 3, 3, 3}};
    EXPECT_EQ(merge_candles(existing, incoming), expected);
}

TEST(MergeCandlesTest, LaterInAListWinsAndOrderIsRestored) {
    const std::vector<Candle> existing = {{3000, 1, 1, 1, 1, 1}, {1000, 2, 2, 2, 2, 2}, {3000, 3, 3, 3, 3, 3}};
    const std::vector<Candle> incoming = {{2000, 4, 4, 4, 4, 4}, {2000, 5, 5, 5, 5, 5}, {-1000, 6, 6, 6, 6, 6}};
    const std::vector<Candle> expected = {
        {-1000, 6, 6, 6, 6, 6}, {1000, 2, 2, 2, 2, 2}, {2000, 5, 5, 5, 5, 5}, {3000, 3, 3, 3, 3, 3}};
    EXPECT_EQ(merge_candles(existing, incoming), expected);
    // Sorted lists with repeated timestamps take the linear path: same rule.
    const std::vector<Candle> sorted_existing = {{1000, 1, 1, 1, 1, 1}, {2000, 2, 2, 2, 2, 2}, {2000, 3, 3, 3, 3, 3}};
    const std::vector<Candle> sorted_incoming = {{1000, 4, 4, 4, 4, 4}, {1000, 5, 5, 5, 5, 5}, {3000, 6, 6, 6, 6, 6}};
    const std::vector<Candle> sorted_expected = {{1000, 5, 5, 5, 5, 5}, {2000, 3, 3, 3, 3, 3}, {3000, 6, 6, 6, 6, 6}};
    EXPECT_EQ(merge_candles(sorted_existing, sorted_incoming), sorted_expected);
    EXPECT_EQ(merge_candles({}, {}), std::vector<Candle>{});
    EXPECT_EQ(merge_candles(existing, {}).size(), 2u);
}

}  // namespace
}  // namespace quintavo::storage
