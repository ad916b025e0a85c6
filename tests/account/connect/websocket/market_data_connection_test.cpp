#include "account/connect/websocket/market_data_connection.h"

#include <cstdlib>

#include "account/trademanager/storage/storage_engine.h"
#include "account/trademanager/trade_manager.h"
#include "peer_test.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;
using quintavo::wstest::PeerProcess;

class MarketDataConnection : public wstest::PeerTest {
protected:
    void send(PeerProcess& peer, const Json& text) { peer.command({{"cmd", "send"}, {"text", text.is_string() ? text.get<std::string>() : text.dump()}}); }
};

TEST_F(MarketDataConnection, ConnectingThenConnectedThenDisconnected) {
    PeerProcess peer("ws_peer.js", {});
    f.configure_market(peer.url("ws", "/stream"));
    auto attempt = wstest::start(run_market_data_connection(f.service));

    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return f.status_events().size() == 2; }));
    EXPECT_EQ(f.status_events(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_TRUE(f.flag->get());
    EXPECT_EQ(f.service.status().connection_state, ConnectionState::Connected);
    EXPECT_TRUE(f.service.status().market_data_connected);

    peer.command({{"cmd", "close"}});
    auto result = attempt.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << "an open socket that ended is a success";
    EXPECT_EQ(f.status_events(), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
    EXPECT_FALSE(f.flag->get());
    EXPECT_EQ(f.service.status().connection_state, ConnectionState::Disconnected);
    EXPECT_FALSE(f.service.status().market_data_connected);
    EXPECT_TRUE(log.contains("🌐 ❌ Global connection status updated to DISCONNECTED"));
    EXPECT_TRUE(f.sink->named("connection_error").empty()) << "a close frame is no error";
}

TEST_F(MarketDataConnection, AttemptsThatNeverOpenASocket) {
    PeerProcess refusing("ws_peer.js", {});
    refusing.command({{"cmd", "refuse"}, {"count", 1}});
    ASSERT_TRUE(refusing.wait_for("refusing"));
    struct Case {
        std::string url;
        std::string error_prefix;
    } cases[] = {
        {"not a url", "Invalid URL: "},
        {"http://127.0.0.1:1/", "Invalid URL: unsupported URL scheme: http"},
        {"ws://127.0.0.1:1/", "Connection failed: Connection refused"},
        {refusing.url("ws"), "Connection failed: The WebSocket handshake was declined by the remote peer (403 Forbidden)"},
    };
    for (const auto& c : cases) {
        f.configure_market(c.url);
        auto result = async::block_on(async::runtime(), run_market_data_connection(f.service));
        ASSERT_FALSE(result) << c.url;
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        EXPECT_EQ(f.service.status().connection_state, ConnectionState::Connecting) << "stays until the next attempt";
    }
    EXPECT_FALSE(f.flag->get());

    wstest::ServiceFixture unconfigured;
    auto result = async::block_on(async::runtime(), run_market_data_connection(unconfigured.service));
    EXPECT_EQ(wstest::error_of(result), "No configuration");
    EXPECT_EQ(unconfigured.service.status().connection_state, ConnectionState::Disconnected);
    EXPECT_TRUE(unconfigured.sink->events().empty());
}

TEST_F(MarketDataConnection, TlsPeersAreTrustedThroughTheCaSetting) {
    auto certs = wstest::make_test_certificates(home.root() / "certs");
    PeerProcess peer("ws_peer.js", {"--tls-cert", certs.server_cert.string(), "--tls-key", certs.server_key.string(),
                                    "--close-on-connect"});
    for (const auto host : {"localhost", "127.0.0.1"}) {
        f.configure_market("wss://" + std::string(host) + ":" + std::to_string(peer.port()) + "/");
        ::unsetenv("QUINTAVO_CA_FILE");
        auto untrusted = async::block_on(async::runtime(), run_market_data_connection(f.service));
        ASSERT_FALSE(untrusted);
        EXPECT_TRUE(untrusted.error().starts_with("Connection failed: certificate verify failed")) << untrusted.error();

        ::setenv("QUINTAVO_CA_FILE", certs.ca.c_str(), 1);
        auto trusted = async::block_on(async::runtime(), run_market_data_connection(f.service));
        ::unsetenv("QUINTAVO_CA_FILE");
        EXPECT_TRUE(trusted) << host << ": " << trusted.error();
    }
    EXPECT_TRUE(peer.wait_for("connection", 2));
    EXPECT_EQ(peer.events("connection").size(), 2u) << "only the trusted attempts got through";
}

TEST_F(MarketDataConnection, MessagesAreRoutedToTheParserAndTheManagers) {
    auto trades = trademanager::create_trade_manager(std::make_shared<history::HistoryStore>());
    PeerProcess peer("ws_peer.js", {});
    f.configure_market(peer.url("ws"));
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));

    send(peer, {{"kind", "ticker"}, {"symbol", "BTCUSDT"}, {"price", 1.5}});
    send(peer, {{"kind", "trade"}, {"symbol", "ETHUSDT"}, {"price", 2.5}});
    send(peer, {{"kind", "book"}, {"symbol", "XRPUSDT"}, {"bid", 0.5}});
    send(peer, {{"kind", "account"}, {"e", "balance"}});  // no trade manager yet
    ASSERT_TRUE(log.wait_for("❌ TradeManager is NOT available - cannot process account data"));
    f.service.replace_trade_manager(trades);
    send(peer, {{"kind", "account"}, {"e", "order"}});
    // Reported as account data but not taken: still tried as a ticker.
    send(peer, {{"kind", "ticker"}, {"e", "x"}, {"taken", false}, {"symbol", "SOLUSDT"}, {"price", 3.0}});
    send(peer, std::string(R"(42["ticker",{"kind":"ticker","symbol":"ADAUSDT","price":4.0}])"));
    send(peer, std::string("this is not JSON, and it goes on for well over fifty bytes of text"));
    send(peer, std::string("2probe"));

    ASSERT_TRUE(log.wait_for("❌ Failed to parse JSON: 2probe"));
    EXPECT_TRUE(log.contains("❌ Failed to parse JSON: this is not JSON, and it goes on for well over fif"));
    EXPECT_FALSE(log.contains("well over fifty")) << "at most 50 bytes";
    EXPECT_TRUE(log.contains("❌ Account data NOT processed by provider"));

    std::vector<std::string> tickers;
    for (const auto& e : f.sink->named("normalized_ticker")) tickers.push_back(e.payload["symbol"]);
    EXPECT_EQ(tickers, (std::vector<std::string>{"BTCUSDT", "SOLUSDT", "ADAUSDT"}));
    ASSERT_EQ(f.sink->named("normalized_trade").size(), 1u);
    EXPECT_EQ(f.sink->named("normalized_trade")[0].payload["symbol"], "ETHUSDT");
    ASSERT_EQ(f.sink->named("normalized_book_ticker").size(), 1u);
    {
        std::lock_guard lock(f.journal->mutex);
        EXPECT_EQ(f.journal->user_events_with_trade_manager, (std::vector<bool>{false, true, true}));
    }
    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
}

