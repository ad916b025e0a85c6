// The candle records' JSON forms and the candle cache.

#include <gtest/gtest.h>

#include <limits>

#include "dsl/runtime/candles.h"
#include "support/log_capture.h"

namespace quintavo::runtime {
namespace {

// Builds a whole candle around one close: bar(2, 20) is time 2, open 19, high 21, low 18, close
// 20, volume 10.
Candle bar(std::int64_t t, double close) { return Candle{t, close - 1, close + 1, close - 2, close, 10}; }

// Every test uses keys of its own: the cache is one per process.
class CandleCacheTest : public ::testing::Test {
protected:
    GlobalCandleCache cache;
};

// Both lists have two bars ending at time 2, so the second call moves the stored last close from
// 20 to 21 and drops its own bar(1, 99).
TEST_F(CandleCacheTest, SameLengthAndLastTimeOverwritesOnlyTheLastBar) {
    cache.update_cached_candles("EURUSD", "M1", {bar(1, 10), bar(2, 20)});
    cache.update_cached_candles("EURUSD", "M1", {bar(1, 99), bar(2, 21)});
    auto list = cache.find("EURUSD_M1");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<Candle>{bar(1, 10), bar(2, 21)}));  // the first bar is not compared
}

// Each step breaks the match in another way: two bars become three, then three bars end at time 4
// instead of 3, then the list is empty.
TEST_F(CandleCacheTest, AnyOtherListReplacesTheEntry) {
    cache.update_cached_candles("EURUSD", "M1", {bar(1, 10), bar(2, 20)});
    cache.update_cached_candles("EURUSD", "M1", {bar(1, 10), bar(2, 20), bar(3, 30)});
    EXPECT_EQ(cache.find("EURUSD_M1")->size(), 3u);
    cache.update_cached_candles("EURUSD", "M1", {bar(1, 10), bar(2, 20), bar(4, 40)});
    EXPECT_EQ(cache.find("EURUSD_M1")->back(), bar(4, 40));
    cache.update_cached_candles("EURUSD", "M1", {});
    // An empty list is kept as an entry: find gives a non-null pointer to it, unlike the null
    // result for an unknown key.
    ASSERT_TRUE(cache.find("EURUSD_M1"));
    EXPECT_TRUE(cache.find("EURUSD_M1")->empty());
}

TEST_F(CandleCacheTest, ReaderKeepsItsListWhileTheCacheMoves) {
    cache.update_global_cache("BTCUSDT", "M1", {bar(1, 10), bar(2, 20)});
    auto held = cache.find("BTCUSDT_M1");
    // Both updates match the last bar at time 2 and replace it. Done inside the list `held` points
    // to, that would turn its last close into 25, then 26.
    cache.update_cached_current_candle("BTCUSDT", "M1", bar(2, 25));
    cache.update_cached_candles("BTCUSDT", "M1", {bar(1, 10), bar(2, 26)});
    EXPECT_EQ(held->back(), bar(2, 20));
    EXPECT_EQ(cache.find("BTCUSDT_M1")->back(), bar(2, 26));
}

TEST_F(CandleCacheTest, CurrentCandleOnlyReplacesTheFormingBar) {
    cache.update_cached_current_candle("NEW", "M1", bar(1, 1));
    EXPECT_FALSE(cache.find("NEW_M1"));  // no entry is created

    cache.update_global_cache("ETH", "M5", {bar(1, 10), bar(2, 20)});
    cache.update_cached_current_candle("ETH", "M5", bar(3, 30));  // a new bar is not appended
    EXPECT_EQ(cache.find("ETH_M5")->size(), 2u);
    cache.update_cached_current_candle("ETH", "M5", bar(2, 22));
    EXPECT_EQ(*cache.find("ETH_M5"), (std::vector<Candle>{bar(1, 10), bar(2, 22)}));

    // With no last bar whose time could match, the update must leave the list empty.
    cache.update_global_cache("EMPTY", "M5", {});
    cache.update_cached_current_candle("EMPTY", "M5", bar(1, 1));
    EXPECT_TRUE(cache.find("EMPTY_M5")->empty());
}

