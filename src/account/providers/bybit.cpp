#include "account/providers/bybit.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "account/providers/bybit_fields.h"
#include "core/log.h"
#include "core/time_utils.h"

namespace quintavo::providers {
namespace bybit {

const std::string* text_member(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<double> read_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> amount_member(const Json& object, std::string_view key) {
    const std::string* text = text_member(object, key);
    return text ? read_decimal(*text) : std::nullopt;
}

std::optional<std::uint64_t> read_unsigned_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool topic_is(const Json& message, std::string_view topic) {
    const std::string* text = text_member(message, "topic");
    return text && *text == topic;
}

}  // namespace bybit

namespace {

using bybit::amount_member;
using bybit::text_member;

constexpr std::size_t kTopicsPerFrame = 10;
constexpr std::string_view kTickerPrefix = "tickers.";
constexpr std::string_view kTradePrefix = "publicTrade.";
constexpr std::string_view kBookPrefix = "orderbook.";

bool topic_starts_with(const Json& message, std::string_view prefix) {
    const std::string* topic = text_member(message, "topic");
    return topic && topic->starts_with(prefix);
}

// A time: the unsigned integer at `value`, else now.
std::uint64_t time_or_now(const Json* value, const BybitProvider::Clock& clock) {
    return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : clock();
}

// The first [price, size] pair of a book side, both readable texts.
std::optional<std::pair<double, double>> first_level(const Json* side) {
    if (!side || !side->is_array() || side->empty()) return std::nullopt;
    const Json& level = side->front();
    if (!level.is_array() || level.size() < 2 || !level[0].is_string() || !level[1].is_string()) return std::nullopt;
    auto price = bybit::read_decimal(level[0].get_ref<const std::string&>());
    auto size = bybit::read_decimal(level[1].get_ref<const std::string&>());
    if (!price || !size) return std::nullopt;
    return std::pair{*price, *size};
}

// The ticker's symbol; none ends the parse (two cases are logged).
std::optional<std::string> ticker_symbol(const Json& message, const Json& data) {
    if (data.is_object() && find_member(data, "symbol")) {
        const std::string* symbol = text_member(data, "symbol");
        return symbol ? std::optional<std::string>(*symbol) : std::nullopt;
    }
    const Json* topic = find_member(message, "topic");
    if (!topic) {
        log_line("❌ BYBIT TICKER: No symbol found in ticker message");
        return std::nullopt;
    }
    if (!topic->is_string()) return std::nullopt;
    const auto& text = topic->get_ref<const std::string&>();
    if (!text.starts_with(kTickerPrefix)) {
        logf("❌ BYBIT TICKER: Invalid topic format: {}", text);
        return std::nullopt;
    }
    return text.substr(kTickerPrefix.size());
}

std::string subscribe_frame(Json topics) {
    Json frame = Json::object();
    frame["args"] = std::move(topics);
    frame["op"] = "subscribe";
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

BybitProvider::BybitProvider() : BybitProvider([] { return static_cast<std::uint64_t>(time_utils::now_millis()); }) {}

BybitProvider::BybitProvider(Clock clock) : clock_(std::move(clock)) {}

std::vector<std::string> BybitProvider::build_subscription_messages(const std::vector<std::string>& symbols) const {
    std::vector<std::string> frames;
    for (std::string_view prefix : {std::string_view("tickers."), std::string_view("publicTrade."),
                                    std::string_view("orderbook.1.")}) {
        for (std::size_t start = 0; start < symbols.size(); start += kTopicsPerFrame) {
            Json topics = Json::array();
            for (std::size_t i = start; i < std::min(symbols.size(), start + kTopicsPerFrame); ++i)
                topics.push_back(std::string(prefix) + symbols[i]);
            frames.push_back(subscribe_frame(std::move(topics)));
        }
    }
    return frames;
}

bool BybitProvider::is_ticker_message(const Json& message) const {
    const Json* topic = find_member(message, "topic");
    if (topic && topic->is_string()) return topic->get_ref<const std::string&>().starts_with(kTickerPrefix);
    const Json* data = find_member(message, "data");
    return find_member(message, "cs") && data && data->is_object() && find_member(*data, "lastPrice") &&
           find_member(*data, "symbol") && find_member(*data, "price24hPcnt");
}

bool BybitProvider::is_trade_message(const Json& message) const { return topic_starts_with(message, kTradePrefix); }

bool BybitProvider::is_book_ticker_message(const Json& message) const {
    return topic_starts_with(message, kBookPrefix);
}

std::optional<NormalizedTicker> BybitProvider::parse_ticker(const Json& message) const {
    if (!message.is_object()) return std::nullopt;
    const Json* data = find_member(message, "data");
    if (!data) return std::nullopt;
    auto symbol = ticker_symbol(message, *data);
    if (!symbol || !data->is_object()) return std::nullopt;

    std::optional<NormalizedTicker> last;
    if (auto memory = last_tickers_.lock(); memory->contains(*symbol)) last = memory->at(*symbol);

    // A field the message lacks is the symbol's last known value; only a
    // symbol never seen falls back to values made up from the price.
    auto field = [&](std::string_view key, double NormalizedTicker::*member) -> std::optional<double> {
        if (auto value = amount_member(*data, key)) return value;
        if (last) return (*last).*member;
        return std::nullopt;
    };
    auto price = field("lastPrice", &NormalizedTicker::price);
    if (!price) return std::nullopt;

    NormalizedTicker ticker;
    ticker.symbol = std::move(*symbol);
    ticker.price = *price;
    ticker.bid_price = field("bid1Price", &NormalizedTicker::bid_price).value_or(*price - 0.0001 * *price);
    ticker.ask_price = field("ask1Price", &NormalizedTicker::ask_price).value_or(*price + 0.0001 * *price);
    if (auto percent = amount_member(*data, "price24hPcnt"))
        ticker.price_change_percent = *percent * 100;
    else if (last)
        ticker.price_change_percent = last->price_change_percent;
    ticker.open_price = field("prevPrice24h", &NormalizedTicker::open_price).value_or(*price);
    ticker.high_price = field("highPrice24h", &NormalizedTicker::high_price).value_or(*price);
    ticker.low_price = field("lowPrice24h", &NormalizedTicker::low_price).value_or(*price);
    ticker.volume = field("volume24h", &NormalizedTicker::volume).value_or(0);
    ticker.price_change = ticker.price - ticker.open_price;
    const Json* ts = find_member(message, "ts");
    ticker.timestamp = time_or_now(ts ? ts : find_member(message, "cs"), clock_);
    ticker.market_type = "Crypto";

    last_tickers_.lock()->insert_or_assign(ticker.symbol, ticker);
    return ticker;
}

std::optional<NormalizedTrade> BybitProvider::parse_trade(const Json& message) const {
    if (!message.is_object()) return std::nullopt;
    const Json* data = find_member(message, "data");
    if (!data || !data->is_array() || data->empty() || !data->front().is_object()) return std::nullopt;
    const Json& first = data->front();
    const std::string* symbol = text_member(first, "s");
    if (!symbol) return std::nullopt;
    auto price = amount_member(first, "p");
    if (!price) return std::nullopt;
    auto quantity = amount_member(first, "v");
    if (!quantity) return std::nullopt;
    const Json* side = find_member(first, "S");
    if (!side) return std::nullopt;
    const Json* time = find_member(first, "T");
    if (!time) return std::nullopt;
    return NormalizedTrade{.symbol = *symbol,
                           .price = *price,
                           .quantity = *quantity,
                           .is_buyer_maker = side->is_string() && side->get_ref<const std::string&>() == "Sell",
                           .timestamp = time_or_now(time, clock_)};
}

std::optional<NormalizedBookTicker> BybitProvider::parse_book_ticker(const Json& message) const {
    if (!message.is_object()) return std::nullopt;
    const Json* data = find_member(message, "data");
    if (!data || !data->is_object()) return std::nullopt;
    const std::string* symbol = text_member(*data, "s");
    if (!symbol) return std::nullopt;
    auto bid = first_level(find_member(*data, "b"));
    if (!bid) return std::nullopt;
    auto ask = first_level(find_member(*data, "a"));
    if (!ask) return std::nullopt;
    const Json* ts = find_member(message, "ts");
    if (!ts) return std::nullopt;
    return NormalizedBookTicker{.symbol = *symbol,
                                .bid_price = bid->first,
                                .bid_quantity = bid->second,
                                .ask_price = ask->first,
                                .ask_quantity = ask->second,
                                .timestamp = time_or_now(ts, clock_)};
}

}  // namespace quintavo::providers
