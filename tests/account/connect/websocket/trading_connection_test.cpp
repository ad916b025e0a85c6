#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/connect/websocket/connection_supervisor.h"
#include "account/trademanager/storage/storage_engine.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/runtime.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;
using quintavo::wstest::LogCapture;
using quintavo::wstest::PeerProcess;
using quintavo::wstest::ScriptedParserSetup;
using quintavo::wstest::ServiceFixture;

ScriptedParserSetup with_private_subscriptions() {
    return {.auth = std::string(R"({"auth":"key"})"),
            .private_subscriptions = {R"({"sub":"orders"})", R"({"sub":"positions"})", R"({"sub":"balances"})"}};
}

class TradingConnection : public ::testing::Test {
protected:
    testing::TempHome home;
    LogCapture log;
    ServiceFixture f{with_private_subscriptions()};
};

TEST_F(TradingConnection, AuthenticatesThenSubscribesPrivately100MillisecondsApart) {
    PeerProcess peer("ws_peer.js", {});
    f.set_trading(peer.url("ws", "/trade"));
    auto attempt = wstest::start(run_trading_connection(f.service));
    ASSERT_TRUE(peer.wait_for("message", 4));
    auto messages = peer.events("message");
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"auth":"key"})", R"({"sub":"orders"})", R"({"sub":"positions"})",
                                               R"({"sub":"balances"})"}));
    for (std::size_t i = 2; i < 4; ++i)
        EXPECT_GE(messages[i]["at"].get<long>() - messages[i - 1]["at"].get<long>(), 50'000) << "µs";
    ASSERT_TRUE(log.wait_for("📡 ✅ Private subscriptions sent via provider"));
    ASSERT_TRUE(wstest::eventually([&] { return f.service.status().trading_connected; }));
    EXPECT_TRUE(log.contains("💼 Attempting trading connection to: " + peer.url("ws", "/trade")));
    EXPECT_TRUE(log.contains("💼 ✅ Trading WebSocket API connected"));
    EXPECT_TRUE(log.contains("🔑 ✅ Authentication request sent via provider"));

    peer.command({{"cmd", "close"}});
    auto result = attempt.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_FALSE(f.service.status().trading_connected);
    EXPECT_TRUE(log.contains("💼 Trading WebSocket closed"));
    EXPECT_EQ(log.lines().back(), "💼 Trading connection ended");
    EXPECT_TRUE(f.status_events().empty()) << "the trading socket publishes no connection status";
}

