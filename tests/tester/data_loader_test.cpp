// The history loader over real cache files in a temporary home: the line
// reading's rules, the memory-mapped CSV reader's rules, inclusive ranges,
// the error texts, the confined path and the frame cache's budget.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include <sys/stat.h>

#include "core/paths.h"
#include "core/utf8.h"
#include "tester/data_loader.h"
#include "tester_support.h"

namespace quintavo::testing {
namespace {

namespace fs = std::filesystem;
using tester::DataLoader;
using tester::Timeframe;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class DataLoaderTest : public ::testing::Test {
protected:
    tl::expected<std::vector<Candle>, std::string> load(std::string symbol, bool mmap, std::int64_t start = kMin,
                                                        std::int64_t end = kMax) {
        DataLoader loader(2048, std::string(kProvider));
        auto out = loader.load_history_csv(std::move(symbol), Timeframe::Minute1, start, end, mmap, false);
        if (!out) return tl::make_unexpected(tester::fmt_data_loader_error(out.error()));
        return std::move(*out);
    }

    TempHome home_;
};

std::set<fs::path> folder_entries(const fs::path& folder) {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
}

TEST_F(DataLoaderTest, LineReadingKeepsTheLinesItCanUse) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Candle> expected;
    };
    const Candle one{1, 2, 3, 4, 5, 6};
    const Candle seven{7, 8, 9, 10, 11, 12};
    const Case cases[] = {
        {"plain line", "1,2,3,4,5,6", {one}},
        {"blanks around the line", "  1,2,3,4,5,6\t\n", {one}},
        {"Unicode blanks around the line", "\u00a01,2,3,4,5,6\u3000", {one}},
        {"a blank next to a comma", "1, 2,3,4,5,6\n1,2,3,4,5 ,6", {}},
        {"carriage return and line feed", "1,2,3,4,5,6\r\n7,8,9,10,11,12\r\n", {one, seven}},
        {"no final line feed", "1,2,3,4,5,6\n7,8,9,10,11,12", {one, seven}},
        {"blank lines", "\n1,2,3,4,5,6\n\n   \n", {one}},
        {"five fields", "1,2,3,4,5\n7,8,9,10,11,12", {seven}},
        {"header of column names", "timestamp,open,high,low,close,volume\n1,2,3,4,5,6", {one}},
        {"non-numeric price", "1,abc,3,4,5,6\n7,8,9,10,11,12", {seven}},
        {"seven fields use the first six", "1,2,3,4,5,6,x", {one}},
        {"signed timestamps", "+5,1,1,1,1,1\n-5,1,1,1,1,1", {{5, 1, 1, 1, 1, 1}, {-5, 1, 1, 1, 1, 1}}},
        {"timestamp with a fraction", "1.5,1,1,1,1,1", {}},
        {"empty price field", "1,,3,4,5,6", {}},
        {"exponents and bare fractions", "1,1e2,2.5E-1,0.5,.5,7", {{1, 100, 0.25, 0.5, 0.5, 7}}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        put_cache_file("LINES", "1m", c.text);
        auto candles = load("LINES", /*mmap=*/false);
        ASSERT_TRUE(candles) << c.name << ": " << candles.error();
        EXPECT_EQ(*candles, c.expected) << c.name;
    }
}

TEST_F(DataLoaderTest, MappedReadingFollowsTheCsvReadersRules) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Candle> expected;
        std::string error;  // when the read fails
    };
    const Case cases[] = {
        {"whole numbers read as floats", "1,2,3,4,5,6\n", {{1, 2.0, 3.0, 4.0, 5.0, 6.0}}, ""},
        {"empty cells are zero", "1,,3,4,5,\n,2,3,4,5,6", {{1, 0, 3, 4, 5, 0}, {0, 2, 3, 4, 5, 6}}, ""},
        {"quoted fields", "\"1\",\"2.5\",3,4,5,\"\"", {{1, 2.5, 3, 4, 5, 0}}, ""},
        {"carriage returns and blank lines", "1,2,3,4,5,6\r\n\r\n\n7,8,9,10,11,12", {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, ""},
        {"fields after the sixth ignored", "1,2,3,4,5,6,x,y", {{1, 2, 3, 4, 5, 6}}, ""},
        {"plus signs", "+1,+2,3,4,5,6", {{1, 2, 3, 4, 5, 6}}, ""},
        {"empty file", "", {}, ""},
        {"non-numeric price", "1,2,3,4,5,6\n1,abc,3,4,5,6", {},
         "Data frame error: line 2: could not parse `abc` as f64 in field 2"},
        {"five fields", "1,2,3,4,5", {}, "Data frame error: line 1: 5 fields, expected at least 6"},
        {"header of column names", "timestamp,open,high,low,close,volume\n1,2,3,4,5,6", {},
         "Data frame error: line 1: could not parse `timestamp` as i64 in field 1"},
        {"a blank next to a comma", "1, 2,3,4,5,6", {}, "Data frame error: line 1: could not parse ` 2` as f64 in field 2"},
        {"timestamp with a fraction", "1,2,3,4,5,6\n\n2.5,1,1,1,1,1", {},
         "Data frame error: line 3: could not parse `2.5` as i64 in field 1"},
        {"unterminated quote", "1,\"2,3,4,5,6", {}, "Data frame error: line 1: unterminated quoted field in field 2"},
    };
    for (const auto& c : cases) {
        put_cache_file("CSV", "1m", c.text);
        auto candles = load("CSV", /*mmap=*/true);
        if (c.error.empty()) {
            ASSERT_TRUE(candles) << c.name << ": " << candles.error();
            EXPECT_EQ(*candles, c.expected) << c.name;
        } else {
            ASSERT_FALSE(candles) << c.name;
            EXPECT_EQ(candles.error(), c.error) << c.name;
        }
    }
}

