#pragma once
// ProviderParser: the one interface through which a connection service
// speaks to a market-data or trading provider. One adapter per provider;
// the operations below are listed in their fixed table order. Adapters keep
// no state their operations read, so one adapter serves calls from any
// thread. An operation an adapter does not implement gives the neutral
// answer: false for a test, none for a parse or an optional text, an empty
// list, and no effect (false) for the two handlers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "account/providers/normalized.h"
#include "core/json.h"

namespace quintavo::trademanager {
class TradeManager;
}

namespace quintavo::providers {

// Account-level records of the parse operations; adapters turn them into
// trading records where they use them.
struct BalanceUpdate {
    std::string asset;
    double total = 0;
    double available = 0;
    double locked = 0;
    std::uint64_t timestamp = 0;
    std::string provider;
};

struct PositionUpdate {
    std::string asset;  // the asset, or the symbol of a derivatives position
    double free = 0;
    double locked = 0;
    std::uint64_t timestamp = 0;
    std::string provider;
};

struct OrderUpdate {
    std::string order_id;
    std::string client_order_id;
    std::string symbol;
    std::string side;
    std::string order_type;
    std::string status;
    double quantity = 0;
    double price = 0;
    double executed_quantity = 0;
    double average_price = 0;
    double commission = 0;
    std::string commission_asset;
    std::string execution_type;
    std::string reject_reason;
    std::optional<std::uint64_t> trade_id;
    std::uint64_t timestamp = 0;
    std::string provider;
};

struct AccountUpdate {
    std::string account_type;
    std::vector<BalanceUpdate> balances;
    double total_wallet_balance = 0;
    double total_unrealized_pnl = 0;
    double total_margin_balance = 0;
    double total_initial_margin = 0;
    double total_order_initial_margin = 0;
    std::uint64_t timestamp = 0;
    bool can_trade = false;
    bool can_withdraw = false;
    bool can_deposit = false;
    std::string provider;
};

struct ListStatusUpdate {
    std::string order_list_id;
    std::string list_status_type;
    std::string list_client_order_id;
    std::string symbol;
    std::vector<OrderUpdate> orders;
    std::uint64_t timestamp = 0;
    std::string provider;
};

using trademanager::TradeManager;

// A market record read straight from a frame's text; monostate: none.
using MarketRecord = std::variant<std::monostate, NormalizedTicker, NormalizedTrade, NormalizedBookTicker>;

// A frame a service wants every `period` on each of its sockets, without
// which it drops a quiet connection.
struct Heartbeat {
    std::string frame;
    std::chrono::seconds period{0};
};

// What an answer says of a request the connection made for its own session:
// the logon, the account subscription, a public subscription, or the
// server's clock.
struct SessionAnswer {
    enum class Request { Logon, AccountSubscription, PublicSubscription, ServerTime };
    Request request = Request::Logon;
    bool accepted = false;
    // A refusal: the service's own words, and whether retrying can mend it
    // (a wrong key, a bad signature or a missing permission cannot).
    std::string reason;
    bool final = false;
    // The refusal names the request's time: ask the server's clock and log
    // on once more with it.
    bool clock = false;
    // The symbols of a refused public subscription, when the answer names
    // them; otherwise the connection names every symbol it asked for.
    std::vector<std::string> symbols;
    std::optional<std::int64_t> server_time;  // ServerTime, ms since the epoch
    // PublicSubscription: the id of the request answered, when it carries one.
    std::optional<std::uint64_t> request_id;
};

// One control request of the market-data connection: its frame and the
// topics it subscribes or unsubscribes.
struct TopicRequest {
    std::string frame;
    std::vector<std::string> topics;
};

// Readable bytes that follow the text handed to read_market_frame.
inline constexpr std::size_t kFramePadding = 64;

class ProviderParser {
public:
    virtual ~ProviderParser() = default;

