#include "app/shell_commands.h"

#include <gtest/gtest.h>

#include "app/startup.h"
#include "command/dispatcher.h"
#include "core/log.h"
#include "framework/app.h"
#include "framework/headless_backend.h"
#include "storage/commands.h"
#include "support/temp_home.h"

namespace quintavo::app {
namespace {

using framework::HeadlessBackend;

// Diagnostic lines of this test, without those of the start-up update
// check, which runs on its own and may print at any moment.
std::function<void(std::string_view)> collect(std::vector<std::string>& lines) {
    return [&lines](std::string_view l) {
        if (l.find("Startup update check") == std::string_view::npos) lines.emplace_back(l);
    };
}

struct ShellApp {
    ShellApp() {
        register_shell_commands(*dispatcher);
        storage::register_storage_commands(*dispatcher);
        auto b = std::make_unique<HeadlessBackend>();
        backend = b.get();
        app = std::move(*build_application(state, dispatcher, framework::AppContext{}, std::move(b)));
        app->start();
    }
    HeadlessBackend::Outcome call(const std::string& name, Json args = Json::object()) {
        return backend->invoke_and_wait(name, std::move(args)).value_or(HeadlessBackend::Outcome{false, "timeout"});
    }
    testing::TempHome home;
    async::Runtime runtime{2};
    std::shared_ptr<command::AppState> state = create_app_state();
    std::shared_ptr<command::Dispatcher> dispatcher = std::make_shared<command::Dispatcher>(runtime);
    HeadlessBackend* backend = nullptr;
    std::unique_ptr<framework::App> app;
};

TEST(ShellCommands, PanelSizesStartAtTheDefaultsAndStoreWhatTheyAreGiven) {
    ShellApp shell;
    EXPECT_EQ(shell.call("get_panel_sizes").value.dump(), "[200.0,300.0,150.0]");
    EXPECT_EQ(shell.call("set_panel_sizes", {{"leftWidth", 250}, {"rightWidth", -1.5}, {"bottomHeight", 0}}).value,
              nullptr);
    EXPECT_EQ(shell.call("get_panel_sizes").value.dump(), "[250.0,-1.5,0.0]");

    auto refused = shell.call("set_panel_sizes", {{"leftWidth", "wide"}, {"rightWidth", 1}, {"bottomHeight", 1}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              R"(invalid args `leftWidth` for command `set_panel_sizes`: invalid type: string "wide", expected f32)");
    EXPECT_EQ(shell.call("get_panel_sizes").value.dump(), "[250.0,-1.5,0.0]");
}

TEST(ShellCommands, PriceColoursFollowTheTypeAndTheSign) {
    struct Case {
        const char* type;
        double price;
        const char* colour;
    };
    const Case cases[] = {
        {"bid", 1.5, "#00cc00"},   {"bid", 0, "#ffffff"},     {"bid", -2, "#ffffff"},   {"ask", 0.1, "#cc0000"},
        {"ask", -0.1, "#ffffff"},  {"change", 3, "#00ff00"},  {"change", -0.5, "#ff0000"},
        {"change", 0, "#888888"},  {"Bid", 5, "#ffffff"},     {"other", 5, "#ffffff"},
    };
    ShellApp shell;
    for (const auto& c : cases) {
        auto answer = shell.call("rust_get_price_color", {{"symbol", "EURUSD"}, {"currentPrice", c.price}, {"priceType", c.type}});
        EXPECT_EQ(answer.value, c.colour) << c.type << " " << c.price;
    }
    EXPECT_EQ(price_color("change", std::nan("")), "#888888");
    auto missing = shell.call("rust_get_price_color", {{"symbol", "EURUSD"}, {"priceType", "bid"}});
    EXPECT_EQ(missing.value,
              "invalid args `currentPrice` for command `rust_get_price_color`: command rust_get_price_color missing "
              "required key currentPrice");
}

TEST(ShellCommands, TheProviderNameChangesInTheStateAndForStorage) {
    ShellApp shell;
    std::vector<std::string> lines;
    set_log_observer(collect(lines));
    EXPECT_EQ(shell.call("update_current_provider", {{"providerId", "bybit"}}).value, nullptr);
    set_log_observer({});
    EXPECT_EQ(shell.state->lock()->current_provider->get(), "bybit");
    EXPECT_EQ(lines, (std::vector<std::string>{"🔍 DEBUG: update_current_provider called with: bybit",
                                                "🌐 Updated global provider from 'binance' to: 'bybit'"}));
    // Storage follows the state's provider: the next save lands in bybit's folder.
    EXPECT_EQ(shell.call("save_symbol_cache", {{"cache", Json::object()}}).value, nullptr);
    EXPECT_TRUE(std::filesystem::exists(shell.home.config() / "Quintavo" / "cache" / "bybit" / "symbol_cache.json"));
    EXPECT_FALSE(std::filesystem::exists(shell.home.config() / "Quintavo" / "cache" / "binance"));
}

TEST(ShellCommands, InitialisationAndSymbolLogging) {
    ShellApp shell;
    std::vector<std::string> lines;
    set_log_observer(collect(lines));
    EXPECT_EQ(shell.call("initialize_platform").value, true);
    EXPECT_EQ(shell.call("subscribe_symbol", {{"symbol", "BTCUSDT"}}).value, true);
    EXPECT_EQ(shell.call("unsubscribe_symbol", {{"symbol", "BTCUSDT"}}).value, true);
    set_log_observer({});
    // The setup hook already initialised the platform: nothing more is printed.
    EXPECT_EQ(lines, (std::vector<std::string>{"Subscribing to symbol BTCUSDT", "Unsubscribing from symbol BTCUSDT"}));
    EXPECT_TRUE(shell.state->lock()->is_ready);
}

TEST(ShellCommands, AbsolutePathsJoinTheWorkspaceRoot) {
    ShellApp shell;
    auto answer = shell.call("fs_get_absolute_path", {{"relativePath", "strategies/a.tdsl"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, (shell.home.documents() / "Quintavo" / "trading" / "strategies" / "a.tdsl").string());
}

}  // namespace
}  // namespace quintavo::app
