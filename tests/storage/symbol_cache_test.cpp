#include "storage/symbol_cache.h"

#include <gtest/gtest.h>

#include "core/async/runtime.h"

#include "core/command_args.h"
#include "storage/file_io.h"
#include "storage/storage_paths.h"
#include "support/temp_home.h"

namespace quintavo::storage {
namespace {
namespace fs = std::filesystem;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;

const char* const kRecord =
    R"({"symbol":"BTCUSDT","symbol_type":"crypto","decimals":2,"tick_size":0.01,"bid":100,"ask":100.5,)"
    R"("last":100.25,"change":-1.5,"volume":12345,"high24h":101,"low24h":99,"timestamp":1700000000000})";

const SymbolCacheData kBtc{"BTCUSDT", "crypto", 2, 0.01, 100, 100.5, 100.25, -1.5, 12345, 101, 99, 1700000000000};

std::string with(std::string_view record) { return fmt::format(R"({{"BTC": {}}})", record); }

std::string replaced(std::string_view from, std::string_view to) {
    std::string text = kRecord;
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(SymbolCacheReadTest, AcceptedDocuments) {
    const std::pair<std::string, SymbolCache> cases[] = {
        {"{}", {}},
        {" \n\t{} \r\n", {}},
        {with(kRecord), {{"BTC", kBtc}}},
        // The array form, in field order.
        {R"({"BTC": ["BTCUSDT","crypto",2,0.01,100,100.5,100.25,-1.5,12345,101,99,1700000000000]})", {{"BTC", kBtc}}},
        // Unknown members are ignored; the order of members does not matter.
        {with(replaced(R"("symbol":"BTCUSDT",)", R"("extra":[1,{"x":null}],"symbol":"BTCUSDT",)")), {{"BTC", kBtc}}},
        {with(replaced(R"("decimals":2,)", "") .insert(1, R"("decimals":2,)")), {{"BTC", kBtc}}},
        // A repeated key: the later record is kept.
        {fmt::format(R"({{"BTC": {}, "BTC": {}}})", replaced(R"("decimals":2)", R"("decimals":7)"), kRecord),
         {{"BTC", kBtc}}},
        // Integer extremes and floats given as integers or with exponents.
        {with(replaced(R"("decimals":2)", R"("decimals":255)")),
         {{"BTC", [] { auto r = kBtc; r.decimals = 255; return r; }()}}},
        {with(replaced(R"("timestamp":1700000000000)", R"("timestamp":18446744073709551615)")),
         {{"BTC", [] { auto r = kBtc; r.timestamp = 18446744073709551615ull; return r; }()}}},
        {with(replaced(R"("bid":100)", R"("bid":1E2)")), {{"BTC", kBtc}}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_symbol_cache(text), expected);
    }
}

TEST(SymbolCacheReadTest, RefusedDocuments) {
    const std::string cases[] = {
        "",
        "[]",
        "null",
        R"("text")",
        "{} x",
        "{}{}",
        R"({"BTC": null})",
        R"({"BTC": 5})",
        with(replaced(R"(,"timestamp":1700000000000)", "")),
        with(replaced(R"("symbol":"BTCUSDT",)", "")),
        with(replaced(R"("decimals":2)", R"("decimals":256)")),
        with(replaced(R"("decimals":2)", R"("decimals":-1)")),
        with(replaced(R"("decimals":2)", R"("decimals":2.0)")),
        with(replaced(R"("timestamp":1700000000000)", R"("timestamp":-1)")),
        with(replaced(R"("timestamp":1700000000000)", R"("timestamp":18446744073709551616)")),
        with(replaced(R"("timestamp":1700000000000)", R"("timestamp":1.5)")),
        with(replaced(R"("bid":100)", R"("bid":null)")),
        with(replaced(R"("bid":100)", R"("bid":"100")")),
        with(replaced(R"("bid":100)", R"("bid":1e400)")),
        with(replaced(R"("symbol":"BTCUSDT")", R"("symbol":7)")),
        // The same member twice inside one record.
        with(replaced(R"("bid":100)", R"("bid":100,"bid":100)")),
        R"({"BTC": ["BTCUSDT","crypto",2,0.01,100,100.5,100.25,-1.5,12345,101,99]})",
        R"({"BTC": ["BTCUSDT","crypto",2,0.01,100,100.5,100.25,-1.5,12345,101,99,1,1]})",
        with(kRecord) + ",",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_symbol_cache(text));
    }
}

TEST(SymbolCacheReadTest, CommandArgumentUsesTheSameRules) {
    const Json args = *parse_json(fmt::format(R"({{"cache": {}}})", with(kRecord)));
    EXPECT_EQ(CommandArgs("save_symbol_cache", args).get<SymbolCache>("cache"), (SymbolCache{{"BTC", kBtc}}));
    const Json bad = *parse_json(fmt::format(R"({{"cache": {}}})", with(replaced("1700000000000", "-1"))));
    EXPECT_FALSE(CommandArgs("save_symbol_cache", bad).get<SymbolCache>("cache"));
}

TEST(SymbolCacheWriteTest, PrettyLayoutBytes) {
    const SymbolCache cache = {
        {"BTC", {"BTCUSDT", "crypto", 8, 1e-7, 100, 1e21, 0.1, -0.0, 12345.5, 101.25, 99, 1700000000000}},
        {"odd \"key\"", {"A\\B\n\t\x01\x1f", "fx é", 0, 0, -1, 2, 3, 4, 5, 6, 7, 18446744073709551615ull}},
    };
    const std::string expected = R"({
  "BTC": {
    "symbol": "BTCUSDT",
    "symbol_type": "crypto",
    "decimals": 8,
    "tick_size": 1e-7,
    "bid": 100.0,
    "ask": 1e21,
    "last": 0.1,
    "change": -0.0,
    "volume": 12345.5,
    "high24h": 101.25,
    "low24h": 99.0,
    "timestamp": 1700000000000
  },
  "odd \"key\"": {
    "symbol": "A\\B\n\t\u0001\u001f",
    "symbol_type": "fx é",
    "decimals": 0,
    "tick_size": 0.0,
    "bid": -1.0,
    "ask": 2.0,
    "last": 3.0,
    "change": 4.0,
    "volume": 5.0,
    "high24h": 6.0,
    "low24h": 7.0,
    "timestamp": 18446744073709551615
  }
})";
    EXPECT_EQ(format_symbol_cache(cache), expected);
    EXPECT_EQ(format_symbol_cache({}), "{}");
    EXPECT_EQ(parse_symbol_cache(expected), cache);
}