TEST_F(MarketDataConnection, WithoutAnApplicationHandleItStillSubscribesAndAnswersPings) {
    f.service.set_app_handle(nullptr);  // the market manager's too
    f.service.set_symbols({"BTCUSDT"});
    PeerProcess peer("ws_peer.js", {});
    f.configure_market(peer.url("ws"));
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("message"));  // the subscription
    send(peer, {{"kind", "ticker"}, {"symbol", "BTCUSDT"}, {"price", 1.0}});
    send(peer, std::string("2"));
    ASSERT_TRUE(peer.wait_for("message", 2));
    EXPECT_EQ(peer.events("message")[1]["text"], "3");
    peer.command({{"cmd", "close"}});
    EXPECT_TRUE(attempt.wait());
    EXPECT_TRUE(f.sink->events().empty());
    EXPECT_TRUE(f.journal->routed_copy().empty());
}

TEST_F(MarketDataConnection, APeerThatDropsTheSocketIsAReadError) {
    PeerProcess peer("ws_peer.js", {});
    f.configure_market(peer.url("ws"));
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));
    peer.command({{"cmd", "drop"}});
    auto result = attempt.wait();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(log.contains("🌐 ❌ WebSocket error: Connection reset without closing handshake"));
    auto errors = f.sink->named("connection_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, "Connection rejected");
    EXPECT_EQ(f.status_events().back(), "disconnected");
}

}  // namespace
}  // namespace quintavo::connect