// Files of several MiB are read in pieces at once: rows come back in file
// order with the blank lines' gaps closed, and a bad line is named by its
// line number in the whole file.
TEST_F(DataLoaderTest, MappedReadingOfALargeFileKeepsOrderAndLineNumbers) {
    const auto bars = minute_bars(150'000, 1'700'000'000'000);
    std::string text;
    std::size_t line = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        if (i % 7 == 3) {
            text += "\n";
            ++line;
        }
        text += as_lines({bars[i]});
        ++line;
    }
    ASSERT_GT(text.size(), std::size_t{4} << 20);
    put_cache_file("BIG", "1m", text);
    auto candles = load("BIG", true);
    ASSERT_TRUE(candles) << candles.error();
    EXPECT_EQ(*candles, bars);

    text += "1,2,3,4,5,6\n7,8,x,10,11,12\n";
    put_cache_file("BIG", "1m", text);
    auto failed = load("BIG", true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), fmt::format("Data frame error: line {}: could not parse `x` as f64 in field 3", line + 2));
}

TEST_F(DataLoaderTest, RangesIncludeBothEndsAndKeepFileOrder) {
    put_cache_file("RANGE", "1m", "300,1,1,1,1,1\n100,1,1,1,1,1\n200,1,1,1,1,1\n101,1,1,1,1,1\n299,1,1,1,1,1\n");
    struct Case {
        std::int64_t start, end;
        std::vector<std::int64_t> timestamps;
    };
    const Case cases[] = {
        {100, 300, {300, 100, 200, 101, 299}},
        {101, 299, {200, 101, 299}},
        {100, 100, {100}},
        {301, 400, {}},
        {-5, 99, {}},
        {300, 100, {}},  // start after end
        {kMin, kMax, {300, 100, 200, 101, 299}},
    };
    for (const bool mmap : {true, false}) {
        for (const auto& c : cases) {
            auto candles = load("RANGE", mmap, c.start, c.end);
            ASSERT_TRUE(candles) << candles.error();
            std::vector<std::int64_t> got;
            for (const auto& k : *candles) got.push_back(k.timestamp);
            EXPECT_EQ(got, c.timestamps) << c.start << ".." << c.end << (mmap ? " mapped" : " by lines");
        }
    }
}

