#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/result.h"
#include "account/connect/websocket/connection_supervisor.h"
#include "account/connect/websocket/connection_support.h"
#include "account/connect/websocket/engine_io.h"
#include "account/connect/websocket/market_data_connection.h"
#include "account/providers/redaction.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/channel.h"
#include "core/async/timer.h"
#include "core/log.h"
#include "core/time_utils.h"

namespace quintavo::connect {
namespace {

using providers::SessionAnswer;

constexpr std::chrono::milliseconds kSubscriptionPause{100};

// True when the message ends the server's session. `parser` is the
// session's own: the account's provider, whatever the market data's is.
bool route_trading_message(const WebSocketService& service, providers::ProviderParser& parser, const Json& message,
                           std::string_view text) {
    const auto trades = service.trade_manager();
    if (!parser.is_trading_message(message)) {
        logf("⚠️ Trading message not recognized by provider: {}", excerpt(text, 50));
        return false;
    }
    if (parser.is_api_response(message)) {
        // An answer without a text id (a null one tells of a revoked session)
        // is still an answer: the adapter reads it under the empty id.
        (void)parser.handle_api_response(message, parser.response_id(message).value_or(""), trades.get());
        return false;
    }
    if (parser.is_user_data_event(message)) (void)parser.handle_user_data_event(message, trades.get());
    return parser.ends_session(message);
}

// True when the frame ends the server's session.
bool handle_trading_text(const WebSocketService& service, providers::ProviderParser& parser,
                         const tl::expected<Json, std::string>& message, std::string_view text) {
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
    return route_trading_message(service, parser, *message, text);
}

// How the reading of one trading socket ended.
enum class SessionEnd { Closed, Failed, EndedByServer, Refused, Streaming };

// One trading socket from its logon on: the logon, the private
// subscriptions (beside the reading, after the logon's answer where the
// adapter reads it), a logon again with the server's clock after a refusal
// for its time, and the account messages. Its tasks run on one executor.
struct TradingSession {
    WebSocketService service;
    std::shared_ptr<providers::ProviderParser> parser;
    TradingConfig credentials;
    std::shared_ptr<WebSocketConnection> connection;
    LoginWait login;
    bool subscriptions_wait = false;  // for the logon's answer
    bool subscribing = false;         // the private subscriptions were started
    // Told of the logon's acceptance while the subscribing waits for it.
    std::optional<async::Sender<bool>> logon_accepted;
    bool streaming = false;           // logged on and subscribed
    bool clock_asked = false;         // once per socket
    std::int64_t clock_asked_at = 0;
    bool delivered = false;
    std::string refusal;

    async::Task<tl::expected<void, std::string>> send_subscriptions() {
        auto subscriptions = parser->private_subscription_messages();
        for (auto& subscription : subscriptions) {
            if (auto sent = co_await connection->send_text(std::move(subscription)); !sent)
                co_return tl::make_unexpected("Failed to send subscription: " + sent.error());
            co_await async::sleep_for(kSubscriptionPause);
        }
        log_line("📡 ✅ Private subscriptions sent via provider");
        // An adapter that answers the subscription says when it streams.
        if (!parser->subscribes_after_logon()) streaming = true;
        co_return tl::expected<void, std::string>{};
    }

    // The private subscriptions, once per socket: at once, or once the
    // logon's answer accepted it. Runs beside the reading, so the socket is
    // read (its pings answered, the idle watchdog fed) while it subscribes.
    async::Task<void> subscribe() {
        if (subscribing) co_return;
        subscribing = true;
        if (subscriptions_wait) {
            auto [accepted, acceptance] = async::make_channel<bool>();
            logon_accepted.emplace(std::move(accepted));
            const auto answer = co_await acceptance.recv();
            logon_accepted.reset();
            if (!answer) co_return;
        }
        // A failed send is the reading's to notice: the socket is gone.
        if (auto sent = co_await send_subscriptions(); !sent) logf("💼 ❌ {}", sent.error());
    }

    // Sends the logon; the private subscriptions follow beside the reading.
    async::Task<tl::expected<void, std::string>> log_on() {
        auto auth = parser->build_auth_message_at(credentials.api_key, credentials.api_secret, service.clock_offset());
        const bool broker_login = parser->name() == "zephrel";
        if (auth) {
            if (auto sent = co_await connection->send_text(std::move(*auth)); !sent)
                co_return tl::make_unexpected("Failed to send auth: " + sent.error());
            log_line("🔑 ✅ Authentication request sent via provider");
            login.awaiting = broker_login;
            subscriptions_wait = parser->subscribes_after_logon();
            co_return tl::expected<void, std::string>{};
        }
        co_return tl::make_unexpected("Authentication failed: " + auth.error());
    }

