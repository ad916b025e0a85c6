#include "account/connect/websocket/websocket_client.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "peer_test.h"

namespace quintavo::connect {
namespace {

using quintavo::wstest::PeerProcess;

// The client over TLS against a wss peer trusted through QUINTAVO_CA_FILE.
class WebSocketClientOverTls : public wstest::PeerTest {
protected:
    WebSocketClientOverTls()
        : certs(wstest::make_test_certificates(home.root() / "certs")),
          peer("ws_peer.js", {"--tls-cert", certs.server_cert.string(), "--tls-key", certs.server_key.string(),
                              "--http-body", "the handshake's body"}) {
        ::setenv("QUINTAVO_CA_FILE", certs.ca.c_str(), 1);
    }
    ~WebSocketClientOverTls() override { ::unsetenv("QUINTAVO_CA_FILE"); }

    std::string url(const char* scheme) const {
        return std::string(scheme) + "://localhost:" + std::to_string(peer.port()) + "/";
    }

    wstest::TestCertificates certs;
    PeerProcess peer;
};

// What one connection came to: our close answered, the peer's close read,
// or the failure read.
async::Task<Result<void>> session(std::string url, PeerProcess& peer, std::optional<std::string> peer_command,
                                  std::string& outcome) {
    auto opened = co_await WebSocketConnection::open(std::move(url), ClientTimeouts{});
    if (!opened) co_return tl::make_unexpected(opened.error().reason);
    auto& connection = **opened;
    if (!peer_command) {
        if (auto sent = co_await connection.send_text("hello"); !sent) co_return tl::make_unexpected(sent.error());
        co_await connection.close();
        outcome = "closed by us";
        co_return Result<void>{};
    }
    peer.command({{"cmd", *peer_command}});
    const auto frame = co_await connection.read();
    if (frame.kind == InboundFrame::Kind::Closed) outcome = "closed by the peer";
    else if (frame.kind == InboundFrame::Kind::Failed) outcome = "failed: " + std::string(frame.text);
    else outcome = "a frame";
    co_return Result<void>{};
}

// Either side's closing handshake ends with TLS's close_notify and TCP's
// end, answered by the peer (a teardown that waited on nothing would not
// return); a peer that drops the socket without either is a reset.
TEST_F(WebSocketClientOverTls, ClosingHandshakesAndADropEndTheTlsStreamAsOverTcp) {
    const struct {
        std::optional<std::string> peer_command;
        std::string outcome;
    } cases[] = {
        {std::nullopt, "closed by us"},
        {"close", "closed by the peer"},
        {"drop", "failed: Connection reset without closing handshake"},
    };
    std::size_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        std::string outcome;
        auto running = wstest::start(session(url("wss"), peer, c.peer_command, outcome));
        auto result = running.wait();
        if (!result) {
            running.handle.abort();
            running.handle.wait();
            FAIL() << "the connection did not end";
        }
        ASSERT_TRUE(*result) << result->error();
        EXPECT_EQ(outcome, c.outcome);
        ++connections;
        ASSERT_TRUE(peer.wait_for("close", connections));
        if (c.peer_command != "drop") EXPECT_EQ(peer.events("close").back()["code"], 1000);
    }
    const auto messages = peer.events("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["text"], "hello");
}

TEST_F(WebSocketClientOverTls, TheHttpExchangeReadsOverTheSameStream) {
    auto reply = async::block_on(async::runtime(), http_get(url("https") + "socketio/?EIO=4", ClientTimeouts{}));
    ASSERT_TRUE(reply) << reply.error().reason;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->reason, "OK");
    EXPECT_EQ(reply->body, "the handshake's body");
}

// A peer whose kernel accepts the connection (the listening socket's
// backlog) and which then says nothing: every step after the TCP connect
// ends at the time limit, whichever layer it is in.
TEST(WebSocketClientTimeLimits, APeerThatNeverAnswersTimesOutInEveryLayer) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto at = "://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    const ClientTimeouts timeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(0)};
    const std::string timeout = "timeout: the peer did not answer in time";
    for (const auto* scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        auto opened = async::block_on(async::runtime(), WebSocketConnection::open(scheme + at, timeouts));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().reason, timeout);
    }
    for (const auto* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        auto reply = async::block_on(async::runtime(), http_get(scheme + at, timeouts));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().stage, HttpError::Stage::Request);
        EXPECT_EQ(reply.error().reason, timeout);
    }
}

}  // namespace
}  // namespace quintavo::connect
