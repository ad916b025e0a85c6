// The two symbol-cache commands as the page calls them, through the
// dispatcher on the headless backend.

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/framework/app.h"
#include "app/framework/headless_backend.h"
#include "storage/commands.h"
#include "support/temp_home.h"

namespace quintavo::storage {
namespace {

using quintavo::testing::read_file;
using quintavo::testing::TempHome;

class SymbolCacheCommandsTest : public ::testing::Test {
protected:
    SymbolCacheCommandsTest() : dispatcher_(std::make_shared<app::Dispatcher>(runtime_)) {
        register_storage_commands(*dispatcher_);
        auto backend = std::make_unique<framework::HeadlessBackend>();
        backend_ = backend.get();
        framework::Builder builder;
        builder.invoke_handler([d = dispatcher_](framework::Invocation call) { return (*d)(std::move(call)); });
        app_ = std::move(*builder.build(framework::AppContext{}, std::move(backend)));
    }
    ~SymbolCacheCommandsTest() override {
        app_.reset();
        runtime_.stop();
    }

    framework::HeadlessBackend::Outcome call(const std::string& name, Json args = Json::object()) {
        auto outcome = backend_->invoke_and_wait(name, std::move(args));
        EXPECT_TRUE(outcome) << name << " did not answer";
        return outcome ? *outcome : framework::HeadlessBackend::Outcome{};
    }

    std::filesystem::path file() const {
        return home.config() / "Quintavo" / "cache" / "binance" / "symbol_cache.json";
    }

    TempHome home;
    async::Runtime runtime_{2};
    std::shared_ptr<app::Dispatcher> dispatcher_;
    framework::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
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
