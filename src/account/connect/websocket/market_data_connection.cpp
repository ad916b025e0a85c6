#include "account/connect/websocket/market_data_connection.h"

#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/result.h"
#include "account/connect/websocket/connection_support.h"
#include "account/connect/websocket/engine_io.h"
#include "account/connect/websocket/network_lanes.h"
#include "account/connect/websocket/socket_io.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/run_on.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {


// What a Socket.IO event hands on: the data of the "message" event (what a
// server's send() gives), any other event as it came.
const Json& event_payload(const Json& event) {
    if (event.is_array() && event.size() >= 2 && event[0].is_string() &&
        event[0].get_ref<const std::string&>() == "message")
        return event[1];
    return event;
}

// The login answer inside `message`, if it carries one.
const Json* login_answer(const Json& message, bool socket_io_event) {
    const Json* candidate = socket_io_event ? &event_payload(message) : &message;
    if (!candidate->is_object()) return nullptr;
    const Json* type = find_member(*candidate, "type");
    if (!type || !type->is_string()) return nullptr;
    const auto& text = type->get_ref<const std::string&>();
    return text == "auth_success" || text == "auth_failed" ? candidate : nullptr;
}

// Each message goes through the parser, then to the managers, with no lock
// of the service held. True when the message ends the server's session.
bool route_market_message(const WebSocketService& service, const Json& message) {
    const auto parser = service.parser();
    if (parser->is_heartbeat_answer(message)) return false;
    using Request = providers::SessionAnswer::Request;
    // This socket subscribes to market streams only: any subscription's
    // answer here is theirs.
    if (auto answer = parser->session_answer(message);
        answer && (answer->request == Request::PublicSubscription || answer->request == Request::AccountSubscription)) {
        answer->request = Request::PublicSubscription;
        const auto request = service.note_subscription_answer(*answer);
        if (!answer->accepted) {
            // The symbols of the request it answers (a service may drop a
            // request whole for one topic), else those the answer names,
            // else the whole list.
            if (!request.symbols.empty()) answer->symbols = request.symbols;
            if (request.unsubscribe) answer->reason = "unsubscribing: " + answer->reason;
            (void)report_refusal(service, Socket::Market, *answer, service.status().subscribed_symbols);
        }
    }
    if (parser->is_trading_message(message)) {
        const auto trades = service.trade_manager();
        // The answer to this connection's own request (a subscription) is no account data.
        if (parser->is_api_response(message)) {
            (void)parser->handle_api_response(message, parser->response_id(message).value_or(""), trades.get());
            return false;
        }
        if (!trades) log_line("❌ TradeManager is NOT available - cannot process account data");
        if (parser->handle_user_data_event(message, trades.get())) return parser->ends_session(message);
        log_line("❌ Account data NOT processed by provider");
    }
    auto manager = service.market_manager();
    if (parser->is_ticker_message(message)) {
        if (auto ticker = parser->parse_ticker(message)) manager.on_ticker(std::move(*ticker));
    } else if (parser->is_trade_message(message)) {
        for (auto& trade : parser->parse_trades(message)) manager.on_trade(std::move(trade));
    } else if (parser->is_book_ticker_message(message)) {
        if (auto book = parser->parse_book_ticker(message)) manager.on_book_ticker(std::move(*book));
    }
    return false;
}

// A market record the adapter read from the text itself.
bool route_market_record(const WebSocketService& service, providers::MarketRecord record) {
    if (std::holds_alternative<std::monostate>(record)) return false;
    auto manager = service.market_manager();
    if (auto* ticker = std::get_if<providers::NormalizedTicker>(&record))
        manager.on_ticker(std::move(*ticker));
    else if (auto* trade = std::get_if<providers::NormalizedTrade>(&record))
        manager.on_trade(std::move(*trade));
    else
        manager.on_book_ticker(std::move(std::get<providers::NormalizedBookTicker>(record)));
    return true;
}

// True when the frame ends the server's session: the connection is then
// replaced as after a drop.
bool handle_data_message(const WebSocketService& service, std::string_view data, bool socket_io_event,
                         LoginWait& login) {
    static_assert(kInboundPadding >= providers::kFramePadding);
    if (!service.app_handle()) return false;
    // A login answer is never a market record, but it is looked for first.
    if (!login.awaiting && route_market_record(service, service.parser()->read_market_frame(data))) return false;
    auto message = parse_json(data);
    if (message && handle_zephrel_auth_result(service, *message, login, socket_io_event)) return false;
    if (!message) {
        logf("❌ Failed to parse JSON: {}", excerpt(data, 50));
        return false;
    }
    return route_market_message(service, socket_io_event ? event_payload(*message) : *message);
}

