// Day-file decoding, record parsing and aggregation of the Dukascopy
// downloader, against files made by the xz tool and bars computed here by
// bucketing.
#include <cmath>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "data/dukascopy.h"
#include "dukascopy_fixture.h"
#include "support/temp_home.h"

namespace quintavo::testing {
namespace {

using data::MinuteCandle;


// The decoder must return the very bytes that were compressed, and must report an error, not a
// partial result, for a stream that is cut, altered or too large. A full day of 1,440 records is
// 34,560 bytes, far below the cap of 1 MiB used here.
TEST(DukascopyDecode, ReadsWhatTheXzToolWroteAndRefusesBrokenStreams) {
    TempHome home;
    std::string raw;
    for (int i = 0; i < 1440; ++i) raw += encode_records({{i * 60, 100000 + i, 100001 + i, 99990, 100020, 1.5f}});
    const auto file = xz_lzma(raw, home.tmp());
    ASSERT_FALSE(file.empty());

    auto decoded = data::decode_lzma_alone(file, 1u << 20);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, raw);

    std::string flipped = file;
    // The XOR changes four bits of one byte in the middle, leaving the header and the length of
    // the file as they were.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string bad_properties = file;
    // The first byte of an LZMA-alone file packs three settings as (pb * 5 + lp) * 9 + lc, at most
    // (4 * 5 + 4) * 9 + 8 = 224, so 225 is the lowest value that no valid file can have.
    bad_properties[0] = static_cast<char>(225);
    // The 13 bytes of "header only" are the complete LZMA-alone header, so that case fails for
    // want of data and not for a bad header.
    const std::map<std::string, std::string> broken = {
        {"truncated", file.substr(0, file.size() / 2)},
        {"header only", file.substr(0, 13)},
        {"corrupt", flipped},
        {"properties byte 225", bad_properties},
        {"not lzma", "PK\x03\x04 definitely not a day file"},
    };
    for (const auto& [name, bytes] : broken) EXPECT_FALSE(data::decode_lzma_alone(bytes, 1u << 20)) << name;

