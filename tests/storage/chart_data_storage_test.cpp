#include "storage/chart_data_storage.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/async/runtime.h"

#include "support/log_capture.h"
#include "storage/file_io.h"
#include "storage/storage_paths.h"
#include "support/temp_home.h"

namespace quintavo::storage {
namespace {
namespace fs = std::filesystem;
using quintavo::testing::LogCapture;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;

class ChartDataStorageTest : public ::testing::Test {
protected:
    fs::path history() const { return home.documents() / "Quintavo" / "cache" / "binance" / "History"; }

    TempHome home;
    std::shared_ptr<FileLocks> locks = std::make_shared<FileLocks>();
};

TEST_F(ChartDataStorageTest, PathForEachTimeframeName) {
    const std::pair<const char*, const char*> cases[] = {
        {"1m", "BTCUSDT_M1.csv"},   {"5m", "BTCUSDT_M5.csv"},   {"15m", "BTCUSDT_M15.csv"},
        {"30m", "BTCUSDT_M30.csv"}, {"1h", "BTCUSDT_H1.csv"},   {"4h", "BTCUSDT_H4.csv"},
        {"1d", "BTCUSDT_D1.csv"},   {"1w", "BTCUSDT_W1.csv"},   {"1M", "BTCUSDT_MN.csv"},
        {"2h", "BTCUSDT_2h.csv"},   {"M5", "BTCUSDT_M5.csv"},   {"1H", "BTCUSDT_1H.csv"},
        {"", "BTCUSDT_.csv"},
    };
    for (const auto& [timeframe, name] : cases) {
        SCOPED_TRACE(timeframe);
        EXPECT_EQ(candle_cache_path("binance", "BTCUSDT", timeframe), history() / name);
    }
}

TEST_F(ChartDataStorageTest, ProviderNameSelectsTheFolders) {
    EXPECT_EQ(symbol_cache_path("binance"), home.config() / "Quintavo" / "cache" / "binance" / "symbol_cache.json");
    EXPECT_EQ(candle_cache_path("bybit", "ETHUSDT", "1h"),
              home.documents() / "Quintavo" / "cache" / "bybit" / "History" / "ETHUSDT_H1.csv");
    EXPECT_EQ(symbol_cache_path("bybit"), home.config() / "Quintavo" / "cache" / "bybit" / "symbol_cache.json");
}

TEST_F(ChartDataStorageTest, FallbackFoldersWithoutKnownFolders) {
    ::unsetenv("XDG_DOCUMENTS_DIR");
    EXPECT_EQ(candle_cache_path("binance", "X", "1m"), home.root() / "Documents" / "Quintavo" / "cache" / "binance" / "History" / "X_M1.csv");
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(candle_cache_path("binance", "X", "1m"), fs::path("Quintavo/cache/binance/History/X_M1.csv"));
    EXPECT_EQ(symbol_cache_path("binance"), fs::path("cache/binance/symbol_cache.json"));
}

// The file is one name in the History folder: "EUR/USD" names none.
TEST_F(ChartDataStorageTest, SymbolWithSeparatorNamesNoFile) {
    for (const char* symbol : {"EUR/USD", "EUR\\GBP", "a/../b"}) {
        SCOPED_TRACE(symbol);
        const auto path = candle_cache_path("binance", symbol, "1m");
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().rfind("Invalid path: ", 0), 0u) << path.error();
        EXPECT_FALSE(store_candles_sync(*locks, "binance", symbol, "1m", {{1, 1, 1, 1, 1, 1}}, "recent"));
    }
    EXPECT_FALSE(std::filesystem::exists(history() / "EUR"));
}

TEST_F(ChartDataStorageTest, NamesLeavingTheCacheFolderNameNoFile) {
    struct Case {
        std::string provider, symbol, timeframe;
    };
    const Case cases[] = {
        {"binance", "../BTCUSDT", "1m"},
        {"binance", "../../../../etc/passwd", "1m"},
        {"binance", "/etc/passwd", "1m"},
        {"binance", "a/../../b", "1m"},
        {"binance", std::string("BTC\0USDT", 8), "1m"},
        {"binance", "BTCUSDT", "/../../../x"},
        {"..", "BTCUSDT", "1m"},
        {"../..", "BTCUSDT", "1m"},
        {"/tmp", "BTCUSDT", "1m"},
        {std::string("bin\0ance", 8), "BTCUSDT", "1m"},
        {"binance", "..\\..\\..\\x", "1m"},
        {"binance", "C:BTCUSDT", "1m"},
        {"..\\..", "BTCUSDT", "1m"},
    };
    const std::vector<Candle> candles = {{1, 1, 1, 1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + " " + c.symbol + " " + c.timeframe);
        const auto path = candle_cache_path(c.provider, c.symbol, c.timeframe);
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().rfind("Invalid path: ", 0), 0u) << path.error();
        EXPECT_TRUE(load_cached_candles_sync(c.provider, c.symbol, c.timeframe).empty());
        EXPECT_EQ(read_candle_file_sync(c.provider, c.symbol, c.timeframe).error(), path.error());
        EXPECT_EQ(write_candle_file_sync(*locks, c.provider, c.symbol, c.timeframe, candles).error(), path.error());
        EXPECT_EQ(store_candles_sync(*locks, c.provider, c.symbol, c.timeframe, candles, "recent").error(), path.error());
    }
    EXPECT_FALSE(symbol_cache_path(".."));
    // Nothing was written anywhere in the home, inside or outside the cache.
    for (const auto& entry : fs::recursive_directory_iterator(home.root()))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(ChartDataStorageTest, StoreCreatesMergesAndKeepsTheFileFormat) {
    LogCapture log;
    ASSERT_TRUE(store_candles_sync(*locks, "binance", "BTCUSDT", "1m", {{2000, 2, 2, 2, 2, 2}, {1000, 1, 2, 0.5, 1.5, 10}}, "recent"));
    // A first save reads a missing file: the read-failure line, once.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "🗄️ ChartDataStorage: Failed to read cache file: No such file or directory");
    EXPECT_EQ(read_file(history() / "BTCUSDT_M1.csv"), "1000,1,2,0.5,1.5,10\n2000,2,2,2,2,2");

    ASSERT_TRUE(store_candles_sync(*locks, "binance", "BTCUSDT", "1m", {{3000, 3, 3, 3, 3, 3}, {2000, 9, 9, 9, 9, 9}}, "historical"));
    EXPECT_EQ(read_file(history() / "BTCUSDT_M1.csv"), "1000,1,2,0.5,1.5,10\n2000,9,9,9,9,9\n3000,3,3,3,3,3");
    EXPECT_EQ(log.lines().size(), 1u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(history()), fs::directory_iterator()), 1);
}