async::Task<void> send_zephrel_login(const WebSocketService& service, WebSocketConnection& connection,
                                     const TradingConfig& credentials, bool socket_io, LoginWait& login) {
    logf("🔑 Found Zephrel credentials: account={}", credentials.api_key);
    auto message = service.parser()->build_auth_message(credentials.api_key, credentials.api_secret);
    if (!message) {
        logf("❌ Failed to create Zephrel auth message: {}", message.error());
        co_return;
    }
    log_line("🔑 Sending Zephrel authentication...");
    // A stock Socket.IO server takes only packets: the login goes as an event.
    std::string frame = socket_io ? socket_io_message(*message) : std::move(*message);
    auto sent = co_await connection.send_text(std::move(frame));
    if (!sent) {
        logf("❌ Failed to send Zephrel auth: {}", sent.error());
        co_return;
    }
    login.awaiting = true;
}

// How the reading of one market socket ended.
enum class MarketEnd { Closed, EndedByServer };

// Reads until the socket ends or the server ends its session; frames are
// handled one at a time. A socket being replaced (`replaced`) reports its
// failure in the log only: the page's connection is the new one.
async::Task<void> read_market_frames(const WebSocketService& service, WebSocketConnection& connection, bool socket_io,
                                     LoginWait& login, MarketEnd& end, bool replaced = false) {
    bool delivered = false;
    for (;;) {
        auto frame = co_await connection.read();
        if (!delivered && frame.kind == InboundFrame::Kind::Text) {
            delivered = true;
            service.note_delivery(Socket::Market);
        }
        switch (frame.kind) {
        case InboundFrame::Kind::Binary:
            continue;
        case InboundFrame::Kind::Closed:
            co_return;
        case InboundFrame::Kind::Failed:
            logf("🌐 ❌ WebSocket error: {}", frame.text);
            if (!replaced) service.emit("connection_error", read_error_class(frame.text, "Connection"));
            co_return;
        case InboundFrame::Kind::Text:
            break;
        }
        const std::string_view text = frame.text;
        const auto packet = engine_io::classify(text, socket_io);
        switch (packet) {
        case engine_io::Packet::Pong:
            log_line("🔌 Socket.IO pong received");
            break;
        case engine_io::Packet::Ping:
            (void)co_await service.send_message("3");
            break;
        case engine_io::Packet::Open:
            logf("🔌 Socket.IO connect: {}", engine_io::redact_open_packet(text));
            break;
        case engine_io::Packet::Close:
            logf("🔌 Socket.IO disconnect: {}", text);
            break;
        case engine_io::Packet::Connected:
        case engine_io::Packet::Ignored:
            break;
        case engine_io::Packet::Disconnected:
            logf("🔌 Socket.IO disconnect: {}", text);
            co_await connection.close();
            co_return;
        case engine_io::Packet::Event:
        case engine_io::Packet::Data: {
            const bool event = packet == engine_io::Packet::Event;
            if (handle_data_message(service, event ? text.substr(2) : text, event && socket_io, login)) {
                end = MarketEnd::EndedByServer;
                co_return;
            }
            break;
        }
        }
    }
}

async::Task<void> subscribe_pending(WebSocketService service) {
    if (auto subscribed = co_await service.bulk_subscribe(WebSocketService::SubscribeFrom::Connection); !subscribed)
        logf("⚠️ Failed to send pending subscriptions: {}", subscribed.error());
}

// Beside the replacing socket's reading: the replaced one is still read
// (nothing it sends in the meantime is lost) until the new one is
// subscribed; only then is it closed.
async::Task<void> subscribe_then_close(WebSocketService service, std::shared_ptr<WebSocketConnection> replaced,
                                       bool socket_io) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto drain = [](WebSocketService s, WebSocketConnection& c, bool sio) -> async::Task<void> {
        LoginWait login;
        MarketEnd end = MarketEnd::Closed;
        (void)co_await async::capture(read_market_frames(s, c, sio, login, end, true));
        // Its own end does not end the wait.
        co_await until_aborted();
    };
    co_await (drain(service, *replaced, socket_io) || subscribe_pending(service));
    log_line("🌐 ✅ Replacing market data connection subscribed - closing the old one");
    co_await replaced->close();
}

async::Task<tl::expected<std::shared_ptr<WebSocketConnection>, std::string>> open_market_socket(
    const MarketDataConfig& config, bool socket_io, ClientTimeouts timeouts, std::string* socket_id) {
    if (socket_io) co_return co_await open_socket_io(config.url, config.access_token, timeouts, socket_id);
    auto opened = co_await WebSocketConnection::open(config.url, timeouts);
    if (opened) co_return std::move(*opened);
    if (opened.error().kind == OpenError::Kind::InvalidUrl)
        co_return tl::make_unexpected("Invalid URL: " + opened.error().reason);
    co_return tl::make_unexpected("Connection failed: " + opened.error().reason);
}

}  // namespace