    // What the session does on an answer to its own requests; an end of the
    // reading, or none to read on.
    async::Task<std::optional<SessionEnd>> act_on(const SessionAnswer& answer) {
        using Request = SessionAnswer::Request;
        if (answer.request == Request::PublicSubscription) co_return std::nullopt;
        if (answer.request == Request::Logon && answer.accepted) {
            if (!subscriptions_wait) co_return std::nullopt;
            subscriptions_wait = false;
            if (logon_accepted) (void)logon_accepted->send(true);
            co_return std::nullopt;
        }
        if (answer.request == Request::AccountSubscription && answer.accepted) {
            streaming = true;
            co_return std::nullopt;
        }
        if (answer.request == Request::Logon && answer.clock && !clock_asked) {
            if (auto request = parser->server_time_request()) {
                clock_asked = true;
                clock_asked_at = time_utils::now_millis();
                log_line("🔑 ⏱️ Logon refused for its time - asking the server's clock");
                if (auto sent = co_await connection->send_text(std::move(*request)); sent) co_return std::nullopt;
            }
        }
        if (answer.request == Request::ServerTime && answer.accepted && answer.server_time && clock_asked) {
            // The server read its clock about half-way through the round trip.
            const auto local = (clock_asked_at + time_utils::now_millis()) / 2;
            const std::chrono::milliseconds offset(*answer.server_time - local);
            service.set_clock_offset(offset);
            logf("🔑 Logging on again with the server's clock ({} ms from ours)", offset.count());
            auto auth = parser->build_auth_message_at(credentials.api_key, credentials.api_secret, offset);
            if (auth && co_await connection->send_text(std::move(*auth))) co_return std::nullopt;
            co_return SessionEnd::Failed;
        }
        if (answer.accepted) co_return std::nullopt;
        refusal = report_refusal(service, Socket::Trading, answer);
        co_return SessionEnd::Refused;
    }

    async::Task<std::optional<SessionEnd>> handle_text(std::string_view text) {
        if (!delivered) {
            delivered = true;
            service.note_delivery(Socket::Trading);
        }
        const auto message = parse_json(text);
        if (message && handle_zephrel_auth_result(service, *message, login, false)) co_return std::nullopt;
        if (message && parser->is_heartbeat_answer(*message)) co_return std::nullopt;
        const bool ended = handle_trading_text(service, *parser, message, text);
        if (message)
            if (auto answer = parser->session_answer(*message))
                if (auto end = co_await act_on(*answer)) co_return end;
        if (ended) co_return SessionEnd::EndedByServer;
        co_return std::nullopt;
    }

