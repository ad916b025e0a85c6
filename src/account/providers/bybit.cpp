#include "account/providers/bybit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "account/providers/bybit_fields.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/time_utils.h"

namespace quintavo::providers {
namespace bybit {

const std::string* text_member(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<double> read_decimal(std::string_view text) { return read_decimal_text(text); }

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
// Snapshots are remembered for this many symbols (and as many books): far
// more than one connection subscribes, a bound on what a stream can grow.
constexpr std::size_t kRememberedSymbols = 2000;

// Room for one more remembered entry: at the bound, the one least recently
// used (a symbol no longer streamed) is forgotten, so that a symbol
// subscribed late in a long session still has its snapshot to build on.
template <class Map>
void make_room(Map& map) {
    if (map.size() < kRememberedSymbols) return;
    map.erase(std::min_element(map.begin(), map.end(),
                               [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
}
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

// The ticker keys, in the order of BybitProvider::TickerFields. The quote
// is "bid1Price" and "ask1Price" with their sizes, on option tickers
// "bidPrice" and "askPrice"; spot tickers carry none. Option tickers carry
// no "prevPrice24h": their open and change stay null.
enum TickerKey { kLast, kOpen, kHigh, kLow, kVolume, kPercent, kBid, kAsk, kBidSize, kAskSize };
constexpr std::array<std::array<std::string_view, 2>, 10> kTickerKeys = {{
    {"lastPrice", ""},
    {"prevPrice24h", ""},
    {"highPrice24h", ""},
    {"lowPrice24h", ""},
    {"volume24h", ""},
    {"price24hPcnt", "change24h"},  // an option ticker's ratio goes by the second name
    {"bid1Price", "bidPrice"},
    {"ask1Price", "askPrice"},
    {"bid1Size", "bidSize"},
    {"ask1Size", "askSize"},
}};

// A side of the quote; an empty side (an option's "bidPrice" "0" with
// "bidSize" "0") is none.
std::optional<double> quote(const std::optional<double>& price, const std::optional<double>& size) {
    if (!price || (size && *size == 0)) return std::nullopt;
    return price;
}

// The member under the first of `names` that `data` holds.
const Json* ticker_member(const Json& data, const std::array<std::string_view, 2>& names) {
    for (auto name : names)
        if (!name.empty())
            if (const Json* value = find_member(data, name)) return value;
    return nullptr;
}

std::optional<double> read_amount(const Json& value) {
    return value.is_string() ? bybit::read_decimal(value.get_ref<const std::string&>()) : std::nullopt;
}

bool is_delta(const Json& message) {
    const std::string* type = text_member(message, "type");
    return type && *type == "delta";
}

// Applies one side of a book frame: every [price, size] pair of readable
// finite texts (a NaN could not be ordered), a size of 0 deleting its level.
// False for a side that is not a list or holds a pair of another form.
template <class Side>
bool apply_levels(const Json* levels, Side& side) {
    if (!levels || !levels->is_array()) return false;
    for (const Json& level : *levels) {
        if (!level.is_array() || level.size() < 2) return false;
        auto price = read_amount(level[0]);
        auto size = read_amount(level[1]);
        if (!price || !size || !std::isfinite(*price) || !std::isfinite(*size)) return false;
        if (*size == 0)
            side.erase(*price);
        else
            side.insert_or_assign(*price, *size);
    }
    return true;
}

// The best level of a side, whose sizes are never 0.
template <class Side>
std::optional<std::pair<double, double>> best_level(const Side& side) {
    if (side.empty()) return std::nullopt;
    return *side.begin();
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

std::string topic_frame(const std::vector<std::string>& topics, bool subscribe, std::uint64_t id) {
    Json frame = Json::object();
    frame["args"] = topics;
    frame["op"] = subscribe ? "subscribe" : "unsubscribe";
    // Echoed in the answer: a refusal such as "Params Error" names no topic.
    frame["req_id"] = fmt::format("{}-{}", bybit::kMarketRequestId, id);
    return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr std::array<std::string_view, 3> kPublicPrefixes = {"tickers.", "publicTrade.", "orderbook.1."};

}  // namespace

BybitProvider::BybitProvider() : BybitProvider([] { return static_cast<std::uint64_t>(time_utils::now_millis()); }) {}

BybitProvider::BybitProvider(Clock clock) : clock_(std::move(clock)) {}

std::vector<std::string> BybitProvider::subscription_topics(const std::vector<std::string>& symbols) const {
    std::vector<std::string> topics;
    topics.reserve(kPublicPrefixes.size() * symbols.size());
    for (std::string_view prefix : kPublicPrefixes)
        for (const auto& symbol : symbols) topics.push_back(std::string(prefix) + symbol);
    return topics;
}

std::vector<TopicRequest> BybitProvider::topic_requests(const std::vector<std::string>& topics, bool subscribe,
                                                        std::uint64_t first_id) const {
    auto kind = [](std::string_view topic) { return topic.substr(0, topic.rfind('.') + 1); };
    std::vector<TopicRequest> requests;
    for (const auto& topic : topics) {
        if (requests.empty() || requests.back().topics.size() == kTopicsPerFrame ||
            kind(requests.back().topics.front()) != kind(topic))
            requests.push_back(TopicRequest{});
        requests.back().topics.push_back(topic);
    }
    for (std::size_t i = 0; i < requests.size(); ++i)
        requests[i].frame = topic_frame(requests[i].topics, subscribe, first_id + i);
    return requests;
}

std::vector<std::string> BybitProvider::build_subscription_messages(const std::vector<std::string>& symbols) const {
    std::vector<std::string> frames;
    for (auto& request : topic_requests(subscription_topics(symbols), true, 1)) frames.push_back(std::move(request.frame));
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

    // A field the frame has is read from it (unreadable: the fallback
    // below); only a delta takes the fields it lacks from the last ticker.
    TickerFields fields{};
    std::array<bool, kTickerKeys.size()> present{};
    for (std::size_t i = 0; i < kTickerKeys.size(); ++i) {
        if (const Json* value = ticker_member(*data, kTickerKeys[i])) {
            present[i] = true;
            fields[i] = read_amount(*value);
        }
    }
    {
        // A delta builds on the symbol's last snapshot however the symbol was
        // subscribed; without one it gives only what it carries.
        auto memory = memory_.lock();
        auto last = memory->tickers.find(*symbol);
        const bool delta = is_delta(message);
        if (delta && last != memory->tickers.end())
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (!present[i]) fields[i] = last->second.fields[i];
        if (!fields[kLast]) return std::nullopt;
        const std::uint64_t used = ++memory->uses;
        if (last != memory->tickers.end()) {
            last->second = Memory::Ticker{fields, used};
        } else if (!delta) {
            make_room(memory->tickers);
            memory->tickers.emplace(*symbol, Memory::Ticker{fields, used});
        }
    }

    const double price = *fields[kLast];
    NormalizedTicker ticker;
    ticker.symbol = std::move(*symbol);
    ticker.price = price;
    ticker.bid_price = quote(fields[kBid], fields[kBidSize]);
    ticker.ask_price = quote(fields[kAsk], fields[kAskSize]);
    if (fields[kPercent]) ticker.price_change_percent = *fields[kPercent] * 100;
    ticker.open_price = fields[kOpen];
    ticker.high_price = fields[kHigh];
    ticker.low_price = fields[kLow];
    ticker.volume = fields[kVolume];
    if (fields[kOpen]) ticker.price_change = price - *fields[kOpen];
    const Json* ts = find_member(message, "ts");
    ticker.timestamp = time_or_now(ts ? ts : find_member(message, "cs"), clock_);
    ticker.market_type = "Crypto";
    return ticker;
}

namespace {

// One element of a "publicTrade" frame's "data"; none when it lacks a
// field or holds one of another type.
std::optional<NormalizedTrade> read_trade(const Json& element, const BybitProvider::Clock& clock) {
    if (!element.is_object()) return std::nullopt;
    const std::string* symbol = text_member(element, "s");
    if (!symbol) return std::nullopt;
    auto price = amount_member(element, "p");
    if (!price) return std::nullopt;
    auto quantity = amount_member(element, "v");
    if (!quantity) return std::nullopt;
    const Json* side = find_member(element, "S");
    if (!side) return std::nullopt;
    const Json* time = find_member(element, "T");
    if (!time) return std::nullopt;
    return NormalizedTrade{.symbol = *symbol,
                           .price = *price,
                           .quantity = *quantity,
                           .is_buyer_maker = side->is_string() && side->get_ref<const std::string&>() == "Sell",
                           .timestamp = time_or_now(time, clock)};
}

const Json* trade_list(const Json& message) {
    if (!message.is_object()) return nullptr;
    const Json* data = find_member(message, "data");
    return data && data->is_array() ? data : nullptr;
}

}  // namespace

std::optional<NormalizedTrade> BybitProvider::parse_trade(const Json& message) const {
    const Json* data = trade_list(message);
    if (!data || data->empty()) return std::nullopt;
    return read_trade(data->front(), clock_);
}

std::vector<NormalizedTrade> BybitProvider::parse_trades(const Json& message) const {
    std::vector<NormalizedTrade> trades;
    if (const Json* data = trade_list(message))
        for (const Json& element : *data)
            if (auto trade = read_trade(element, clock_)) trades.push_back(std::move(*trade));
    return trades;
}

// A snapshot (or a frame without "type") replaces the book; a delta applies
// to the book of its topic when its "u" follows the last one applied, and
// is dropped otherwise (no book yet, or an old update). The record is the
// best level of each side, never a deleted one.
std::optional<NormalizedBookTicker> BybitProvider::parse_book_ticker(const Json& message) const {
    if (!message.is_object()) return std::nullopt;
    const Json* data = find_member(message, "data");
    if (!data || !data->is_object()) return std::nullopt;
    const std::string* symbol = text_member(*data, "s");
    if (!symbol) return std::nullopt;
    const Json* ts = find_member(message, "ts");
    const Json* u = find_member(*data, "u");
    const std::uint64_t update = u && u->is_number_unsigned() ? u->get<std::uint64_t>() : 0;
    const std::string* topic_text = text_member(message, "topic");
    const std::string topic = topic_text ? *topic_text : *symbol;

    std::optional<std::pair<double, double>> bid, ask;
    {
        auto memory = memory_.lock();
        Book fresh{.symbol = *symbol};
        Book* book = &fresh;
        if (is_delta(message)) {
            auto held = memory->books.find(topic);
            if (held == memory->books.end()) return std::nullopt;
            if (!u || !u->is_number_unsigned() || update <= held->second.update) return std::nullopt;
            book = &held->second;
        }
        if (!apply_levels(find_member(*data, "b"), book->bids) || !apply_levels(find_member(*data, "a"), book->asks)) {
            // A frame that cannot be read leaves no book to build on.
            memory->books.erase(topic);
            return std::nullopt;
        }
        book->update = update;
        book->used = ++memory->uses;
        bid = best_level(book->bids);
        ask = best_level(book->asks);
        if (book == &fresh) {
            if (!memory->books.contains(topic)) make_room(memory->books);
            memory->books.insert_or_assign(topic, std::move(fresh));
        }
    }
    if (!bid || !ask || !ts) return std::nullopt;
    return NormalizedBookTicker{.symbol = *symbol,
                                .bid_price = bid->first,
                                .bid_quantity = bid->second,
                                .ask_price = ask->first,
                                .ask_quantity = ask->second,
                                .timestamp = time_or_now(ts, clock_)};
}

}  // namespace quintavo::providers
