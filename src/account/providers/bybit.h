#pragma once
// BybitProvider: the adapter for Bybit's version 5 WebSocket streams.
// Public side: grouped topic subscriptions and the ticker, public-trade and
// best bid/ask parsers. Private side: the signed login, the four private
// subscriptions, the answers to those operations, the account records and
// the private topics applied to the live managers.
//
// Bybit's ticker and order-book streams send a snapshot and then deltas
// that carry only what changed, so the adapter remembers, for each symbol
// whose snapshot came (however it was subscribed), the last ticker fields
// and the book: a delta's missing fields come from there, and a book's best
// levels from its snapshot and deltas in update order. A ticker delta with
// no snapshot gives only what it carries; a figure no frame carried is
// null. That memory, bounded in symbols (the least recently used goes
// first), is the one state of the adapter, behind its own lock; every other
// operation reads only its arguments and the clock.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "account/providers/provider_parser.h"
#include "core/locked.h"
#include "core/seeded_hash.h"

namespace quintavo::providers {

class BybitProvider final : public ProviderParser {
public:
    // Unix milliseconds of the UTC clock; tests pin it.
    using Clock = std::function<std::uint64_t()>;
    BybitProvider();
    explicit BybitProvider(Clock clock);

    std::optional<NormalizedTicker> parse_ticker(const Json& message) const override;
    // The first trade of a frame; parse_trades gives all of them.
    std::optional<NormalizedTrade> parse_trade(const Json& message) const override;
    std::vector<NormalizedTrade> parse_trades(const Json& message) const override;
    std::optional<NormalizedBookTicker> parse_book_ticker(const Json& message) const override;
    // Per kind (tickers, then public trades, then best bid/ask), one frame
    // per group of at most 10 symbols.
    std::vector<std::string> build_subscription_messages(const std::vector<std::string>& symbols) const override;
    // "tickers.<symbol>" of every symbol, then "publicTrade.<symbol>", then
    // "orderbook.1.<symbol>".
    std::vector<std::string> subscription_topics(const std::vector<std::string>& symbols) const override;
    // A "subscribe" or "unsubscribe" per kind of topic and at most 10 topics,
    // each with "req_id" "market-<id>". The service refuses a whole frame
    // naming a topic the connection already holds.
    std::vector<TopicRequest> topic_requests(const std::vector<std::string>& topics, bool subscribe,
                                             std::uint64_t first_id) const override;
    std::string name() const override { return "bybit"; }
    bool is_ticker_message(const Json& message) const override;
    bool is_trade_message(const Json& message) const override;
    bool is_book_ticker_message(const Json& message) const override;

    std::optional<BalanceUpdate> parse_balance_update(const Json& message) const override;
    std::optional<PositionUpdate> parse_position_update(const Json& message) const override;
    std::optional<OrderUpdate> parse_order_update(const Json& message) const override;
    bool is_balance_event(const Json& message) const override;
    bool is_position_event(const Json& message) const override;
    bool is_order_event(const Json& message) const override;
    std::optional<AccountUpdate> parse_account_update(const Json& message) const override;
    bool is_account_update_event(const Json& message) const override;
    // Never fails; valid for 10 s from now.
    tl::expected<std::string, std::string> build_auth_message(std::string_view api_key,
                                                              std::string_view api_secret) const override;
    // Valid for 10 s from now by the local clock moved by `clock_offset`
    // (the server's time minus ours): the server judges the expiry by its own.
    tl::expected<std::string, std::string> build_auth_message_at(std::string_view api_key, std::string_view api_secret,
                                                                 std::chrono::milliseconds clock_offset) const override;
    // A ping with "req_id" "time": the private stream's pong carries the
    // server's time in milliseconds.
    std::optional<std::string> server_time_request() const override;
    // One frame per private topic, each with the account's "req_id".
    std::vector<std::string> private_subscription_messages() const override;
    // The private subscriptions wait for the logon's {"op":"auth","success":true}.
    bool subscribes_after_logon() const override { return true; }
    bool is_trading_message(const Json& message) const override;
    bool is_api_response(const Json& message) const override;
    bool is_user_data_event(const Json& message) const override;
    std::optional<std::string> event_type(const Json& message) const override;
    std::optional<std::string> response_id(const Json& message) const override;
    // The private topics "order", "wallet", "position" and "execution" into
    // the live managers; false for anything else or without a trade manager.
    bool handle_user_data_event(const Json& message, TradeManager* trades) override;
    // Logs the outcome of a subscribe, auth or pong answer; changes nothing.
    bool handle_api_response(const Json& message, std::string_view request_id, TradeManager* trades) override;
    // The answer to an "auth" or a "subscribe", told apart by its "req_id"
    // (the market's or the account's); a refusal ("Params Error", "Request
    // not authorized", "Invalid symbol :[tickers.X]" naming X) is final for
    // an invalid key, a wrong signature or a permission. Without our
    // "req_id" only a refusal is an answer: one naming market topics is the
    // symbols', any other the account's. A refused "auth" that is not final
    // may be the clock's (an expiry the server's time has passed): the
    // connection asks the server's time once; the pong of that request is
    // the ServerTime answer.
    std::optional<SessionAnswer> session_answer(const Json& message) const override;
    // {"op":"ping"} every 20 s; the public streams answer with "op" "ping"
    // and "ret_msg" "pong", the private one with "op" "pong" (not the
    // answer to the clock request, which is the session's).
    std::optional<Heartbeat> heartbeat() const override;
    bool is_heartbeat_answer(const Json& message) const override;

    // The ticker fields read from a frame, in the order of kTickerKeys.
    using TickerFields = std::array<std::optional<double>, 10>;
    // One order book: bids best (highest) first, asks best (lowest) first.
    struct Book {
        std::string symbol;
        std::map<double, double, std::greater<>> bids;
        std::map<double, double> asks;
        std::uint64_t update = 0;  // "u" of the last frame applied
        std::uint64_t used = 0;    // Memory::uses when a frame last applied to it
    };

private:
    struct Memory {
        struct Ticker {
            TickerFields fields;
            std::uint64_t used = 0;
        };
        TextMap<Ticker> tickers;  // by symbol
        TextMap<Book> books;      // by topic: each depth is its own stream
        // Counts the frames applied: at the bound, the entry least recently
        // used makes room for a new snapshot.
        std::uint64_t uses = 0;
    };

    Clock clock_;
    mutable Locked<Memory> memory_;  // guards the remembered tickers and books
};

// The login frame for an expiry in Unix milliseconds: {"args":[key, expiry,
// signature],"op":"auth"}, signed over "GET/realtime" followed by the expiry.
[[nodiscard]] std::string build_bybit_auth(std::string_view api_key, std::string_view api_secret,
                                           std::uint64_t expiry);

// HMAC-SHA-256 of `message` keyed with `key`, as 64 lower-case hex digits.
[[nodiscard]] std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace quintavo::providers
