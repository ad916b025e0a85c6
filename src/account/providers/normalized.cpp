#include "account/providers/normalized.h"

#include "core/json_codec.h"

namespace quintavo {

template <>
struct json::RecordTraits<providers::NormalizedTicker> {
    using T = providers::NormalizedTicker;
    static constexpr std::string_view name = "NormalizedTicker";
    static constexpr auto fields = std::make_tuple(
        json::field("symbol", &T::symbol), json::field("price", &T::price), json::field("bid_price", &T::bid_price),
        json::field("ask_price", &T::ask_price), json::field("price_change_percent", &T::price_change_percent),
        json::field("price_change", &T::price_change), json::field("open_price", &T::open_price),
        json::field("high_price", &T::high_price), json::field("low_price", &T::low_price),
        json::field("volume", &T::volume), json::field("timestamp", &T::timestamp),
        json::field("market_type", &T::market_type));
};

template <>
struct json::RecordTraits<providers::NormalizedTrade> {
    using T = providers::NormalizedTrade;
    static constexpr std::string_view name = "NormalizedTrade";
    static constexpr auto fields =
        std::make_tuple(json::field("symbol", &T::symbol), json::field("price", &T::price),
                        json::field("quantity", &T::quantity), json::field("is_buyer_maker", &T::is_buyer_maker),
                        json::field("timestamp", &T::timestamp));
};

template <>
struct json::RecordTraits<providers::NormalizedBookTicker> {
    using T = providers::NormalizedBookTicker;
    static constexpr std::string_view name = "NormalizedBookTicker";
    static constexpr auto fields = std::make_tuple(
        json::field("symbol", &T::symbol), json::field("bid_price", &T::bid_price),
        json::field("bid_quantity", &T::bid_quantity), json::field("ask_price", &T::ask_price),
        json::field("ask_quantity", &T::ask_quantity), json::field("timestamp", &T::timestamp));
};

namespace providers {

Json to_json(const NormalizedTicker& ticker) { return json::write(ticker); }
Json to_json(const NormalizedTrade& trade) { return json::write(trade); }
Json to_json(const NormalizedBookTicker& book) { return json::write(book); }

}  // namespace providers
}  // namespace quintavo