bool handle_zephrel_auth_result(const WebSocketService& service, const Json& message, LoginWait& login,
                                bool socket_io_event) {
    if (!login.awaiting) return false;
    const Json* answer = login_answer(message, socket_io_event);
    if (!answer) return false;
    login.awaiting = false;

    if (find_member(*answer, "type")->get_ref<const std::string&>() == "auth_failed") {
        const Json* error = find_member(*answer, "error");
        const std::string reason = error && error->is_string() ? error->get<std::string>() : "Authentication failed";
        logf("🔑 ❌ Authentication failed: {}", reason);
        service.stop_retrying();
        service.set_connection_flag(false);
        service.emit("global_connection_status", "disconnected");
        service.emit("connection_error", reason);
        log_line("🛑 Authentication failed - STOPPING all retry attempts");
        return true;
    }
    log_line("🔑 ✅ Authentication successful!");
    service.set_auth_failed(false);
    service.set_connection_flag(true);
    service.emit("global_connection_status", "connected");
    return true;
}

namespace {

async::Task<tl::expected<void, std::string>> market_data_attempt(WebSocketService service) {
    const auto config = service.status().market_config;
    if (!config) co_return tl::make_unexpected(std::string("No configuration"));
    const auto timings = service.timings();
    service.set_connection_state(ConnectionState::Connecting);
    service.emit("global_connection_status", "connecting");

    const bool socket_io = engine_io::uses_socket_io(config->url, config->provider_id);
    std::string socket_id;
    auto opened = co_await open_market_socket(*config, socket_io, timings.client, &socket_id);
    if (!opened) co_return tl::make_unexpected(std::move(opened.error()));
    std::shared_ptr<WebSocketConnection> connection = std::move(*opened);
    // The socket is installed as due to subscribe itself before anything can
    // reach it (the HTTP subscription needs only the Socket.IO id, and the
    // page subscribes once it sees the connected flag): a page's list that
    // came first would be subscribed twice, once by the page and once by
    // the socket.
    service.install_sender(Socket::Market, connection, true);
    service.set_socket_io_id(socket_id.empty() ? std::nullopt : std::optional<std::string>(std::move(socket_id)));

    service.set_connection_state(ConnectionState::Connected);
    const bool zephrel = config->provider_id == "zephrel";
    if (zephrel) {
        log_line("🔑 Zephrel connection established - waiting for authentication...");
    } else {
        service.set_connection_flag(true);
        service.emit("global_connection_status", "connected");
    }

    LoginWait login;
    const auto credentials = service.status().trading_config;
    if (zephrel) {
        if (!credentials) {
            log_line("⚠️ Zephrel connection but no trading credentials available");
            service.stop_retrying();
            service.emit("connection_error", "Missing login credentials");
            log_line("🛑 Missing credentials - STOPPING all retry attempts");
            service.release_sender(Socket::Market, connection);
            connection.reset();
            service.set_connection_state(ConnectionState::Disconnected);
            co_return tl::make_unexpected(std::string("Missing login credentials"));
        }
        co_await send_zephrel_login(service, *connection, *credentials, socket_io, login);
    }

    // Subscribing (HTTP posts of a second or more each with many symbols)
    // runs beside the reading, on this attempt's executor: the server's
    // pings are answered and prices taken from the moment the socket opens,
    // so the idle watchdog never cuts a connection that is still
    // subscribing, and a stop of the attempt ends the subscribing with it.
    // A server that ends its session (it shuts down) gets a new socket,
    // subscribed while the old one is still read, before the old one closes.
    std::shared_ptr<WebSocketConnection> replaced;
    for (;;) {
        MarketEnd end = MarketEnd::Closed;
        auto beside = replaced ? subscribe_then_close(service, std::move(replaced), socket_io) : subscribe_pending(service);
        co_await read_with_heartbeat(read_market_frames(service, *connection, socket_io, login, end), *connection,
                                     service.parser()->heartbeat(), timings.heartbeat_unit, std::move(beside));
        if (end != MarketEnd::EndedByServer) break;
        log_line("🌐 The server ends the session - replacing the market data connection");
        auto next = co_await open_market_socket(*config, socket_io, timings.client, &socket_id);
        if (!next) {
            logf("🌐 ❌ The replacing market data connection failed: {}", next.error());
            co_await connection->close();
            break;
        }
        replaced = std::exchange(connection, std::move(*next));
        service.install_sender(Socket::Market, connection, true);
        service.set_socket_io_id(socket_id.empty() ? std::nullopt : std::optional<std::string>(socket_id));
        login = LoginWait{};
        if (zephrel && credentials) co_await send_zephrel_login(service, *connection, *credentials, socket_io, login);
    }

    service.set_connection_state(ConnectionState::Disconnected);
    service.release_sender(Socket::Market, connection);
    service.set_socket_io_id(std::nullopt);
    if (auto flag = service.connection_status_ref()) {
        flag->set(false);
        log_line("🌐 ❌ Global connection status updated to DISCONNECTED");
    }
    service.emit("global_connection_status", "disconnected");
    co_return Result<void>{};
}

}  // namespace

// The attempt and its socket live on the service's lane: its frames are
// read, parsed and routed there without a thread switch per frame.
async::Task<tl::expected<void, std::string>> run_market_data_connection(WebSocketService service) {
    auto strand = service.lane().strand();
    co_return co_await async::run_on(std::move(strand), market_data_attempt(std::move(service)));
}

}  // namespace quintavo::connect
