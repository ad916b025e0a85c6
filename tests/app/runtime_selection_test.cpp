#include <cstdlib>

#include <gtest/gtest.h>

#include "account/connect/session/session.h"
#include "app/startup.h"
#include "dsl/rustengine/service.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::app {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

class RuntimeSelection : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("WEBVIEW_ADDITIONAL_BROWSER_ARGUMENTS");
        ::unsetenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
    }
    void TearDown() override { SetUp(); }
    testing::TempHome home;
};

TEST_F(RuntimeSelection, APrivateRuntimeSetsBothVariablesSilently) {
    const auto bundles = home.local_data() / "Programs" / "Halvoryn" / "app" / "bundles";
    testing::write_file(bundles / "msedgewebview2.exe", "");
    quintavo::testing::LogCapture log;
    select_private_webview2_runtime();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(env("WEBVIEW_ADDITIONAL_BROWSER_ARGUMENTS"), "--user-data-dir=" + (bundles / "UserData").string());
    EXPECT_EQ(env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), bundles.string());
}

TEST_F(RuntimeSelection, WithoutItNeitherVariableIsSet) {
    quintavo::testing::LogCapture log;
    select_private_webview2_runtime();
    const auto exe = home.local_data() / "Programs" / "Halvoryn" / "app" / "bundles" / "msedgewebview2.exe";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "❌ WebView2 DEBUG: NOT FOUND at FIXED path: " + exe.string(),
                             "🌐 WebView2 DEBUG: No bundled WebView found at FIXED path, will use system WebView2"}));
    EXPECT_EQ(env("WEBVIEW_ADDITIONAL_BROWSER_ARGUMENTS"), std::nullopt);
    EXPECT_EQ(env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), std::nullopt);
}

TEST_F(RuntimeSelection, AnUnresolvableLocalDataFolderSaysSo) {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    quintavo::testing::LogCapture log;
    select_private_webview2_runtime();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "⚠️ WebView2 DEBUG: Could not get local data directory",
                             "🌐 WebView2 DEBUG: No bundled WebView found at FIXED path, will use system WebView2"}));
}

TEST(AppStateAtStartUp, HoldsTheInitialMembers) {
    auto state = create_app_state();
    EXPECT_FALSE(state->is_ready);

    // Start-up makes every service the commands reach without the lock, and
    // the session, which has made no connection service yet.
    const auto& made = *state->services;
    EXPECT_TRUE(made.editor && made.workspace_watcher && made.dsl_service && made.candle_cache && made.panel_sizes &&
                made.http && made.chart_loaders && made.session);
    EXPECT_FALSE(made.session->websocket() || made.session->webrequest() || made.session->tcp());
    EXPECT_FALSE(made.connection_status->get());
    EXPECT_EQ(made.current_provider->get(), "binance");
}

}  // namespace
}  // namespace quintavo::app
