#pragma once
// The provider-neutral market records that adapters and the TCP market feed
// produce and the market manager emits. Their JSON forms are the payloads of
// "normalized_ticker", "normalized_trade" and "normalized_book_ticker": keys
// in field order, a float that is not finite as null.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace quintavo::providers {

struct NormalizedTicker {
    std::string symbol;
    double price = 0;
    // None when the frame does not carry the figure (null in the event):
    // a figure made up from another would be shown as real.
    std::optional<double> bid_price;
    std::optional<double> ask_price;
    std::optional<double> price_change_percent;
    std::optional<double> price_change;
    std::optional<double> open_price;
    std::optional<double> high_price;
    std::optional<double> low_price;
    std::optional<double> volume;
    std::uint64_t timestamp = 0;  // ms since the Unix epoch
    std::optional<std::string> market_type;
};

struct NormalizedTrade {
    std::string symbol;
    double price = 0;
    double quantity = 0;
    bool is_buyer_maker = false;  // the provider reports the trade as a sell
    std::uint64_t timestamp = 0;
};

struct NormalizedBookTicker {
    std::string symbol;
    double bid_price = 0;
    double bid_quantity = 0;
    double ask_price = 0;
    double ask_quantity = 0;
    std::uint64_t timestamp = 0;
};

[[nodiscard]] Json to_json(const NormalizedTicker& ticker);
[[nodiscard]] Json to_json(const NormalizedTrade& trade);
[[nodiscard]] Json to_json(const NormalizedBookTicker& book);

}  // namespace quintavo::providers