TEST(SymbolCacheWriteTest, TextThatIsNotUtf8CannotBeSerialised) {
    const SymbolCache cache = {{"bad\xff", kBtc}};
    const auto bytes = format_symbol_cache(cache);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().rfind("Failed to serialize symbol cache: ", 0), 0u) << bytes.error();
}

class SymbolCacheFileTest : public ::testing::Test {
protected:
    fs::path file() const { return home.config() / "Quintavo" / "cache" / "binance" / "symbol_cache.json"; }
    TempHome home;
    std::shared_ptr<FileLocks> locks = std::make_shared<FileLocks>();
};

TEST_F(SymbolCacheFileTest, SaveThenLoad) {
    EXPECT_TRUE(load_symbol_cache_sync("binance").empty());  // no file yet
    ASSERT_TRUE(save_symbol_cache_sync(*locks, "binance", {}));
    EXPECT_EQ(read_file(file()), "{}");
    EXPECT_TRUE(load_symbol_cache_sync("binance").empty());

    const SymbolCache cache = {{"BTC", kBtc}, {"ETH", {"ETHUSDT", "crypto", 2, 0.01, 1, 2, 3, 4, 5, 6, 7, 8}}};
    ASSERT_TRUE(async::block_on(async::runtime(), save_symbol_cache(locks, "binance", cache)));
    EXPECT_EQ(async::block_on(async::runtime(), load_symbol_cache("binance")), cache);
    EXPECT_NE(read_file(file()).find(R"("bid": 100.0,)"), std::string::npos);
    // A save replaces the whole cache.
    ASSERT_TRUE(save_symbol_cache_sync(*locks, "binance", {{"ETH", cache.at("ETH")}}));
    EXPECT_EQ(load_symbol_cache_sync("binance"), (SymbolCache{{"ETH", cache.at("ETH")}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SymbolCacheFileTest, BrokenFilesLoadAsEmptyAndStayUnchanged) {
    const std::string cases[] = {
        "", "[]", "{", with(replaced(R"(,"timestamp":1700000000000)", "")),
        with(replaced(R"("decimals":2)", R"("decimals":256)")), with(replaced("1700000000000", "-1")),
        "{\"BTC\xff\": 1}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        EXPECT_TRUE(load_symbol_cache_sync("binance").empty());
        EXPECT_EQ(read_file(file()), text);
    }
    write_file(file(), with(replaced(R"("symbol":"BTCUSDT",)", R"("symbol":"BTCUSDT","unknown":true,)")));
    EXPECT_EQ(json::write(load_symbol_cache_sync("binance")).dump(),
              R"({"BTC":{"symbol":"BTCUSDT","symbol_type":"crypto","decimals":2,"tick_size":0.01,"bid":100.0,)"
              R"("ask":100.5,"last":100.25,"change":-1.5,"volume":12345.0,"high24h":101.0,"low24h":99.0,)"
              R"("timestamp":1700000000000}})");
}

TEST_F(SymbolCacheFileTest, SaveCreatesTheFolderOrReportsTheWrite) {
    ASSERT_TRUE(save_symbol_cache_sync(*locks, "okx/sub", {{"BTC", kBtc}}));
    EXPECT_TRUE(fs::exists(home.config() / "Quintavo" / "cache" / "okx" / "sub" / "symbol_cache.json"));

    write_file(home.config() / "Quintavo" / "cache" / "blocked", "a file where the folder should be");
    EXPECT_EQ(save_symbol_cache_sync(*locks, "blocked", {{"BTC", kBtc}}).error(), "Failed to write symbol cache: Not a directory");

    EXPECT_EQ(save_symbol_cache_sync(*locks, "../..", {}).error(),
              "Failed to write symbol cache: Invalid path: ../.. leaves its root folder");
    EXPECT_TRUE(load_symbol_cache_sync("../..").empty());
}

}  // namespace
}  // namespace quintavo::storage
