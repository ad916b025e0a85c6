#pragma once
// BinanceProvider: the adapter for Binance's market streams (raw and
// combined form), its user data stream and its WebSocket API (Ed25519
// logon, user-data subscription, account status). Stateless: every call
// depends only on its arguments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/providers/provider_parser.h"
#include "account/trademanager/live/live_orders.h"

namespace quintavo::providers {

class BinanceProvider final : public ProviderParser {
public:
    std::optional<NormalizedTicker> parse_ticker(const Json& message) const override;
    std::optional<NormalizedTrade> parse_trade(const Json& message) const override;
    std::optional<NormalizedBookTicker> parse_book_ticker(const Json& message) const override;
    // One SUBSCRIBE request: a ticker and a book-ticker stream per symbol.
    std::vector<std::string> build_subscription_messages(const std::vector<std::string>& symbols) const override;
    // "<symbol>@ticker" and "<symbol>@bookTicker" of each symbol, in lower case.
    std::vector<std::string> subscription_topics(const std::vector<std::string>& symbols) const override;
    // One SUBSCRIBE or UNSUBSCRIBE naming every topic, with the numeric id.
    std::vector<TopicRequest> topic_requests(const std::vector<std::string>& topics, bool subscribe,
                                             std::uint64_t first_id) const override;
    // The service takes 5 incoming messages a second (its pings' answers
    // among them) and disconnects beyond: at most 4 control frames.
    std::chrono::milliseconds control_frame_interval() const override { return std::chrono::milliseconds(250); }
    std::string name() const override { return "binance"; }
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
    std::optional<ListStatusUpdate> parse_list_status(const Json& message) const override;
    bool is_account_update_event(const Json& message) const override;
    bool is_list_status_event(const Json& message) const override;

    // The signed session.logon request; `secret` is the Ed25519 private key
    // as PEM text.
    tl::expected<std::string, std::string> build_auth_message(std::string_view api_key,
                                                              std::string_view secret) const override;
    // The logon timed by the local clock moved by `clock_offset`.
    tl::expected<std::string, std::string> build_auth_message_at(std::string_view api_key, std::string_view secret,
                                                                 std::chrono::milliseconds clock_offset) const override;
    bool subscribes_after_logon() const override { return true; }
    std::optional<std::string> server_time_request() const override;
    // The answers to the logon, the user-data subscription, the clock
    // request and a SUBSCRIBE (numeric id); a session revoked by an answer
    // without id is a refused logon.
    std::optional<SessionAnswer> session_answer(const Json& message) const override;
    // A connection carries at most 1024 streams, two per symbol.
    std::optional<std::string> subscription_refusal(const std::vector<std::string>& symbols) const override;
    std::vector<std::string> private_subscription_messages() const override;
    std::optional<std::string> account_status_request() const override;
    // An answer (an "id") or an account event (an "e" that names no market
    // event), the latter also wrapped as the WebSocket API delivers it.
    bool is_trading_message(const Json& message) const override;
    bool is_api_response(const Json& message) const override;
    bool is_user_data_event(const Json& message) const override;
    std::optional<std::string> event_type(const Json& message) const override;
    std::optional<std::string> response_id(const Json& message) const override;
    bool handle_user_data_event(const Json& message, TradeManager* trades) override;
    bool handle_api_response(const Json& message, std::string_view request_id, TradeManager* trades) override;
    // eventStreamTerminated and serverShutdown, wrapped or not.
    bool ends_session(const Json& message) const override;

    // Tickers, trades and book tickers of the raw and the combined form,
    // read with simdjson's on-demand parser (binance_frames.cpp).
    MarketRecord read_market_frame(std::string_view text) const override;
};

namespace binance {

// Reads a Binance number field: a JSON text holding a whole decimal or
// inf/infinity/nan; anything else (a JSON number too) reads as nothing.
[[nodiscard]] std::optional<double> read_number_text(const Json* value);
// The same for the text itself.
[[nodiscard]] std::optional<double> read_number_text(std::string_view text);

// How late the server may take the logon (the API allows up to 60 s).
inline constexpr std::int64_t kRecvWindowMs = 10000;
// The streams one connection may carry.
inline constexpr std::size_t kStreamsPerConnection = 1024;

// The logon request for a given logon time in milliseconds.
[[nodiscard]] tl::expected<std::string, std::string> build_logon_request(std::string_view api_key,
                                                                         std::string_view secret,
                                                                         std::int64_t timestamp);

// The trade manager's order report for an execution report.
[[nodiscard]] trademanager::OrderStatusUpdate order_status_update(const OrderUpdate& update);

// Every asset of an "outboundAccountPosition" event that reads, in order.
[[nodiscard]] std::vector<PositionUpdate> position_updates(const Json& message);

// True for the name of a 24-hour ticker stream ("<symbol>@ticker").
[[nodiscard]] bool is_day_ticker_stream(std::string_view stream);

// True when `type` is the event type of a market stream.
[[nodiscard]] bool is_market_event_type(std::string_view type);

}  // namespace binance

}  // namespace quintavo::providers
