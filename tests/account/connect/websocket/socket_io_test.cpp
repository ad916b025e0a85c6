// The Socket.IO client against npm's stock socket.io 4 server.
#include "account/connect/websocket/market_data_connection.h"
#include "peer_test.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;
using quintavo::wstest::PeerProcess;

constexpr const char* kToken = "tok-3f9a1c77e2";

class SocketIoConnection : public wstest::PeerTest {
protected:
    void expect_no_secret_in_output() {
        for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        for (const auto& e : f.sink->events()) EXPECT_EQ(e.payload.dump().find(kToken), std::string::npos) << e.name;
    }
};

TEST_F(SocketIoConnection, TheStockServersEventsReachTheParser) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/"});
    f.configure_market(peer.url("ws", "/socketio/"));
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));
    EXPECT_EQ(peer.events("connection")[0]["transport"], "websocket") << "upgraded before the namespace connect";
    EXPECT_EQ(peer.events("upgraded").size(), 1u);
    ASSERT_TRUE(wstest::eventually([&] { return f.status_events().size() == 2; }));
    EXPECT_TRUE(f.flag->get());

    peer.command({{"cmd", "emit"}, {"name", "ticker"}, {"data", {{"kind", "ticker"}, {"symbol", "EURUSD"}, {"price", 1.1}}}});
    ASSERT_TRUE(wstest::eventually([&] { return !f.sink->named("normalized_ticker").empty(); }));
    EXPECT_EQ(f.journal->routed_copy().at(0), Json::parse(R"(["ticker",{"kind":"ticker","symbol":"EURUSD","price":1.1}])"));
    EXPECT_EQ(f.sink->named("normalized_ticker")[0].payload["symbol"], "EURUSD");

    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
    EXPECT_EQ(f.status_events().back(), "disconnected");
    EXPECT_FALSE(f.flag->get());
    EXPECT_FALSE(log.contains("Failed to parse JSON")) << "the protocol's own packets are consumed";
    EXPECT_TRUE(log.contains("🔌 Socket.IO session ID obtained: ***"));
}

TEST_F(SocketIoConnection, TheServersPingsAreAnswered) {
    // The server pings every 100 ms and drops a client that leaves one
    // unanswered for 2 s.
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/", "--ping-interval", "100", "--ping-timeout", "2000"});
    f.configure_market(peer.url("ws", "/socketio/"));
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("pong", 8));
    EXPECT_TRUE(peer.events("disconnect").empty());
    EXPECT_EQ(f.status_events(), (std::vector<std::string>{"connecting", "connected"}));
    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
}

TEST_F(SocketIoConnection, TheAccessTokenIsCheckedAndNeverShown) {
    // "fxcm" speaks Socket.IO whatever the URL says.
    PeerProcess peer("socketio_peer.js", {"--token", kToken});
    f.configure_market(peer.url("ws", "/socket.io/"), "fxcm", kToken);
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));
    EXPECT_EQ(peer.events("connection")[0]["token_ok"], true);
    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());

    f.configure_market(peer.url("ws", "/socket.io/"), "fxcm", std::string("wrong-") + kToken);
    auto refused = async::block_on(async::runtime(), run_market_data_connection(f.service));
    EXPECT_EQ(wstest::error_of(refused), "Socket.IO connection refused: unauthorized");
    EXPECT_TRUE(peer.wait_for("rejected"));
    EXPECT_TRUE(log.contains("🔌 Upgrading to WebSocket: ws://127.0.0.1:" + std::to_string(peer.port()) +
                             "/socket.io/?EIO=4&transport=websocket&sid=***"));
    expect_no_secret_in_output();
}

TEST_F(SocketIoConnection, HandshakeRepliesThatCannotStartASession) {
    struct Case {
        std::string status;
        std::string body;
        std::string error;
    } cases[] = {
        {"404", "gone", "Socket.IO handshake failed with status: 404 Not Found"},
        {"200", R"(96:0{"sid":"abc"})", R"(Invalid Socket.IO handshake response format: 96:0{"sid":"abc"})"},
        {"200", R"(0{"sid":5})", "Socket.IO handshake response missing session ID"},
        {"200", "0{oops", "Failed to parse Socket.IO handshake JSON: "},
    };
    for (const auto& c : cases) {
        PeerProcess peer("ws_peer.js", {"--http-status", c.status, "--http-body", c.body});
        f.configure_market(peer.url("ws", "/socketio/?room=7"));
        auto result = async::block_on(async::runtime(), run_market_data_connection(f.service));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        ASSERT_TRUE(peer.wait_for("http"));
        EXPECT_EQ(peer.events("http")[0]["url"], "/socketio/?room=7&EIO=4&transport=polling");
    }
    auto unreachable = (f.configure_market("ws://127.0.0.1:1/socketio/"),
                        async::block_on(async::runtime(), run_market_data_connection(f.service)));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "Socket.IO handshake request failed: Connection refused");
}

