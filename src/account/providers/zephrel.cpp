#include "account/providers/zephrel.h"

#include <charconv>
#include <limits>

#include "account/providers/zephrel_fields.h"

namespace quintavo::providers {

using namespace zephrel;

namespace zephrel {

// The connection hands on a Socket.IO "message" event's data; a list (any
// other event) has no kind.
const Json* message_body(const Json& message) {
    if (!message.is_object()) return nullptr;
    const Json* type = find_member(message, "type");
    return type && type->is_string() ? &message : nullptr;
}

}  // namespace zephrel

namespace {

// Optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> read_account_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The best level of a "bids" or "asks" list: price required, size 0 when
// it is not a number.
std::optional<std::pair<double, double>> best_level(const Json* levels) {
    if (!levels || !levels->is_array() || levels->empty()) return std::nullopt;
    const Json& first = (*levels)[0];
    if (!first.is_array() || first.size() < 2) return std::nullopt;
    auto price = number(&first[0]);
    if (!price) return std::nullopt;
    return std::pair{*price, number(&first[1]).value_or(0)};
}

}  // namespace

bool ZephrelProvider::is_ticker_message(const Json& message) const { return is_kind(message_body(message), "Tick"); }

bool ZephrelProvider::is_trade_message(const Json& message) const { return is_kind(message_body(message), "Trade"); }

bool ZephrelProvider::is_book_ticker_message(const Json& message) const {
    const Json* body = message_body(message);
    return is_kind(body, "Tick") || is_kind(body, "Depth");
}

std::optional<NormalizedTicker> ZephrelProvider::parse_ticker(const Json& message) const {
    const Json* body = message_body(message);
    if (!is_kind(body, "Tick")) return std::nullopt;
    auto symbol = text(find_member(*body, "symbol"));
    auto last = number(find_member(*body, "last"));
    if (!symbol || !last) return std::nullopt;
    auto bid = present_number(find_member(*body, "bid"), 0);
    if (!bid) return std::nullopt;
    auto ask = present_number(find_member(*body, "ask"), 0);
    if (!ask) return std::nullopt;
    auto volume = present_number(find_member(*body, "volume"), 0);
    if (!volume) return std::nullopt;
    NormalizedTicker ticker;
    ticker.symbol = std::move(*symbol);
    ticker.price = *last;
    ticker.bid_price = *bid;
    ticker.ask_price = *ask;
    // The broker's tick carries no day figures: they stay unknown (null),
    // never made up from the price.
    ticker.volume = *volume;
    ticker.timestamp = timestamp_or_now(find_member(*body, "timestamp"));
    ticker.market_type = "Mixed";
    return ticker;
}

std::optional<NormalizedTrade> ZephrelProvider::parse_trade(const Json& message) const {
    const Json* body = message_body(message);
    if (!is_kind(body, "Trade")) return std::nullopt;
    auto symbol = text(find_member(*body, "symbol"));
    if (!symbol) return std::nullopt;
    auto price = number(find_member(*body, "price"));
    if (!price) return std::nullopt;
    auto quantity = number(find_member(*body, "quantity"));
    if (!quantity) return std::nullopt;
    auto side = text(find_member(*body, "side"));
    if (!side) return std::nullopt;
    return NormalizedTrade{std::move(*symbol), *price, *quantity, *side == "sell",
                           timestamp_or_now(find_member(*body, "timestamp"))};
}

std::optional<NormalizedBookTicker> ZephrelProvider::parse_book_ticker(const Json& message) const {
    const Json* body = message_body(message);
    if (is_kind(body, "Depth")) {
        auto symbol = text(find_member(*body, "symbol"));
        if (!symbol) return std::nullopt;
        auto bid = best_level(find_member(*body, "bids"));
        if (!bid) return std::nullopt;
        auto ask = best_level(find_member(*body, "asks"));
        if (!ask) return std::nullopt;
        return NormalizedBookTicker{std::move(*symbol), bid->first, bid->second, ask->first, ask->second,
                                    timestamp_or_now(find_member(*body, "timestamp"))};
    }
    if (is_kind(body, "Tick")) {
        auto symbol = text(find_member(*body, "symbol"));
        if (!symbol) return std::nullopt;
        auto bid = present_number(find_member(*body, "bid"), 0);
        if (!bid) return std::nullopt;
        auto ask = present_number(find_member(*body, "ask"), 0);
        if (!ask) return std::nullopt;
        return NormalizedBookTicker{std::move(*symbol), *bid, 0, *ask, 0,
                                    timestamp_or_now(find_member(*body, "timestamp"))};
    }
    return std::nullopt;
}

tl::expected<std::string, std::string> ZephrelProvider::build_auth_message(std::string_view credential,
                                                                           std::string_view secret) const {
    auto account = read_account_number(credential);
    if (!account) return tl::make_unexpected(std::string("Invalid account number format"));
    Json login = Json::object();
    login["account_number"] = *account;
    login["password"] = std::string(secret);
    login["type"] = "terminal_login";
    return login.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quintavo::providers