    // A small file that inflates past the cap is refused, not held in memory.
    const auto bomb = xz_lzma(std::string(200'000, '\0'), home.tmp());
    EXPECT_LT(bomb.size(), 1000u);
    auto capped = data::decode_lzma_alone(bomb, 100'000);
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error(), "decoded data exceeds 100000 bytes");
    // The same file passes when the cap equals its decoded size: the cap is inclusive.
    EXPECT_TRUE(data::decode_lzma_alone(bomb, 200'000).has_value());
}

TEST(DukascopyRecords, DecodesBigEndianFieldsAndRefusesACutRecord) {
    // The second record tries the edges: 86,340 seconds is 23:59, the last minute of a day, and
    // its prices include a negative value and both ends of the signed 32-bit range. Reading a
    // field as unsigned or in the wrong byte order would show here.
    const std::string two = encode_records({{0, 108'765, 108'770, 108'760, 108'780, 0.1f},
                                            {86'340, -5, 123'456'789, -2'147'483'647 - 1, 2'147'483'647, 2.5f}});
    auto candles = data::parse_minute_records(two, kJan15, 1e5);
    ASSERT_TRUE(candles.has_value());
    ASSERT_EQ(candles->size(), 2u);
    const auto& a = (*candles)[0];
    EXPECT_EQ(a.timestamp, kJan15);
    EXPECT_DOUBLE_EQ(a.open, 1.08765);
    EXPECT_DOUBLE_EQ(a.close, 1.0877);
    EXPECT_DOUBLE_EQ(a.low, 1.0876);
    EXPECT_DOUBLE_EQ(a.high, 1.0878);
    EXPECT_EQ(a.volume, 0.10000000149011612);  // the float nearest 0.1, widened exactly
    const auto& b = (*candles)[1];
    // The seconds are turned into milliseconds and added to the day's start: 86,340 becomes
    // 86,340,000.
    EXPECT_EQ(b.timestamp, kJan15 + 86'340'000);
    EXPECT_DOUBLE_EQ(b.open, -0.00005);
    EXPECT_DOUBLE_EQ(b.close, 1234.56789);
    EXPECT_DOUBLE_EQ(b.low, -21474.83648);
    EXPECT_DOUBLE_EQ(b.high, 21474.83647);

    struct Case {
        std::size_t extra;
        std::optional<std::size_t> candles;
    };
    // One to three trailing bytes are ignored and the two records kept. From four bytes on, the
    // size of one field, the data counts as a cut record and everything is refused, the whole
    // records included.
    for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{4, std::nullopt}, Case{10, std::nullopt},
                         Case{23, std::nullopt}}) {
        auto parsed = data::parse_minute_records(two + std::string(c.extra, '\x01'), kJan15, 1e5);
        ASSERT_EQ(parsed.has_value(), c.candles.has_value()) << c.extra << " trailing bytes";
        if (parsed) {
            EXPECT_EQ(parsed->size(), *c.candles) << c.extra << " trailing bytes";
        }
    }
    // No bytes at all is a valid day with no candles, unlike a cut record.
    EXPECT_EQ(data::parse_minute_records("", kJan15, 1e5)->size(), 0u);
}

TEST(DukascopyInterval, KnowsTheSevenIntervalsExactly) {
    EXPECT_EQ(data::dukascopy_interval_millis("1m"), 60'000);
    EXPECT_EQ(data::dukascopy_interval_millis("5m"), 300'000);
    EXPECT_EQ(data::dukascopy_interval_millis("15m"), 900'000);
    EXPECT_EQ(data::dukascopy_interval_millis("30m"), 1'800'000);
    EXPECT_EQ(data::dukascopy_interval_millis("1h"), 3'600'000);
    EXPECT_EQ(data::dukascopy_interval_millis("4h"), 14'400'000);
    EXPECT_EQ(data::dukascopy_interval_millis("1d"), 86'400'000);
    // The match is on the exact text: "60m" is refused although it lasts as long as "1h", and
    // neither letter case nor a leading space is forgiven.
    for (const char* text : {"1H", "60m", "1w", "", "1M", " 1m"}) EXPECT_FALSE(data::dukascopy_interval_millis(text)) << text;
}

// The divisors of the feed's instrument list (its 2026-11-15 copy), the
// figures that copy changed or added among them; what it does not list is
// refused, never guessed.
TEST(DukascopyInstruments, DivideByTheListsPriceScaleAndRefuseWhatItLacks) {
    struct Case {
        const char* symbol;
        std::optional<double> divisor;
    };
    const Case cases[] = {
        {"EURUSD", 1e5},       {"USDRON", 1e5},      {"USDCZK", 1e4},       {"USDTHB", 1e4},
        {"USDJPY", 1e3},       {"EURHUF", 1e3},      {"XAUUSD", 1e3},       {"USA500IDXUSD", 1e3},
        {"USA30IDXUSD", 1e3},  {"DEUIDXEUR", 1e3},   {"LIGHTCMDUSD", 1e3},  {"GASCMDUSD", 1e4},
        {"BTCUSD", 10},        {"XLMUSD", 1e4},      {"YFIUSD", 10},        {"LTCUSD", 10},
        {"BRENTCMDUSD", 1e3},
        {"XMRUSD", std::nullopt},  // no longer listed
        {"EURRUB", std::nullopt},    {"INDIDXUSD", std::nullopt},
        {"eurusd", std::nullopt},  // the feed's names are upper case
        {"EURUSDX", std::nullopt}, {"", std::nullopt},
    };
    // Comparing optionals checks both outcomes in one line: an unlisted name must give no value at
    // all. "EURUSDX" shows that a listed name at the start is not enough.
    for (const Case& c : cases) EXPECT_EQ(data::dukascopy_price_divisor(c.symbol), c.divisor) << c.symbol;
}

// Three days of minutes with gaps, shuffled, with prices from a seeded walk.
std::vector<MinuteCandle> three_days() {
    // The fixed seed makes the generator give the same numbers on each run, so a failure can be
    // repeated.
    std::mt19937 gen(7);
    std::vector<MinuteCandle> out;
    double price = 1.1;
    for (int m = 0; m < 3 * 1440; ++m) {
        if (gen() % 7 == 0) continue;  // minutes without trades
        MinuteCandle c;
        c.timestamp = kJan15 + std::int64_t{m} * 60'000;
        c.open = price;
        // The cast comes before the subtraction because the generator's result is unsigned: 50 -
        // 100 would wrap to a huge number instead of giving -50.
        price += (static_cast<int>(gen() % 201) - 100) * 1e-5;
        c.close = price;
        // High and low are set outward from the open and close, so each candle is consistent in
        // itself.
        c.high = std::max(c.open, c.close) + (gen() % 10) * 1e-5;
        c.low = std::min(c.open, c.close) - (gen() % 10) * 1e-5;
        // Going through float keeps to volumes that a record's 32-bit field could hold.
        c.volume = static_cast<double>(static_cast<float>(gen() % 1000) / 10.0f);
        out.push_back(c);
    }
    // The shuffle means that the aggregation has to put the minutes in time order itself.
    std::shuffle(out.begin(), out.end(), gen);
    return out;
}

// Bars by bucketing each minute on its own: first open, last close, extremes, sum.
std::vector<MinuteCandle> by_buckets(const std::vector<MinuteCandle>& minutes, std::int64_t start, std::int64_t end,
                                     std::int64_t bar_ms) {
    // The map keeps the bars in time order, and a bucket that got no minute never exists, so gaps
    // yield no bars here either.
    std::map<std::int64_t, std::vector<MinuteCandle>> buckets;
    for (const auto& c : minutes) {
        // The range is checked before the division: a minute just before the start would give a
        // negative difference, which rounds towards zero and would land in bucket 0. With a start
        // of 10:07 and 15-minute bars, 10:23 is 960,000 / 900,000 = 1, the bar of 10:22.
        if (c.timestamp >= start && c.timestamp < end) buckets[(c.timestamp - start) / bar_ms].push_back(c);
    }
    std::vector<MinuteCandle> bars;
    for (auto& [index, cs] : buckets) {
        std::sort(cs.begin(), cs.end(), [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
        // High and low start far beyond the test's prices, so the first minute replaces both.
        MinuteCandle bar{start + index * bar_ms, cs.front().open, -1e9, 1e9, cs.back().close, 0};
        for (const auto& c : cs) {
            bar.high = std::max(bar.high, c.high);
            bar.low = std::min(bar.low, c.low);
            bar.volume += c.volume;
        }
        bars.push_back(bar);
    }
    return bars;
}

TEST(DukascopyAggregate, MatchesBucketedBarsForEachInterval) {
    const auto minutes = three_days();
    struct Case {
        const char* interval;
        std::int64_t start, end;
    };
    // Three of the starts are off the clock's grid for their interval, so bars aligned to the hour
    // or to midnight would fail. The last bar may be partial: days from 03:00 end with one of 21
    // hours.
    const Case cases[] = {
        {"5m", kJan15, kJan15 + 3 * 86'400'000},
        {"1h", kJan15 + 10 * 3'600'000 + 7 * 60'000, kJan15 + 2 * 86'400'000},  // bars start at 10:07
        {"1d", kJan15 + 3 * 3'600'000, kJan15 + 3 * 86'400'000},                // days from 03:00
        {"15m", kJan15 + 10 * 3'600'000 + 7 * 60'000, kJan15 + 12 * 3'600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        const auto bar_ms = *data::dukascopy_interval_millis(c.interval);
        const auto expected = by_buckets(minutes, c.start, c.end, bar_ms);
        // The limit is far above the 864 five-minute bars that three days can hold, so it cuts
        // nothing off.
        const auto bars = data::aggregate_candles(minutes, c.start, c.end, bar_ms, 100'000);
        ASSERT_EQ(bars.size(), expected.size());
        ASSERT_FALSE(bars.empty());
        for (std::size_t i = 0; i < bars.size(); ++i) {
            EXPECT_EQ(bars[i].timestamp, expected[i].timestamp) << i;
            EXPECT_EQ(bars[i].open, expected[i].open) << i;
            EXPECT_EQ(bars[i].high, expected[i].high) << i;
            EXPECT_EQ(bars[i].low, expected[i].low) << i;
            EXPECT_EQ(bars[i].close, expected[i].close) << i;
            // Prices are picked from the minutes and must match exactly; only the summed volume
            // gets a tolerance.
            EXPECT_NEAR(bars[i].volume, expected[i].volume, 1e-9) << i;
        }
        if (std::string_view(c.interval) == "1h") {
            EXPECT_EQ(bars.front().timestamp % 3'600'000, 7 * 60'000);
        }

        // A small limit keeps the oldest bars of the range.
        const auto first3 = data::aggregate_candles(minutes, c.start, c.end, bar_ms, 3);
        ASSERT_EQ(first3.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(first3[i].timestamp, expected[i].timestamp);
        // The close of the third bar shows that reaching the limit does not cut that bar short:
        // its remaining minutes must still be counted.
        EXPECT_EQ(first3[2].close, expected[2].close);
    }
}

// A plain std::max(bar, next) would keep a NaN that came first, since comparisons with NaN are
// false. Here the first high is NaN, and the bar must still reach 1.3. The open of 1.0 rather than
// 1.1 requires that sorting leaves records of the same minute in file order.
TEST(DukascopyAggregate, NanOnOneSideYieldsTheOtherAndEqualTimesKeepTheirOrder) {
    const double nan = std::nan("");
    const std::vector<MinuteCandle> minutes = {
        {kJan15, 1.0, nan, 0.9, 1.0, 1},
        {kJan15, 1.1, 1.2, nan, 1.15, 2},  // same minute, later in the file
        {kJan15 + 60'000, 1.2, 1.3, 1.1, 1.25, 3},
    };
    const auto bars = data::aggregate_candles(minutes, kJan15, kJan15 + 300'000, 300'000, 10);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].open, 1.0);
    EXPECT_EQ(bars[0].high, 1.3);
    EXPECT_EQ(bars[0].low, 0.9);
    EXPECT_EQ(bars[0].close, 1.25);
    EXPECT_EQ(bars[0].volume, 6);
    EXPECT_TRUE(data::aggregate_candles({}, 0, 10, 60'000, 5).empty());
}

// Whole values such as 2 must appear as 2.0, and a NaN, which JSON cannot express, as null in its
// place, so the columns do not shift.
TEST(DukascopyJson, WritesEveryNumberAsADoubleAndNanAsNull) {
    const std::vector<MinuteCandle> bars = {{kJan15, 1.08765, 1.1, 1.0, 1.05, 0.10000000149011612},
                                            {kJan15 + 60'000, std::nan(""), 2, 1, 1.5, 0}};
    EXPECT_EQ(data::bars_json(bars).dump(),
              "[[1705276800000.0,1.08765,1.1,1.0,1.05,0.10000000149011612],[1705276860000.0,null,2.0,1.0,1.5,0.0]]");
    // No bars must give an empty array, not null.
    EXPECT_EQ(data::bars_json({}).dump(), "[]");
}

}  // namespace
}  // namespace quintavo::testing
