#include "account/connect/websocket/engine_io.h"

#include <gtest/gtest.h>

#include "account/connect/websocket/connection_support.h"

namespace quintavo::connect {
namespace {

using namespace engine_io;

TEST(EngineIo, TheTransportFollowsTheUrlTextOrTheFxcmProvider) {
    struct Case {
        const char* url;
        const char* provider;
        bool socket_io;
    } cases[] = {
        {"wss://feed.example/socketio/", "binance", true},
        {"wss://feed.example/socket.io/", "binance", false},  // spelled with a dot: plain
        {"wss://feed.example/SocketIO/", "zephrel", false},   // case-sensitive
        {"wss://feed.example/socket.io/", "fxcm", true},
        {"wss://stream.example/ws", "FXCM", false},
    };
    for (const auto& c : cases) EXPECT_EQ(uses_socket_io(c.url, c.provider), c.socket_io) << c.url << " " << c.provider;
}

TEST(EngineIo, HandshakeAndUpgradeAddresses) {
    struct Case {
        const char* url;
        std::optional<std::string> token;
        const char* handshake;
        const char* upgrade;  // with the session id "S1"
    } cases[] = {
        {"wss://h.example/socketio/", std::nullopt, "https://h.example/socketio/?EIO=4&transport=polling",
         "wss://h.example/socketio/?EIO=4&transport=websocket&sid=S1"},
        {"ws://h.example:8080/socketio/", "tok", "http://h.example:8080/socketio/?EIO=4&transport=polling&access_token=tok",
         "ws://h.example:8080/socketio/?EIO=4&transport=websocket&sid=S1&access_token=tok"},
        // A query already there is continued with "&", not a second "?".
        {"wss://h.example/socketio/?room=a", std::nullopt, "https://h.example/socketio/?room=a&EIO=4&transport=polling",
         "wss://h.example/socketio/?room=a&EIO=4&transport=websocket&sid=S1"},
        // The scheme rewrite is a plain text replacement, also inside the query.
        {"wss://h.example/socketio/?next=ws://x", std::nullopt,
         "https://h.example/socketio/?next=http://x&EIO=4&transport=polling",
         "wss://h.example/socketio/?next=ws://x&EIO=4&transport=websocket&sid=S1"},
        // A token is percent-encoded; a fragment stays last.
        {"ws://h.example/socketio/#top", "a&b=c", "http://h.example/socketio/?EIO=4&transport=polling&access_token=a%26b%3Dc#top",
         "ws://h.example/socketio/?EIO=4&transport=websocket&sid=S1&access_token=a%26b%3Dc#top"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handshake_url(c.url, c.token), c.handshake) << c.url;
        EXPECT_EQ(upgrade_url(c.url, "S1", c.token), c.upgrade) << c.url;
    }
}

TEST(EngineIo, LoggedAddressesLeaveOutTheTokenAndMaskSecrets) {
    EXPECT_EQ(handshake_url_for_log("ws://h.example/socketio/"), "http://h.example/socketio/?EIO=4&transport=polling");
    EXPECT_EQ(upgrade_url_for_log("ws://h.example/socketio/"),
              "ws://h.example/socketio/?EIO=4&transport=websocket&sid=***");
    EXPECT_EQ(redact_url("wss://h.example/ws?listenKey=abc&symbol=X&api_token=t#f"),
              "wss://h.example/ws?listenKey=***&symbol=X&api_token=***#f");
    EXPECT_EQ(redact_url("wss://h.example/ws"), "wss://h.example/ws");
}

TEST(EngineIo, SessionIdOfTheOpenPacket) {
    struct Case {
        const char* body;
        tl::expected<std::string, std::string> sid;
    } cases[] = {
        {R"(0{"sid":"abc","upgrades":["websocket"],"pingInterval":25000})", "abc"},
        {"0{\"sid\":\"abc\"}\x1e" "40", "abc"},  // further packets of a polling payload
        {R"(0{"sid":5})", tl::make_unexpected("Socket.IO handshake response missing session ID")},
        {"0[]", tl::make_unexpected("Socket.IO handshake response missing session ID")},
        {R"(96:0{"sid":"abc"})", tl::make_unexpected(R"(Invalid Socket.IO handshake response format: 96:0{"sid":"abc"})")},
        {"", tl::make_unexpected("Invalid Socket.IO handshake response format: ")},
    };
    for (const auto& c : cases) EXPECT_EQ(session_id(c.body), c.sid) << c.body;
    auto broken = session_id("0{oops");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to parse Socket.IO handshake JSON: ")) << broken.error();
    EXPECT_EQ(redact_open_packet(R"(0{"sid":"abc","pingInterval":1})"), R"(0{"sid":"***","pingInterval":1})");
}

TEST(EngineIo, TheOpenPacketForTheLogNeverShowsTheSessionId) {
    struct Case {
        const char* body;
        const char* logged;
    } cases[] = {
        {"0{\"sid\":\"abc\",\"pingInterval\":1}\x1e" "40", "0{\"sid\":\"***\",\"pingInterval\":1}\x1e" "40"},
        // Spelled with escapes the id is not found as it reads.
        {R"(0{"sid":"a\/b","upgrades":["websocket"]})", R"(0{"sid":"***","upgrades":["websocket"]})"},
        {R"(0{"sid":"x\\y"})", R"(0{"sid":"***"})"},
        {R"(0{"sid":"a\u0062c"})" "\x1e" "40", "0{\"sid\":\"***\"}\x1e" "40"},
        {R"(0{"sid":5})", R"(0{"sid":5})"},
        {"0{oops", "0{oops"},
    };
    for (const auto& c : cases) {
        const auto logged = redact_open_packet(c.body);
        EXPECT_EQ(logged, c.logged) << c.body;
        EXPECT_FALSE(session_id(logged).has_value() && session_id(logged) == session_id(c.body)) << c.body;
    }
}

TEST(EngineIo, PacketsOfAnOpenConnection) {
    struct Case {
        const char* frame;
        Packet plain;
        Packet socket_io;
    } cases[] = {
        {"3", Packet::Pong, Packet::Pong},
        {"2", Packet::Ping, Packet::Ping},
        {"2probe", Packet::Data, Packet::Data},  // only exactly "2" is a ping
        {"3probe", Packet::Data, Packet::Connected},
        {"0{\"sid\":\"x\"}", Packet::Open, Packet::Open},
        {"1", Packet::Close, Packet::Close},
        {"42[\"ticker\",{}]", Packet::Event, Packet::Event},
        {"40{\"sid\":\"y\"}", Packet::Data, Packet::Connected},
        {"40", Packet::Data, Packet::Connected},
        {"6", Packet::Data, Packet::Connected},
        {"41", Packet::Data, Packet::Disconnected},
        {"44{\"message\":\"no\"}", Packet::Data, Packet::Disconnected},
        {"43[1]", Packet::Data, Packet::Ignored},
        {"{\"e\":\"trade\"}", Packet::Data, Packet::Data},
        {"", Packet::Data, Packet::Data},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(c.frame, false), c.plain) << c.frame;
        EXPECT_EQ(classify(c.frame, true), c.socket_io) << c.frame;
    }
    EXPECT_EQ(refusal_reason(R"(44{"message":"unauthorized"})"), "unauthorized");
    EXPECT_EQ(refusal_reason("44"), "44");
}

TEST(ConnectionSupport, ReadErrorsAreClassifiedInOrder) {
    struct Case {
        const char* error;
        const char* market;
        const char* trading;
    } cases[] = {
        {"Connection reset by peer", "Connection rejected", "Trading rejected"},
        {"Connection reset without closing handshake", "Connection rejected", "Trading rejected"},
        {"WebSocket protocol error: bad opcode", "Connection failed", "Trading failed"},
        {"timeout: the peer did not answer in time", "Connection timeout", "Trading timeout"},
        {"Connection reset after a timeout", "Connection rejected", "Trading rejected"},
        {"Broken pipe", "Connection failed", "Trading failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error_class(c.error, "Connection"), c.market) << c.error;
        EXPECT_EQ(read_error_class(c.error, "Trading"), c.trading) << c.error;
    }
}

TEST(ConnectionSupport, ExcerptsNeverCutACharacter) {
    EXPECT_EQ(excerpt("short", 50), "short");
    EXPECT_EQ(excerpt("abcdef", 3), "abc");
    EXPECT_EQ(excerpt("ab\xC3\xA9", 3), "ab");          // é would be cut
    EXPECT_EQ(excerpt("a\xF0\x9F\x8C\x90z", 4), "a");   // so would 🌐
    EXPECT_EQ(excerpt("a\xF0\x9F\x8C\x90z", 5), "a\xF0\x9F\x8C\x90");
}

}  // namespace
}  // namespace quintavo::connect