    virtual std::optional<NormalizedTicker> parse_ticker(const Json&) const { return std::nullopt; }
    virtual std::optional<NormalizedTrade> parse_trade(const Json&) const { return std::nullopt; }
    // Every trade of a frame, in order, for a provider that sends several in
    // one; by default the one parse_trade reads.
    virtual std::vector<NormalizedTrade> parse_trades(const Json& message) const {
        std::vector<NormalizedTrade> trades;
        if (auto trade = parse_trade(message)) trades.push_back(std::move(*trade));
        return trades;
    }
    virtual std::optional<NormalizedBookTicker> parse_book_ticker(const Json&) const { return std::nullopt; }
    // Frames to send on the market-data connection, in sending order.
    virtual std::vector<std::string> build_subscription_messages(const std::vector<std::string>&) const { return {}; }
    // Form bodies to post, one request each, to the feed's HTTP /subscribe
    // with the Socket.IO session's bearer token, after the frames above.
    virtual std::vector<std::string> subscription_forms(const std::vector<std::string>&) const { return {}; }
    // For a service whose connection holds topics (and refuses one it
    // already holds): the topics of `symbols`, in sending order; none when
    // the service takes the whole list each time (the frames above).
    virtual std::vector<std::string> subscription_topics(const std::vector<std::string>&) const { return {}; }
    // The requests subscribing (or unsubscribing) `topics`, each with its
    // own id: the first `first_id`, the next one the next number. Their
    // answers carry the id (session_answer's request_id).
    virtual std::vector<TopicRequest> topic_requests(const std::vector<std::string>& /*topics*/, bool /*subscribe*/,
                                                     std::uint64_t /*first_id*/) const {
        return {};
    }
    // The least time between two control frames the connection sends: the
    // service drops a connection that sends faster.
    virtual std::chrono::milliseconds control_frame_interval() const { return std::chrono::milliseconds(100); }
    // The market records an accepted /subscribe answer carries (the pairs'
    // current quotes), to be shown before the pair next ticks.
    virtual std::vector<MarketRecord> subscription_answer_records(const Json&) const { return {}; }
    // "binance", "bybit", "fxcm" or "zephrel".
    virtual std::string name() const = 0;
    virtual bool is_ticker_message(const Json&) const { return false; }
    virtual bool is_trade_message(const Json&) const { return false; }
    virtual bool is_book_ticker_message(const Json&) const { return false; }
    virtual std::optional<BalanceUpdate> parse_balance_update(const Json&) const { return std::nullopt; }
    virtual std::optional<PositionUpdate> parse_position_update(const Json&) const { return std::nullopt; }
    virtual std::optional<OrderUpdate> parse_order_update(const Json&) const { return std::nullopt; }
    virtual bool is_balance_event(const Json&) const { return false; }
    virtual bool is_position_event(const Json&) const { return false; }
    virtual bool is_order_event(const Json&) const { return false; }
    virtual std::optional<AccountUpdate> parse_account_update(const Json&) const { return std::nullopt; }
    virtual std::optional<ListStatusUpdate> parse_list_status(const Json&) const { return std::nullopt; }
    virtual bool is_account_update_event(const Json&) const { return false; }
    virtual bool is_list_status_event(const Json&) const { return false; }
    // The login frame of the trading connection: an API key and secret, or
    // for the broker server the account number and the password.
    virtual tl::expected<std::string, std::string> build_auth_message(std::string_view credential,
                                                                      std::string_view secret) const = 0;
    // The login frame as build_auth_message makes it, with the local clock
    // moved by `clock_offset` (the server's time minus ours).
    virtual tl::expected<std::string, std::string> build_auth_message_at(std::string_view credential,
                                                                         std::string_view secret,
                                                                         std::chrono::milliseconds clock_offset) const {
        (void)clock_offset;
        return build_auth_message(credential, secret);
    }
    // True when the private subscriptions wait for session_answer to accept
    // the logon; otherwise they follow the login frame at once.
    virtual bool subscribes_after_logon() const { return false; }
    // The request for the server's clock, if the API has one.
    virtual std::optional<std::string> server_time_request() const { return std::nullopt; }
    // The answer to one of the session's own requests, for the connection to
    // act on (the adapter's handlers still log it).
    virtual std::optional<SessionAnswer> session_answer(const Json&) const { return std::nullopt; }
    // Why the service would refuse to subscribe `symbols` on one connection
    // (too many streams), said before anything is sent; none when it would not.
    virtual std::optional<std::string> subscription_refusal(const std::vector<std::string>&) const {
        return std::nullopt;
    }
    virtual std::vector<std::string> private_subscription_messages() const { return {}; }
    virtual std::optional<std::string> account_status_request() const { return std::nullopt; }
    virtual bool is_trading_message(const Json&) const { return false; }
    virtual bool is_api_response(const Json&) const { return false; }
    virtual bool is_user_data_event(const Json&) const { return false; }
    virtual std::optional<std::string> event_type(const Json&) const { return std::nullopt; }
    virtual std::optional<std::string> response_id(const Json&) const { return std::nullopt; }
    // Applies an account event to the trade manager (which may be absent);
    // true when the adapter took the message.
    virtual bool handle_user_data_event(const Json&, TradeManager*) { return false; }
    virtual bool handle_api_response(const Json&, std::string_view /*request_id*/, TradeManager*) { return false; }
    // True for a message by which the server ends the session's stream: the
    // connection that received it is closed and replaced as after a drop.
    virtual bool ends_session(const Json&) const { return false; }

    // The market record of a frame of the market-data connection, read from
    // its text without building a JSON value, for the frames the adapter
    // can tell for certain are plain market records; `text` is followed by
    // kFramePadding readable bytes. None for anything else (account data,
    // an unusual shape, text that is not JSON): the connection then parses
    // the frame and asks the operations above, so a record given here is
    // the one they would give.
    virtual MarketRecord read_market_frame(std::string_view /*text*/) const { return {}; }

    // The keep-alive the connections send, if the service needs one, and the
    // test for its answer, which the connections take without a word.
    virtual std::optional<Heartbeat> heartbeat() const { return std::nullopt; }
    virtual bool is_heartbeat_answer(const Json&) const { return false; }
};

// The adapter for a provider id: "binance", "bybit", "fxcm" and "zephrel"
// by exact comparison; any other id, the empty one included, selects
// Binance.
[[nodiscard]] std::unique_ptr<ProviderParser> create_provider_parser(std::string_view provider_id);

}  // namespace quintavo::providers
