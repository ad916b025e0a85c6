#pragma once
// The WebSocket client of the connection services, over TCP or TLS, and the
// one HTTP GET that the Socket.IO handshake needs. TLS checks the peer's
// certificate and host name against the system's certificate authorities
// plus those in the QUINTAVO_CA_FILE setting (a PEM file), read at every
// connect. Every step of a connect is bounded in time; an open connection on
// which nothing arrives for the idle time (a WebSocket ping goes out half-way
// through it) ends with a timeout failure, so a silently dead peer is noticed.

#include <chrono>
#include <memory>
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/async/task.h"

namespace quintavo::connect {

struct ClientTimeouts {
    // Each of: the TCP connect with TLS, the WebSocket upgrade, the HTTP
    // exchange, the closing handshake.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // Silence on an open connection after which it is dropped; zero: never.
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

struct OpenError {
    enum class Kind { InvalidUrl, Failed };
    Kind kind = Kind::Failed;
    std::string reason;  // the URL parser's or the client's description
};

// Bytes that follow a frame's text in memory, readable (never meaningful):
// enough for a parser that reads ahead in blocks, such as simdjson's.
inline constexpr std::size_t kInboundPadding = 64;

struct InboundFrame {
    enum class Kind { Text, Binary, Closed, Failed };
    Kind kind = Kind::Failed;
    // A text frame's content, or the description of a failure, held by the
    // connection until its next read; followed by kInboundPadding readable
    // bytes. A peer that ends the stream without a close frame is a failure
    // ("Connection reset without closing handshake"); a missed idle time
    // reads "timeout: ...".
    std::string_view text;
};

// One open WebSocket. The task that opened it reads, on the executor it
// opened it on; any task may send.
// Pings from the peer are answered while a read is pending. Destroying the
// last reference closes the socket.
class WebSocketConnection {
public:
    // Opens `url` (ws:// or wss://) without extra request headers.
    [[nodiscard]] static async::Task<tl::expected<std::shared_ptr<WebSocketConnection>, OpenError>> open(
        std::string url, ClientTimeouts timeouts);

    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // The next frame; only from the task that opened the connection. The
    // frame's text is the connection's until the next read.
    [[nodiscard]] async::Task<InboundFrame> read();

    // Sends one text frame and waits until it is written. Callers from any
    // task are served one at a time, in arrival order. The error is the
    // client's description of the failure.
    [[nodiscard]] async::Task<tl::expected<void, std::string>> send_text(std::string text);

    // Sends a close frame and waits (bounded) for the peer's answer. Only
    // from the task that opened the connection.
    async::Task<void> close();

    struct Impl;

private:
    explicit WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

struct HttpReply {
    unsigned status = 0;
    std::string reason;  // the status's standard reason phrase
    std::string body;
};

struct HttpError {
    enum class Stage { Request, Body };
    Stage stage = Stage::Request;  // Body: the headers arrived, the body did not
    std::string reason;
};

// GET `url` (http:// or https://), body up to 1 MiB, the whole exchange
// bounded by `timeouts.connect`.
[[nodiscard]] async::Task<tl::expected<HttpReply, HttpError>> http_get(std::string url, ClientTimeouts timeouts);

}  // namespace quintavo::connect
