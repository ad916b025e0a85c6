// The two symbol-cache commands as the page calls them, through the
// dispatcher on the headless backend.

#include <gtest/gtest.h>

#include "storage/commands.h"
#include "support/command_app.h"
#include "support/temp_home.h"

namespace quintavo::storage {
namespace {

using quintavo::testing::CommandApp;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;

class SymbolCacheCommandsTest : public ::testing::Test {
protected:
    SymbolCacheCommandsTest() {
        command::AppServices services;
        services.current_provider = std::make_shared<Locked<std::string>>("binance");
        commands_.build(std::make_shared<command::AppState>(std::move(services)));
    }

    CommandApp::Outcome call(const std::string& name, Json args = Json::object()) {
        return commands_.call(name, std::move(args), std::chrono::seconds(30));
    }

    std::filesystem::path file() const {
        return home.config() / "Quintavo" / "cache" / "binance" / "symbol_cache.json";
    }

    TempHome home;
    CommandApp commands_{register_storage_commands, 2};
};

TEST_F(SymbolCacheCommandsTest, SaveAnArrayRecordAndLoadItBackAsAnObject) {
    auto loaded = call("load_symbol_cache");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.value, Json::object());  // no file yet

    auto saved = call("save_symbol_cache",
                      *parse_json(R"({"cache": {"BTC": ["BTCUSDT","crypto",2,0.01,100,100.5,100.25,-1.5,12345,101,99,17]}})"));
    ASSERT_TRUE(saved.ok) << saved.value;
    EXPECT_EQ(saved.value, Json(nullptr));
    EXPECT_NE(read_file(file()).find("    \"bid\": 100.0,\n"), std::string::npos);

    loaded = call("load_symbol_cache");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.value.dump(),
              R"({"BTC":{"symbol":"BTCUSDT","symbol_type":"crypto","decimals":2,"tick_size":0.01,"bid":100.0,)"
              R"("ask":100.5,"last":100.25,"change":-1.5,"volume":12345.0,"high24h":101.0,"low24h":99.0,"timestamp":17}})");
}

TEST_F(SymbolCacheCommandsTest, MalformedCacheArgumentWritesNothing) {
    auto saved = call("save_symbol_cache",
                      *parse_json(R"({"cache": {"BTC": ["BTCUSDT","crypto",2,0.01,100,100.5,100.25,-1.5,12345,101,99,-1]}})"));
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.value, "invalid args `cache` for command `save_symbol_cache`: invalid value: integer `-1`, expected u64");
    EXPECT_FALSE(std::filesystem::exists(file()));

    saved = call("save_symbol_cache", Json::object());
    EXPECT_FALSE(saved.ok);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace quintavo::storage
