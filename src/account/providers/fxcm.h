#pragma once
// FxcmProvider: FXCM's Socket.IO feed, market data only. FXCM's REST API
// sends each price as an event named after its symbol ("EUR/USD") whose
// argument is a JSON text with "Rates" [bid, ask, high, low], and takes
// subscriptions as HTTP form posts to /subscribe. Peers of the older form
// send "price" quotes (tickers or book tickers) and "tick" events (trades)
// as [name, object] lists and take a Socket.IO "subscribe" event. The
// access token travels in the connection address, so API-key logins are
// refused. The adapter keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/providers/provider_parser.h"

namespace quintavo::providers {

class FxcmProvider final : public ProviderParser {
public:
    std::string name() const override { return "fxcm"; }

    bool is_ticker_message(const Json& message) const override;
    bool is_book_ticker_message(const Json& message) const override;
    bool is_trade_message(const Json& message) const override;
    std::optional<NormalizedTicker> parse_ticker(const Json& message) const override;
    std::optional<NormalizedBookTicker> parse_book_ticker(const Json& message) const override;
    std::optional<NormalizedTrade> parse_trade(const Json& message) const override;

    // One frame subscribing prices and ticks of every symbol.
    std::vector<std::string> build_subscription_messages(const std::vector<std::string>& symbols) const override;
    // One form per symbol: "pairs=EUR%2FUSD".
    std::vector<std::string> subscription_forms(const std::vector<std::string>& symbols) const override;
    // The answer's "pairs", each the pair's current rate as its event
    // carries it: a ticker each.
    std::vector<MarketRecord> subscription_answer_records(const Json& answer) const override;
    tl::expected<std::string, std::string> build_auth_message(std::string_view, std::string_view) const override;
};

namespace fxcm {

// The feed's name of a symbol: EURUSD → EUR/USD, DOGEUSD → DOGE/USD; a
// symbol that already holds "/" and any other symbol stay as they are.
[[nodiscard]] std::string pair_of(std::string_view symbol);

// An RFC 3339 date-time (offset required; "T", "t" or a blank between date
// and time) in Unix milliseconds, digits below the millisecond dropped; none
// for any other text or an instant before the epoch.
[[nodiscard]] std::optional<std::uint64_t> rfc3339_millis(std::string_view text);

}  // namespace fxcm
}  // namespace quintavo::providers