TEST_F(SocketIoConnection, AServerThatNeverCompletesTheUpgradeIsLeft) {
    // A plain server answers the handshake but not the upgrade probe.
    PeerProcess peer("ws_peer.js", {"--http-body", R"(0{"sid":"abc"})"});
    auto timings = f.service.timings();
    timings.client.connect = 300ms;
    f.service.set_timings(timings);
    f.configure_market(peer.url("ws", "/socketio/"));
    auto result = async::block_on(async::runtime(), run_market_data_connection(f.service));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Socket.IO WebSocket upgrade failed: timeout")) << result.error();
    ASSERT_TRUE(peer.wait_for("message"));
    EXPECT_EQ(peer.events("message")[0]["text"], "2probe");
    EXPECT_TRUE(peer.wait_for("close"));
    EXPECT_FALSE(f.service.status().market_data_connected);
}

TEST_F(SocketIoConnection, TheBrokerLoginIsAnsweredOnTheConnectionThatSentIt) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/", "--password", "secret"});
    f.configure_market(peer.url("ws", "/socketio/"), "zephrel");
    f.set_trading("unused", "1001", "secret");
    f.service.set_parser(std::make_unique<wstest::ScriptedParser>(
        wstest::ScriptedParserSetup{.name = "zephrel",
                                     .auth = std::string(R"({"type":"terminal_login","account_number":1001,"password":"secret"})")},
        f.journal));
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("message"));
    EXPECT_EQ(peer.events("message")[0]["data"]["account_number"], 1001);
    ASSERT_TRUE(log.wait_for("🔑 ✅ Authentication successful!"));
    ASSERT_TRUE(wstest::eventually([&] { return f.status_events().size() == 2; }));
    EXPECT_TRUE(log.contains("🔑 Zephrel connection established - waiting for authentication..."));
    EXPECT_TRUE(log.contains("🔑 Found Zephrel credentials: account=1001"));
    EXPECT_EQ(f.status_events(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_TRUE(f.flag->get());

    // A second answer is no longer awaited: it changes nothing.
    peer.command({{"cmd", "send"}, {"data", {{"type", "auth_failed"}}}});
    ASSERT_TRUE(peer.wait_for("sent"));
    peer.command({{"cmd", "drop"}});  // frames are handled in order: the answer comes first
    EXPECT_TRUE(attempt.wait());
    EXPECT_FALSE(f.service.status().auth_failed);
    EXPECT_EQ(log.count("🔑 ❌ Authentication failed"), 0u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(SocketIoConnection, ARefusedBrokerLoginStopsTheRetries) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/", "--password", "other"});
    f.configure_market(peer.url("ws", "/socketio/"), "zephrel");
    f.set_trading("unused", "1001", "secret");
    f.service.set_parser(std::make_unique<wstest::ScriptedParser>(
        wstest::ScriptedParserSetup{.name = "zephrel",
                                     .auth = std::string(R"({"type":"terminal_login","account_number":1001,"password":"secret"})")},
        f.journal));
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(log.wait_for("🛑 Authentication failed - STOPPING all retry attempts"));
    EXPECT_TRUE(log.contains("🔑 ❌ Authentication failed: Invalid account or password"));
    EXPECT_TRUE(f.service.status().auth_failed);
    EXPECT_FALSE(f.service.status().should_reconnect);
    EXPECT_FALSE(f.flag->get());
    EXPECT_EQ(f.status_events(), (std::vector<std::string>{"connecting", "disconnected"}));
    ASSERT_EQ(f.sink->named("connection_error").size(), 1u);
    EXPECT_EQ(f.sink->named("connection_error")[0].payload, "Invalid account or password");

    // The socket is read on until the server ends it.
    EXPECT_EQ(attempt.result.wait_for(200ms), std::future_status::timeout);
    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
}

TEST_F(SocketIoConnection, ABrokerConnectionWithoutCredentialsStops) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/"});
    f.configure_market(peer.url("ws", "/socketio/"), "zephrel");
    auto result = async::block_on(async::runtime(), run_market_data_connection(f.service));
    EXPECT_EQ(wstest::error_of(result), "Missing login credentials");
    EXPECT_TRUE(f.service.status().auth_failed);
    EXPECT_FALSE(f.service.status().should_reconnect);
    EXPECT_EQ(f.service.status().connection_state, ConnectionState::Disconnected);
    EXPECT_FALSE(f.service.status().market_data_connected);
    ASSERT_EQ(f.sink->named("connection_error").size(), 1u);
    EXPECT_EQ(f.sink->named("connection_error")[0].payload, "Missing login credentials");
    EXPECT_TRUE(log.contains("⚠️ Zephrel connection but no trading credentials available"));
    EXPECT_TRUE(log.contains("🛑 Missing credentials - STOPPING all retry attempts"));
    EXPECT_TRUE(peer.wait_for("disconnect"));
}

TEST_F(SocketIoConnection, ALoginAnswerNobodyAwaitsIsAnOrdinaryMessage) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/"});
    f.configure_market(peer.url("ws", "/socketio/"));  // not the broker: no login sent
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));
    peer.command({{"cmd", "send"}, {"data", {{"type", "auth_failed"}, {"kind", "ticker"}, {"symbol", "X"}}}});
    ASSERT_TRUE(wstest::eventually([&] { return !f.journal->routed_copy().empty(); }));
    EXPECT_FALSE(f.service.status().auth_failed);
    EXPECT_TRUE(f.flag->get());
    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
}

}  // namespace
}  // namespace quintavo::connect