TEST_F(CandleCacheTest, InstallingAListPrintsOneLine) {
    // Capture has to start before the update. The whole vector is compared, so a second line would
    // fail too.
    quintavo::testing::LogCapture log;
    cache.update_global_cache("LOGGED", "M1", {bar(1, 1)});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"🔄 RustExecutor: Updated global cache for LOGGED_M1"});
}

TEST_F(CandleCacheTest, KeysAreExact) {
    cache.update_global_cache("EURUSD", "M1", {bar(1, 1)});
    EXPECT_TRUE(cache.find("EURUSD_M1"));
    // The cache translates neither letter case nor timeframe spelling; a caller has to do that
    // before the lookup.
    EXPECT_FALSE(cache.find("eurusd_M1"));
    EXPECT_FALSE(cache.find("EURUSD_1m"));
    EXPECT_EQ(candle_cache_key("EURUSD", "M1"), "EURUSD_M1");
}

TEST(CandleJson, WritesShortestNumbersAndNullForNonFinite) {
    EXPECT_EQ(serialize_candle({}), "[]");
    // The whole number 5 is written as 5.0, and NaN, which JSON cannot express, as null.
    Candle c{1700000000000, 5, 5.5, 4.25, std::numeric_limits<double>::quiet_NaN(), 0.1};
    EXPECT_EQ(serialize_candle({c}),
              R"([{"timestamp":1700000000000,"open":5.0,"high":5.5,"low":4.25,"close":null,"volume":0.1}])");
}

TEST(CandleJson, ReadsObjectsAndRowsWithTheReadersTexts) {
    struct Case {
        const char* text;
        std::string error;  // empty: accepted
    };
    // Negative times, integer prices and unknown keys are accepted; a fractional time, a missing
    // field and a short row are not. The repeated key has to survive parse_json for the reader to
    // report it.
    const std::vector<Case> cases = {
        {R"([{"timestamp":-5,"open":1,"high":2,"low":0.5,"close":1.5,"volume":3,"extra":true}])", ""},
        {R"([[1,1,2,0.5,1.5,3]])", ""},
        {R"([{"timestamp":1.5,"open":1,"high":2,"low":0.5,"close":1.5,"volume":3}])",
         "invalid type: floating point `1.5`, expected i64"},
        {R"([{"timestamp":1,"open":1,"high":2,"low":0.5,"close":1.5}])", "missing field `volume`"},
        {R"([[1,1,2,0.5,1.5]])", "invalid length 5, expected struct Candle with 6 elements"},
        {R"([{"timestamp":1,"timestamp":2,"open":1,"high":2,"low":0.5,"close":1.5,"volume":3}])",
         "duplicate field `timestamp`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = deserialize_candle_vec(*parse_json(c.text));
        if (c.error.empty()) ASSERT_TRUE(read) << read.error();
        else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
    EXPECT_EQ(deserialize_candle_vec(*parse_json(R"([[-5,1,2,0.5,1.5,3]])"))->front().timestamp, -5);
}

TEST(CandleJson, OhlcvRefusesNegativeTimesAndReadsNullAsNone) {
    // The result has two layers: the outer one tells whether reading succeeded, the inner one
    // whether there was a candle. Null succeeds with an empty inner value.
    auto none = deserialize_ohlcv(Json(nullptr));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto negative = deserialize_ohlcv(*parse_json(R"({"timestamp":-5,"open":1,"high":2,"low":0,"close":1,"volume":1})"));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error(), "invalid value: integer `-5`, expected u64");
    auto row = deserialize_ohlcv(*parse_json("[1,2,3]"));
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error(), "invalid length 3, expected struct OHLCV with 6 elements");
    // This time is 2^64 - 1, the largest u64, which a signed 64-bit field could not hold.
    auto ok = deserialize_ohlcv(*parse_json("[18446744073709551615,1,2,0,1,1]"));
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->timestamp, 18446744073709551615ull);
}

}  // namespace
}  // namespace quintavo::runtime
