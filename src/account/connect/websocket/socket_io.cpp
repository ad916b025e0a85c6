/*
 * Opens a Socket.IO session in three stages, each needing what the one before produced: an HTTP
 * handshake that yields the session id, a WebSocket opened with that id, and the packet exchange
 * in finish_upgrade. That exchange reads through next_text, which hides binary frames and turns a
 * closed or failed connection into an error text. The caller receives the connection only after
 * the server has confirmed the namespace; a failure at any stage returns text naming the step.
 */
#include "account/connect/websocket/socket_io.h"

#include <fmt/format.h>

#include "core/result.h"
#include "account/connect/websocket/engine_io.h"
#include "core/async/timer.h"
#include "core/json.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {


Result<void> upgrade_failed(std::string_view why) {
    return tl::make_unexpected(fmt::format("Socket.IO WebSocket upgrade failed: {}", why));
}

// Used once the "5" has gone out, so the prefix tells a failed namespace connect from a failed
// upgrade.
Result<void> namespace_failed(std::string_view why) {
    return tl::make_unexpected(fmt::format("Socket.IO namespace connect failed: {}", why));
}

// Reads until a text frame arrives; a closed or failed connection is the
// error's description.
async::Task<tl::expected<std::string, std::string>> next_text(WebSocketConnection& connection) {
    for (;;) {
        auto frame = co_await connection.read();
        switch (frame.kind) {
        case InboundFrame::Kind::Text:
            // The caller gets its own copy, since `frame` ends with this coroutine.
            co_return std::string(frame.text);
        case InboundFrame::Kind::Binary:
            continue;
        case InboundFrame::Kind::Closed:
            co_return tl::make_unexpected(std::string("the server closed the connection"));
        case InboundFrame::Kind::Failed:
            co_return tl::make_unexpected(std::string(frame.text));
        }
    }
}

// The socket id of a namespace connect answer, 40{"sid": …}; empty when it
// names none.
std::string namespace_socket_id(std::string_view packet) {
    // The packet must start with "40", which finish_upgrade checks first; substr would throw on
    // fewer than two characters. 40{"sid":"abc"} gives abc, while a bare "40" leaves no object to
    // read and gives an empty id.
    auto body = parse_json(packet.substr(2));
    if (!body || !body->is_object()) return {};
    const Json* sid = find_member(*body, "sid");
    return sid && sid->is_string() ? sid->get<std::string>() : std::string();
}

// Sets no time limit of its own: both loops wait as long as the server stays silent, and
// open_socket_io bounds them. `socket_id` may be null; otherwise it must outlive the call, and it
// is written only on success.
async::Task<Result<void>> finish_upgrade(std::shared_ptr<WebSocketConnection> connection,
                                 std::optional<std::string> access_token, std::string* socket_id) {
    if (auto sent = co_await connection->send_text("2probe"); !sent) co_return upgrade_failed(sent.error());
    for (;;) {
        auto text = co_await next_text(*connection);
        if (!text) co_return upgrade_failed(text.error());
        // Any other text is dropped and the wait goes on, because the "5" that completes the
        // upgrade may follow only the server's answer to the probe.
        if (*text == "3probe") break;
    }
    if (auto sent = co_await connection->send_text("5"); !sent) co_return upgrade_failed(sent.error());

    std::string connect = "40";
    // A token abc gives 40{"access_token":"abc"}. The replace handler substitutes invalid UTF-8 in
    // the token, on which dump would otherwise throw.
    if (access_token) connect += Json{{"access_token", *access_token}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (auto sent = co_await connection->send_text(std::move(connect)); !sent) co_return namespace_failed(sent.error());
    for (;;) {
        auto text = co_await next_text(*connection);
        if (!text) co_return namespace_failed(text.error());
        switch (engine_io::classify(*text, true)) {
        case engine_io::Packet::Ping:
            if (auto sent = co_await connection->send_text("3"); !sent) co_return namespace_failed(sent.error());
            break;
        case engine_io::Packet::Connected:
            // Another packet classed as connected does not confirm the namespace, so the loop
            // reads on.
            if (text->starts_with("40")) {
                if (socket_id) *socket_id = namespace_socket_id(*text);
                co_return Result<void>{};
            }
            break;
        case engine_io::Packet::Disconnected:
            // Only a "44" carries a reason from the server; other endings get the general text.
            if (text->starts_with("44"))
                co_return tl::make_unexpected("Socket.IO connection refused: " + engine_io::refusal_reason(*text));
            co_return namespace_failed("the server ended the session");
        default:
            break;  // nothing else is due before the namespace is connected
        }
    }
}

}  // namespace

async::Task<Result<std::shared_ptr<WebSocketConnection>>> open_socket_io(std::string url, std::optional<std::string> access_token, ClientTimeouts timeouts, std::string* socket_id) {
    logf("🔌 Initiating Socket.IO connection to: {}", engine_io::redact_url(url));
    logf("🔌 Socket.IO handshake URL: {}", engine_io::handshake_url_for_log(url));
    auto reply = co_await http_get(engine_io::handshake_url(url, access_token), timeouts);
    if (!reply) {
        if (reply.error().stage == HttpError::Stage::Body)
            co_return tl::make_unexpected("Failed to read Socket.IO handshake response: " + reply.error().reason);
        co_return tl::make_unexpected("Socket.IO handshake request failed: " + reply.error().reason);
    }
    // Any 2xx status passes, and the body then decides: a 204 without an open packet fails at
    // session_id, a 302 fails here.
    if (reply->status < 200 || reply->status > 299)
        co_return tl::make_unexpected(
            fmt::format("Socket.IO handshake failed with status: {} {}", reply->status, reply->reason));
    logf("🔌 Socket.IO handshake response: {}", engine_io::redact_open_packet(reply->body));

    auto sid = engine_io::session_id(reply->body);
    if (!sid) co_return tl::make_unexpected(sid.error());
    // The mask is logged in place of the id, which would let a reader of the log name the session.
    logf("🔌 Socket.IO session ID obtained: {}", engine_io::kMask);
    logf("🔌 Upgrading to WebSocket: {}", engine_io::upgrade_url_for_log(url));
    auto opened = co_await WebSocketConnection::open(engine_io::upgrade_url(url, *sid, access_token), timeouts);
    if (!opened) {
        if (opened.error().kind == OpenError::Kind::InvalidUrl)
            co_return tl::make_unexpected("Invalid Socket.IO WebSocket URL: " + opened.error().reason);
        co_return tl::make_unexpected("Socket.IO WebSocket upgrade failed: " + opened.error().reason);
    }

    // A server that never completes the upgrade must not hold the attempt.
    auto finished = co_await async::with_timeout(timeouts.connect, finish_upgrade(*opened, std::move(access_token), socket_id));
    // Two layers: an empty `finished` means time ran out, while a present one holds
    // finish_upgrade's own result, checked next. The limit covers the probe and the namespace
    // connect together, not each frame.
    if (!finished)
        co_return tl::make_unexpected(
            std::string("Socket.IO WebSocket upgrade failed: timeout: the server did not complete the upgrade in time"));
    if (!*finished) co_return tl::make_unexpected(finished->error());
    co_return std::move(*opened);
}

}  // namespace quintavo::connect