TEST_F(DataLoaderTest, FailuresNameTheirCause) {
    const auto missing = cache_file("NOPE", "1m");
    for (const bool mmap : {true, false}) {
        auto candles = load("NOPE", mmap);
        ASSERT_FALSE(candles);
        EXPECT_EQ(candles.error(), "File not found: " + paths::path_to_string(missing));
    }

    // A pipe in the file's place is refused instead of waited on.
    const auto pipe = cache_file("PIPE", "1m");
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const bool mmap : {true, false}) {
        auto candles = load("PIPE", mmap);
        ASSERT_FALSE(candles);
        EXPECT_EQ(candles.error(), "IO error: not a regular file") << (mmap ? "mapped" : "by lines");
    }

    put_cache_file("BAD", "1m", "1,2,3,4,5,6\n7,\xff,1,1,1,1\n");
    auto mapped = load("BAD", true);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 14");
    auto by_lines = load("BAD", false);
    ASSERT_FALSE(by_lines);
    EXPECT_EQ(by_lines.error(), "IO error: stream did not contain valid UTF-8");

    // A file of several pieces is checked piece by piece: the first bad
    // sequence is the one a check of the whole text finds.
    std::string text = as_lines(minute_bars(150'000, 0));
    const std::string tail = text + "1,2\xE2\x82";
    text.replace(3'500'000, 2, "\xC3(\xFF");
    for (const auto& bytes : {tail, text}) {
        put_cache_file("BAD", "1m", bytes);
        const auto bad = utf8::first_invalid(bytes).value();
        const std::string expected =
            bad.length == 0 ? fmt::format("UTF-8 error: incomplete utf-8 byte sequence from index {}", bad.offset)
                            : fmt::format("UTF-8 error: invalid utf-8 sequence of {} bytes from index {}", bad.length, bad.offset);
        auto large = load("BAD", true);
        ASSERT_FALSE(large);
        EXPECT_EQ(large.error(), expected);
    }
}

// A symbol cannot lead the read out of the History folder, and the mapped
// reading makes no copy beside the file, so a file that sits under the
// copy's name stays as it was and nothing new appears.
TEST_F(DataLoaderTest, ReadsOnlyInsideTheCacheFolderAndWritesNothing) {
    const auto history = storage::candle_cache_folder(kProvider).value();
    write_file(home_.documents() / "outside_M1.csv", "1,2,3,4,5,6");
    for (const bool mmap : {true, false}) {
        auto candles = load("../../../../outside", mmap);
        ASSERT_FALSE(candles);
        EXPECT_EQ(candles.error(), "Invalid path: ../../../../outside_M1.csv leaves its root folder");
    }

    const auto file = put_cache_file("EURUSD", "1m", "1,2,3,4,5,6\n");
    write_file(fs::path(file.string() + ".tmp"), "someone else's");
    const auto before = folder_entries(history);
    ASSERT_TRUE(load("EURUSD", true));
    EXPECT_TRUE(load("EURUSD", true, 5, 1).value().empty());
    put_cache_file("EURUSD", "1m", "1,x,3,4,5,6\n");
    ASSERT_FALSE(load("EURUSD", true));
    EXPECT_EQ(folder_entries(history), before);
    EXPECT_EQ(read_file(fs::path(file.string() + ".tmp")), "someone else's");
}

TEST(FrameBudget, CountsTenMiBAFramePlusTheNewOne) {
    struct Case {
        std::size_t cached, frame_mib, budget;
        bool fits;
    };
    const Case cases[] = {
        {204, 7, 2048, true}, {204, 8, 2048, false}, {205, 0, 2048, false},
        {0, 2047, 2048, true}, {0, 2048, 2048, false}, {0, 0, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tester::fits_frame_budget(c.cached, c.frame_mib, c.budget), c.fits)
            << c.cached << " frames + " << c.frame_mib << " MiB under " << c.budget;
}

// A budget of 12 MiB: a 1 MiB frame joins the empty cache, a 2 MiB one does
// not join a cache of one (10 + 2 is not below 12), a frame read without
// use_cache is not stored, a small one joins. Cached keys are then served
// with the files gone, whatever the flags say; the others are read again.
TEST_F(DataLoaderTest, FrameCacheKeepsFramesWithinItsBudget) {
    // 48 bytes a row: 21,846 rows are just over 1 MiB, 43,691 just over 2.
    put_cache_file("ONE", "1m", as_lines(minute_bars(21'846, 0)));
    put_cache_file("TWO", "1m", as_lines(minute_bars(43'691, 0)));
    put_cache_file("SMALL", "1m", as_lines(minute_bars(10, 0)));
    DataLoader loader(12, std::string(kProvider));
    auto run = [&](const char* symbol, bool mmap, bool use_cache, std::int64_t end = kMax) {
        return loader.load_history_csv(symbol, Timeframe::Minute1, 0, end, mmap, use_cache);
    };

    ASSERT_EQ(run("ONE", true, true).value().size(), 21'846u);
    EXPECT_EQ(loader.cached_frames(), 1u);
    ASSERT_EQ(run("TWO", true, true).value().size(), 43'691u);
    EXPECT_EQ(loader.cached_frames(), 1u);
    ASSERT_EQ(run("SMALL", false, false).value().size(), 10u);
    EXPECT_EQ(loader.cached_frames(), 1u);
    ASSERT_EQ(run("SMALL", false, true).value().size(), 10u);
    EXPECT_EQ(loader.cached_frames(), 2u);

    fs::remove_all(storage::candle_cache_folder(kProvider).value());
    EXPECT_EQ(run("ONE", false, false).value(), minute_bars(21'846, 0));
    EXPECT_EQ(run("SMALL", true, false).value(), minute_bars(10, 0));
    auto two = run("TWO", true, true);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().kind, tester::DataLoaderError::Kind::FileNotFound);
    // The range is part of the key.
    EXPECT_FALSE(run("ONE", true, true, 60'000));
    EXPECT_EQ(loader.cached_frames(), 2u);
}

}  // namespace
}  // namespace quintavo::testing