// Subscribing that outlasts the idle watchdog (12 frames 100 ms apart against
// 500 ms of silence): the socket is read from the logon on, so the answer to
// the watchdog's ping is heard and the socket stays up through it.
TEST_F(TradingConnection, ASubscriptionLongerThanTheWatchdogKeepsTheSocket) {
    ScriptedParserSetup setup = with_private_subscriptions();
    setup.private_subscriptions.clear();
    for (int i = 0; i < 12; ++i) setup.private_subscriptions.push_back(fmt::format(R"({{"sub":{}}})", i));
    f.service.set_parser(std::make_unique<wstest::ScriptedParser>(setup, f.journal));
    auto timings = f.service.timings();
    timings.client.idle = 500ms;
    f.service.set_timings(timings);
    PeerProcess peer("ws_peer.js", {});
    f.set_trading(peer.url("ws", "/trade"));
    auto attempt = wstest::start(run_trading_connection(f.service));

    ASSERT_TRUE(peer.wait_for("message", 13));
    ASSERT_TRUE(log.wait_for("📡 ✅ Private subscriptions sent via provider"));
    EXPECT_TRUE(peer.events("close").empty());
    EXPECT_FALSE(log.contains("Trading WebSocket error"));
    EXPECT_TRUE(f.service.status().trading_connected);
    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

TEST_F(TradingConnection, AccountMessagesAreRoutedByTheParser) {
    PeerProcess peer("ws_peer.js", {});
    f.set_trading(peer.url("ws"));
    auto attempt = wstest::start(run_trading_connection(f.service));
    ASSERT_TRUE(log.wait_for("📡 ✅ Private subscriptions sent via provider"));

    peer.command({{"cmd", "send"}, {"text", R"({"e":"early"})"}});
    ASSERT_TRUE(log.wait_for("⚠️ Trading message received but TradeManager not enabled"));
    f.service.replace_trade_manager(trademanager::create_trade_manager(std::make_shared<history::HistoryStore>()));
    for (const char* text : {R"({"id":"r1","result":{}})", R"({"id":7})", R"({"e":"executionReport"})",
                             R"({"kind":"other"})", R"({"id":"r2","result":{"apiKey":"K3y-echoed"}})", "not json"})
        peer.command({{"cmd", "send"}, {"text", text}});
    ASSERT_TRUE(log.wait_for("❌ Failed to parse trading message JSON: not json"));

    EXPECT_TRUE(log.contains(R"(💼 Trading message received: {"id":"r1","result":{}})"));
    EXPECT_TRUE(log.contains(R"(⚠️ Trading message not recognized by provider: {"kind":"other"})"));
    // A login answer that echoes the key shows it masked.
    EXPECT_TRUE(log.contains(R"(💼 Trading message received: {"id":"r2","result":{"apiKey":"***"}})"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("K3y-echoed"), std::string::npos) << line;
    std::lock_guard lock(f.journal->mutex);
    EXPECT_EQ(f.journal->api_responses, (std::vector<std::string>{"r1", "", "r2"}))
        << "a response without a text id reaches the handler under the empty id";
    ASSERT_EQ(f.journal->user_events.size(), 1u) << "the early one was not parsed";
    EXPECT_EQ(f.journal->user_events[0], Json::parse(R"({"e":"executionReport"})"));
    EXPECT_EQ(f.journal->user_events_with_trade_manager, std::vector<bool>{true});
}

TEST_F(TradingConnection, AttemptsThatFailBeforeReading) {
    PeerProcess peer("ws_peer.js", {});
    struct Case {
        std::optional<std::string> url;  // no trading configuration when empty
        tl::expected<std::string, std::string> auth;
        std::string error;
    } cases[] = {
        {std::nullopt, std::string("{}"), "No trading configuration"},
        {"::", std::string("{}"), "Invalid trading URL: "},
        {"ws://127.0.0.1:1/", std::string("{}"), "Trading connection failed: Connection refused"},
        {peer.url("ws"), tl::make_unexpected("FXCM uses access token authentication, not API key/secret"),
         "Authentication failed: FXCM uses access token authentication, not API key/secret"},
        // Whatever its text says: no branch reads an error's words.
        {peer.url("ws"), tl::make_unexpected("Bybit public streams doesn't require authentication"),
         "Authentication failed: Bybit public streams doesn't require authentication"},
    };
    for (const auto& c : cases) {
        f.service.set_trading_config(std::nullopt);
        if (c.url) f.set_trading(*c.url);
        f.service.set_parser(std::make_unique<wstest::ScriptedParser>(ScriptedParserSetup{.auth = c.auth}, f.journal));
        auto result = async::block_on(async::runtime(), run_trading_connection(f.service));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        EXPECT_FALSE(f.service.status().trading_connected);
    }
    // The socket the failed authentication opened is closed again.
    ASSERT_TRUE(peer.wait_for("close"));
}

TEST_F(TradingConnection, ABrokerLoginRefusedOnTheTradingSocketStopsTheRetries) {
    PeerProcess peer("ws_peer.js", {});
    f.service.set_parser(std::make_unique<wstest::ScriptedParser>(
        ScriptedParserSetup{.name = "zephrel", .auth = std::string(R"({"type":"terminal_login"})")}, f.journal));
    f.set_trading(peer.url("ws"));  // the broker's account
    f.service.set_should_reconnect(true);
    auto task = async::runtime().spawn(run_connection_loop(f.service, "trading"));
    ASSERT_TRUE(peer.wait_for("message"));
    peer.command({{"cmd", "send"}, {"text", R"({"type":"auth_failed"})"}});
    ASSERT_TRUE(log.wait_for("🛑 Authentication failed - STOPPING all retry attempts"));
    EXPECT_TRUE(log.contains("🔑 ❌ Authentication failed: Authentication failed"));
    EXPECT_TRUE(f.service.status().auth_failed);
    EXPECT_FALSE(f.service.status().should_reconnect);
    peer.command({{"cmd", "close"}});
    ASSERT_TRUE(wstest::eventually([&] { return task.is_finished(); }));
    EXPECT_TRUE(log.contains("💼 Waiting 1s before next trading connection attempt"));
    EXPECT_EQ(log.lines().back(), "🛑 Stopping connection attempts - authentication failed");
}

}  // namespace
}  // namespace quintavo::connect
