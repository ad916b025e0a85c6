#include "app/shell_commands.h"

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "command/dispatcher.h"
#include "framework/app.h"
#include "framework/headless_backend.h"
#include "storage/commands.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::app {
namespace {

using framework::HeadlessBackend;

// Diagnostic lines of this test, without those of the start-up update
// check, which runs on its own and may print at any moment.
std::vector<std::string> own_lines(const quintavo::testing::LogCapture& log) {
    auto lines = log.lines();
    std::erase_if(lines, [](const std::string& l) { return l.find("Startup update check") != std::string::npos; });
    return lines;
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

    // A size no 32-bit float can hold would be stored as an infinity and read
    // back as null.
    for (const auto& [key, size, text] : std::vector<std::tuple<std::string, double, std::string>>{
             {"leftWidth", 1e308, "1e+308"}, {"rightWidth", -1e308, "-1e+308"}, {"bottomHeight", 3.5e38, "3.5e+38"}}) {
        Json args = {{"leftWidth", 1}, {"rightWidth", 1}, {"bottomHeight", 1}};
        args[key] = size;
        auto too_large = shell.call("set_panel_sizes", args);
        EXPECT_FALSE(too_large.ok) << key;
        EXPECT_EQ(too_large.value, "invalid args `" + key +
                                       "` for command `set_panel_sizes`: invalid value: floating point `" + text +
                                       "`, expected f32");
    }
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
    quintavo::testing::LogCapture log;
    EXPECT_EQ(shell.call("update_current_provider", {{"providerId", "bybit"}}).value, nullptr);
    const auto lines = own_lines(log);
    EXPECT_EQ(shell.state->services->current_provider->get(), "bybit");
    EXPECT_EQ(lines, (std::vector<std::string>{"🔍 DEBUG: update_current_provider called with: bybit",
                                                "🌐 Updated global provider from 'binance' to: 'bybit'"}));
    // Storage follows the state's provider: the next save lands in bybit's folder.
    EXPECT_EQ(shell.call("save_symbol_cache", {{"cache", Json::object()}}).value, nullptr);
    EXPECT_TRUE(std::filesystem::exists(shell.home.config() / "Quintavo" / "cache" / "bybit" / "symbol_cache.json"));
    EXPECT_FALSE(std::filesystem::exists(shell.home.config() / "Quintavo" / "cache" / "binance"));
}

TEST(ShellCommands, InitialisationAndSymbolLogging) {
    ShellApp shell;
    quintavo::testing::LogCapture log;
    EXPECT_EQ(shell.call("initialize_platform").value, true);
    EXPECT_EQ(shell.call("subscribe_symbol", {{"symbol", "BTCUSDT"}}).value, true);
    EXPECT_EQ(shell.call("unsubscribe_symbol", {{"symbol", "BTCUSDT"}}).value, true);
    const auto lines = own_lines(log);
    // The setup hook already initialised the platform: nothing more is printed.
    EXPECT_EQ(lines, (std::vector<std::string>{"Subscribing to symbol BTCUSDT", "Unsubscribing from symbol BTCUSDT"}));
    EXPECT_TRUE(shell.state->is_ready);
}

TEST(ShellCommands, AbsolutePathsJoinTheWorkspaceRootAndStayInsideIt) {
    ShellApp shell;
    const auto root = shell.home.documents() / "Quintavo" / "trading";
    for (const auto& [relative, absolute] : std::vector<std::pair<std::string, std::filesystem::path>>{
             {"strategies/a.tdsl", root / "strategies/a.tdsl"},
             {"strategies\\x\\..\\a.tdsl", root / "strategies/a.tdsl"},
             {"", root},
         }) {
        auto answer = shell.call("fs_get_absolute_path", {{"relativePath", relative}});
        ASSERT_TRUE(answer.ok) << relative << ": " << answer.value;
        EXPECT_EQ(answer.value, absolute.string()) << relative;
    }
    for (const char* outside : {"/etc/passwd", "../..", "strategies/../../x", "C:\\Windows"}) {
        auto answer = shell.call("fs_get_absolute_path", {{"relativePath", outside}});
        EXPECT_FALSE(answer.ok) << outside << ": " << answer.value;
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("Invalid path: ")) << answer.value;
    }
}

// The page gave a 32-bit float: it gets back the float's own shortest text,
// not the digits of its widening to 64 bits.
TEST(ShellCommands, PanelSizesComeBackAsTheFloatsTheyWere) {
    ShellApp shell;
    ASSERT_TRUE(shell.call("set_panel_sizes", {{"leftWidth", 0.1}, {"rightWidth", 333.3}, {"bottomHeight", 1e-7}}).ok);
    EXPECT_EQ(shell.call("get_panel_sizes").value.dump(), "[0.1,333.3,1e-07]");
    ASSERT_TRUE(shell.call("set_panel_sizes", {{"leftWidth", 16777217}, {"rightWidth", 3.4e38}, {"bottomHeight", -0.0}}).ok);
    EXPECT_EQ(shell.call("get_panel_sizes").value.dump(), "[16777216.0,3.4e+38,-0.0]");
}

}  // namespace
}  // namespace quintavo::app
