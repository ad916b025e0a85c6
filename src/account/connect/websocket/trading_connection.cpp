#include <chrono>

#include "core/result.h"
#include "account/connect/websocket/connection_supervisor.h"
#include "account/connect/websocket/connection_support.h"
#include "account/connect/websocket/engine_io.h"
#include "account/connect/websocket/market_data_connection.h"
#include "account/providers/redaction.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {

constexpr std::chrono::milliseconds kSubscriptionPause{100};

// True when the message ends the server's session.
bool route_trading_message(const WebSocketService& service, const Json& message, std::string_view text) {
    const auto parser = service.parser();
    const auto trades = service.trade_manager();
    if (!parser->is_trading_message(message)) {
        logf("⚠️ Trading message not recognized by provider: {}", excerpt(text, 50));
        return false;
    }
    if (parser->is_api_response(message)) {
        // An answer without a text id (a null one tells of a revoked session)
        // is still an answer: the adapter reads it under the empty id.
        (void)parser->handle_api_response(message, parser->response_id(message).value_or(""), trades.get());
        return handle_refusal(service, message, true);
    }
    if (parser->is_user_data_event(message)) (void)parser->handle_user_data_event(message, trades.get());
    return parser->ends_session(message);
}

// True when the frame ends the server's session: the connection is then
// replaced as after a drop (a new logon and subscription).
bool handle_trading_text(const WebSocketService& service, std::string_view text, LoginWait& login) {
    auto message = parse_json(text);
    if (message && handle_zephrel_auth_result(service, *message, login, false)) return false;
    if (message && service.parser()->is_heartbeat_answer(*message)) return false;
    if (!service.trade_manager()) {
        log_line("⚠️ Trading message received but TradeManager not enabled");
        return false;
    }
    // Parsed, with what a server echoes of the login masked: the excerpt
    // would otherwise show the API key.
    const std::string shown =
        message ? providers::redact_credentials(*message).dump(-1, ' ', false, Json::error_handler_t::replace)
                : std::string(text);
    logf("💼 Trading message received: {}", excerpt(shown, 100));
    if (!message) {
        logf("❌ Failed to parse trading message JSON: {}", excerpt(text, 50));
        return false;
    }
    return route_trading_message(service, *message, text);
}

async::Task<void> read_trading_frames(const WebSocketService& service, WebSocketConnection& connection,
                                      LoginWait& login) {
    for (;;) {
        auto frame = co_await connection.read();
        switch (frame.kind) {
        case InboundFrame::Kind::Text:
            if (handle_trading_text(service, frame.text, login)) {
                log_line("💼 The server ends the session - replacing the trading connection");
                co_await connection.close();
                co_return;
            }
            break;
        case InboundFrame::Kind::Binary:
            break;
        case InboundFrame::Kind::Closed:
            log_line("💼 Trading WebSocket closed");
            co_return;
        case InboundFrame::Kind::Failed:
            logf("💼 ❌ Trading WebSocket error: {}", frame.text);
            service.emit("connection_error", read_error_class(frame.text, "Trading"));
            co_return;
        }
    }
}

}  // namespace

async::Task<tl::expected<void, std::string>> run_trading_connection(WebSocketService service) {
    auto fail = [](std::string text) { return tl::make_unexpected(std::move(text)); };

    const auto config = service.status().trading_config;
    if (!config) co_return fail("No trading configuration");
    const auto timings = service.timings();
    logf("💼 Attempting trading connection to: {}", engine_io::redact_url(config->trading_url));
    auto opened = co_await WebSocketConnection::open(config->trading_url, timings.client);
    if (!opened) {
        if (opened.error().kind == OpenError::Kind::InvalidUrl)
            co_return fail("Invalid trading URL: " + opened.error().reason);
        co_return fail("Trading connection failed: " + opened.error().reason);
    }
    // Until it is installed below, the connection is the attempt's alone:
    // a failure on the way drops it, which closes the socket.
    std::shared_ptr<WebSocketConnection> connection = std::move(*opened);
    log_line("💼 ✅ Trading WebSocket API connected");

    const auto credentials = service.status().trading_config;
    if (!credentials) co_return fail("No trading configuration available for authentication");
    LoginWait login;
    const auto parser = service.parser();
    auto auth = parser->build_auth_message(credentials->api_key, credentials->api_secret);
    const bool broker_login = parser->name() == "zephrel";
    if (auth) {
        if (auto sent = co_await connection->send_text(std::move(*auth)); !sent)
            co_return fail("Failed to send auth: " + sent.error());
        log_line("🔑 ✅ Authentication request sent via provider");
        login.awaiting = broker_login;
    } else if (auth.error().find("doesn't require authentication") != std::string::npos) {
        log_line("🔑 ℹ️ Provider doesn't require authentication - skipping auth step");
    } else {
        co_return fail("Authentication failed: " + auth.error());
    }

    auto subscriptions = parser->private_subscription_messages();
    for (auto& subscription : subscriptions) {
        if (auto sent = co_await connection->send_text(std::move(subscription)); !sent)
            co_return fail("Failed to send subscription: " + sent.error());
        co_await async::sleep_for(kSubscriptionPause);
    }
    log_line("📡 ✅ Private subscriptions sent via provider");

    service.install_sender(Socket::Trading, connection);
    co_await read_with_heartbeat(read_trading_frames(service, *connection, login), *connection, parser->heartbeat(),
                                 timings.heartbeat_unit);
    service.release_sender(Socket::Trading, connection);
    log_line("💼 Trading connection ended");
    co_return Result<void>{};
}

}  // namespace quintavo::connect