    // Reads frames one at a time until the socket ends, the server ends the
    // session, the service refuses it, or (with `until_streaming`) the
    // session is logged on and subscribed: at an answer to the subscription,
    // or, for an adapter whose subscriptions are not answered, at the first
    // frame after they went out.
    async::Task<SessionEnd> read(bool until_streaming) {
        for (;;) {
            if (until_streaming && streaming) co_return SessionEnd::Streaming;
            auto frame = co_await connection->read();
            switch (frame.kind) {
            case InboundFrame::Kind::Text:
                if (auto end = co_await handle_text(frame.text)) co_return *end;
                break;
            case InboundFrame::Kind::Binary:
                break;
            case InboundFrame::Kind::Closed:
                log_line("💼 Trading WebSocket closed");
                co_return SessionEnd::Closed;
            case InboundFrame::Kind::Failed:
                logf("💼 ❌ Trading WebSocket error: {}", frame.text);
                service.emit("connection_error", read_error_class(frame.text, "Trading"));
                co_return SessionEnd::Failed;
            }
        }
    }
};

async::Task<void> read_with_keepalive(TradingSession& session, SessionEnd& end, bool until_streaming) {
    auto reading = [](TradingSession& s, SessionEnd& out, bool until) -> async::Task<void> {
        out = co_await s.read(until);
    };
    co_await read_with_heartbeat(reading(session, end, until_streaming), *session.connection,
                                 session.parser->heartbeat(), session.service.timings().heartbeat_unit,
                                 session.subscribe());
}

// A socket opened and its logon sent.
async::Task<tl::expected<std::unique_ptr<TradingSession>, std::string>> open_session(const WebSocketService& service) {
    auto fail = [](std::string text) { return tl::make_unexpected(std::move(text)); };
    const auto config = service.status().trading_config;
    if (!config) co_return fail("No trading configuration");
    logf("💼 Attempting trading connection to: {}", engine_io::redact_url(config->trading_url));
    auto opened = co_await WebSocketConnection::open(config->trading_url, service.timings().client);
    if (!opened) {
        if (opened.error().kind == OpenError::Kind::InvalidUrl)
            co_return fail("Invalid trading URL: " + opened.error().reason);
        co_return fail("Trading connection failed: " + opened.error().reason);
    }
    // Until it is installed, the connection is the attempt's alone: a
    // failure on the way drops it, which closes the socket. The session
    // reads and logs on with its account's provider, never with whatever
    // provider the market data was switched to since.
    std::shared_ptr<providers::ProviderParser> parser = service.parser();
    if (parser->name() != config->provider_id) parser = providers::create_provider_parser(config->provider_id);
    auto session = std::make_unique<TradingSession>(TradingSession{.service = service, .parser = std::move(parser)});
    session->connection = std::move(*opened);
    log_line("💼 ✅ Trading WebSocket API connected");

    const auto credentials = service.status().trading_config;
    if (!credentials) co_return fail("No trading configuration available for authentication");
    if (credentials->provider_id != config->provider_id) co_return fail("The trading configuration changed");
    session->credentials = *credentials;
    if (auto logged = co_await session->log_on(); !logged) co_return fail(std::move(logged.error()));
    co_return std::move(session);
}

// What replaced a session the server ended: the new one, or none (then
// the refusal that stopped it, if the service refused it).
struct Replacement {
    std::unique_ptr<TradingSession> session;
    std::optional<std::string> refusal;
};

// The server ends the session (it shuts down): a new socket is opened,
// logged on and subscribed while the old one is still read, and only then
// is the old one closed, so no account event of the gap is lost. The old
// one is closed either way.
async::Task<Replacement> hand_over(std::unique_ptr<TradingSession> old) {
    using namespace boost::asio::experimental::awaitable_operators;
    const WebSocketService service = old->service;
    auto next = co_await open_session(service);
    if (!next) {
        logf("💼 ❌ The replacing trading connection failed: {}", next.error());
        service.release_sender(Socket::Trading, old->connection);
        co_return Replacement{};
    }
    // The old socket is read until the new one streams; its own end does not
    // end the wait.
    auto drain = [](TradingSession& s) -> async::Task<void> {
        (void)co_await s.read(false);
        co_await until_aborted();
    };
    SessionEnd end = SessionEnd::Closed;
    co_await (async::capture(drain(*old)) || read_with_keepalive(**next, end, true));
    if (end != SessionEnd::Streaming) {
        service.release_sender(Socket::Trading, old->connection);
        if (end == SessionEnd::Refused) co_return Replacement{nullptr, std::move((*next)->refusal)};
        co_return Replacement{};
    }
    service.install_sender(Socket::Trading, (*next)->connection);
    log_line("💼 ✅ Replacing trading connection up - closing the old one");
    old.reset();
    co_return Replacement{std::move(*next), std::nullopt};
}

}  // namespace

async::Task<tl::expected<void, std::string>> run_trading_connection(WebSocketService service) {
    auto opened = co_await open_session(service);
    if (!opened) co_return tl::make_unexpected(std::move(opened.error()));
    std::unique_ptr<TradingSession> session = std::move(*opened);
    service.install_sender(Socket::Trading, session->connection);
    for (;;) {
        SessionEnd end = SessionEnd::Closed;
        co_await read_with_keepalive(*session, end, false);
        if (end == SessionEnd::Refused) {
            service.release_sender(Socket::Trading, session->connection);
            co_await session->connection->close();
            co_return tl::make_unexpected(std::move(session->refusal));
        }
        if (end != SessionEnd::EndedByServer) break;
        log_line("💼 The server ends the session - replacing the trading connection");
        auto next = co_await hand_over(std::move(session));
        if (next.refusal) co_return tl::make_unexpected(std::move(*next.refusal));
        if (!next.session) {
            log_line("💼 Trading connection ended");
            co_return Result<void>{};
        }
        session = std::move(next.session);
    }
    service.release_sender(Socket::Trading, session->connection);
    log_line("💼 Trading connection ended");
    co_return Result<void>{};
}

}  // namespace quintavo::connect