TEST_F(ChartDataStorageTest, StoreRefusesOtherDataTypesAndSkipsEmptyLists) {
    EXPECT_EQ(store_candles_sync(*locks, "binance", "BTCUSDT", "1m", {{1, 1, 1, 1, 1, 1}}, "normal").error(), "Invalid data type");
    EXPECT_EQ(store_candles_sync(*locks, "binance", "BTCUSDT", "1m", {}, "normal").error(), "Invalid data type");
    ASSERT_TRUE(store_candles_sync(*locks, "binance", "BTCUSDT", "1m", {}, "recent"));
    EXPECT_FALSE(fs::exists(history()));
    write_file(history() / "BTCUSDT_M1.csv", "5,5,5,5,5,5\n");
    ASSERT_TRUE(store_candles_sync(*locks, "binance", "BTCUSDT", "1m", {}, "historical"));
    EXPECT_EQ(read_file(history() / "BTCUSDT_M1.csv"), "5,5,5,5,5,5\n");
}

// A save that cannot read the existing file must not replace it with the
// new candles alone.
TEST_F(ChartDataStorageTest, UnreadableFileFailsTheSaveAndStaysUntouched) {
    const std::string broken = "1000,1,1,1,1,1\n\xff\xfe\n2000,2,2,2,2,2";
    write_file(history() / "BTCUSDT_M1.csv", broken);
    LogCapture log;
    EXPECT_EQ(store_candles_sync(*locks, "binance", "BTCUSDT", "1m", {{3000, 3, 3, 3, 3, 3}}, "recent").error(),
              "Failed to read file: stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(history() / "BTCUSDT_M1.csv"), broken);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "🗄️ ChartDataStorage: Failed to read cache file: stream did not contain valid UTF-8"});

    fs::create_directories(history() / "BTCUSDT_H1.csv");
    EXPECT_EQ(store_candles_sync(*locks, "binance", "BTCUSDT", "1h", {{3000, 3, 3, 3, 3, 3}}, "recent").error(),
              "Failed to read file: Is a directory");
    EXPECT_TRUE(fs::is_directory(history() / "BTCUSDT_H1.csv"));
}

TEST_F(ChartDataStorageTest, ReadAndLoad) {
    LogCapture log;
    EXPECT_TRUE(load_cached_candles_sync("binance", "BTCUSDT", "1m").empty());
    EXPECT_TRUE(log.lines().empty());  // a missing file is silent on load
    EXPECT_EQ(read_candle_file_sync("binance", "BTCUSDT", "1m").error(), "Failed to read file: No such file or directory");

    write_file(history() / "BTCUSDT_M1.csv", "3,3,3,3,3,3\nbad\n1,1,1,1,1,1\n2,2,2,2,2,2");
    const std::vector<Candle> all = {{3, 3, 3, 3, 3, 3}, {1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}};
    EXPECT_EQ(read_candle_file_sync("binance", "BTCUSDT", "1m"), all);
    EXPECT_EQ(load_cached_candles_sync("binance", "BTCUSDT", "1m"), all);
    EXPECT_EQ(load_cached_candles_sync("binance", "BTCUSDT", "1m", 5), all);
    EXPECT_EQ(load_cached_candles_sync("binance", "BTCUSDT", "1m", 2), std::vector<Candle>(all.begin(), all.begin() + 2));
    EXPECT_TRUE(load_cached_candles_sync("binance", "BTCUSDT", "1m", 0).empty());

    write_file(history() / "BTCUSDT_M5.csv", "\xc0\xaf");  // an overlong form is not UTF-8
    const std::size_t before = log.lines().size();
    EXPECT_TRUE(load_cached_candles_sync("binance", "BTCUSDT", "5m").empty());
    EXPECT_EQ(log.lines().size(), before + 1);
}

TEST_F(ChartDataStorageTest, WriteReplacesTheFileAndReportsFolderFailures) {
    ASSERT_TRUE(write_candle_file_sync(*locks, "binance", "BTCUSDT", "1d", {{2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1}}));
    EXPECT_EQ(read_file(history() / "BTCUSDT_D1.csv"), "2,2,2,2,2,2\n1,1,1,1,1,1");
    ASSERT_TRUE(write_candle_file_sync(*locks, "binance", "BTCUSDT", "1d", {}));
    EXPECT_EQ(read_file(history() / "BTCUSDT_D1.csv"), "");

    write_file(home.documents() / "Quintavo" / "cache" / "blocked", "a file where the folder should be");
    EXPECT_EQ(write_candle_file_sync(*locks, "blocked", "BTCUSDT", "1d", {{1, 1, 1, 1, 1, 1}}).error(),
              "Failed to create directory: Not a directory");
}

TEST_F(ChartDataStorageTest, TaskFormsRunOnTheRuntime) {
    auto& rt = async::runtime();
    ASSERT_TRUE(async::block_on(rt, store_candles(locks, "binance", "BTCUSDT", "4h", {{7, 7, 7, 7, 7, 7}}, "recent")));
    const std::vector<Candle> seven = {{7, 7, 7, 7, 7, 7}};
    EXPECT_EQ(async::block_on(rt, load_cached_candles("binance", "BTCUSDT", "4h", std::nullopt)), seven);
    EXPECT_EQ(async::block_on(rt, read_candle_file("binance", "BTCUSDT", "4h")), seven);
    ASSERT_TRUE(async::block_on(rt, write_candle_file(locks, "binance", "BTCUSDT", "4h", {{8, 8, 8, 8, 8, 8}})));
    EXPECT_EQ(read_file(history() / "BTCUSDT_H4.csv"), "8,8,8,8,8,8");
}

}  // namespace
}  // namespace quintavo::storage
