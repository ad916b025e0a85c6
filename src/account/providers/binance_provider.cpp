#include "account/providers/binance_provider.h"

#include <array>
#include <limits>
#include <charconv>
#include <cstdlib>
#include <cwctype>
#include <locale.h>

#include "account/providers/binance_support.h"
#include "core/number_text.h"
#include "core/time_utils.h"
#include "core/utf8.h"

namespace quintavo::providers {
namespace binance {

std::uint64_t now_ms() {
    const auto now = time_utils::now_millis();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

const std::string* text_member(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> unsigned_value(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint64_t> timestamp_member(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    if (!value) return std::nullopt;
    if (auto stamp = unsigned_value(value)) return stamp;
    return now_ms();
}

std::optional<double> read_number_text(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return read_number_text(std::string_view(value->get_ref<const std::string&>()));
}

std::optional<double> read_number_text(std::string_view text) { return read_decimal_text(text); }

bool is_day_ticker_stream(std::string_view stream) {
    constexpr std::string_view kSuffix = "@ticker";
    return stream.size() >= kSuffix.size() && stream.substr(stream.size() - kSuffix.size()) == kSuffix;
}

bool is_market_event_type(std::string_view type) {
    static constexpr std::array<std::string_view, 17> kMarketEvents = {
        "24hrTicker", "24hrMiniTicker", "1hTicker",        "4hTicker",          "1dTicker",
        "trade",      "aggTrade",       "kline",           "continuous_kline",  "depthUpdate",
        "bookTicker", "avgPrice",       "markPriceUpdate", "indexPriceUpdate",  "forceOrder",
        "compositeIndex", "contractInfo",
    };
    for (auto market : kMarketEvents)
        if (market == type) return true;
    return false;
}

}  // namespace binance

namespace {

using binance::read_number_text;
using binance::text_member;

const Json& payload(const Json& message) {
    if (message.is_object())
        if (const Json* data = find_member(message, "data")) return *data;
    return message;
}

const std::string* stream_name(const Json& message) {
    return message.is_object() ? text_member(message, "stream") : nullptr;
}

bool holds(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) return false;
    for (auto key : keys)
        if (!find_member(object, key)) return false;
    return true;
}

std::optional<double> number_member(const Json& object, std::string_view key) {
    return read_number_text(find_member(object, key));
}

// The members named `keys`, found in one pass (a ticker is read on every
// frame); a repeated key keeps its last value, as find_member does.
template <std::size_t N>
std::array<const Json*, N> members(const Json& object, const std::array<std::string_view, N>& keys) {
    std::array<const Json*, N> found{};
    for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key == keys[i]) {
                found[i] = &value;
                break;
            }
        }
    }
    return found;
}

locale_t utf8_ctype() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++at;
            continue;
        }
        const auto decoded = utf8::decode(text, at);
        if (!decoded.valid) {
            out.append(text.substr(at, decoded.length));
        } else if (decoded.code == U'\u0130') {
            out.append("i\u0307");  // the one unconditional multi-character lower-case mapping
        } else {
            const locale_t locale = utf8_ctype();
            const auto lower = locale ? towlower_l(static_cast<wint_t>(decoded.code), locale)
                                      : static_cast<wint_t>(decoded.code);
            utf8::append(out, static_cast<char32_t>(lower));
        }
        at += decoded.length;
    }
    return out;
}

}  // namespace

// Only the 24-hour ticker: a rolling window's (@ticker_1h, "1hTicker", ...)
// carries the window's figures, not the day's.
bool BinanceProvider::is_ticker_message(const Json& message) const {
    if (!message.is_object()) return false;
    if (const auto* stream = stream_name(message)) return binance::is_day_ticker_stream(*stream);
    const Json& data = find_member(message, "data") ? *find_member(message, "data") : message;
    if (data.is_object())
        if (const auto* type = text_member(data, "e"); type && *type != "24hrTicker") return false;
    return holds(data, {"s", "c", "P"});
}

bool BinanceProvider::is_trade_message(const Json& message) const {
    if (!message.is_object()) return false;
    if (const auto* stream = stream_name(message)) return stream->find("@trade") != std::string::npos;
    return holds(message, {"s", "p", "q"});
}

bool BinanceProvider::is_book_ticker_message(const Json& message) const {
    if (!message.is_object()) return false;
    if (const auto* stream = stream_name(message)) return stream->find("@bookTicker") != std::string::npos;
    return holds(message, {"s", "b", "a"});
}

std::optional<NormalizedTicker> BinanceProvider::parse_ticker(const Json& message) const {
    const Json& data = payload(message);
    if (!data.is_object()) return std::nullopt;
    enum { S, C, O, H, L, V, P_PERCENT, P, B, A, E };
    const auto m = members(data, std::array<std::string_view, 11>{"s", "c", "o", "h", "l", "v", "P", "p", "b", "a", "E"});
    if (!m[S] || !m[S]->is_string()) return std::nullopt;
    const auto price = read_number_text(m[C]);
    const auto open = read_number_text(m[O]);
    const auto high = read_number_text(m[H]);
    const auto low = read_number_text(m[L]);
    const auto volume = read_number_text(m[V]);
    const auto change_percent = read_number_text(m[P_PERCENT]);
    const auto change = read_number_text(m[P]);
    if (!price || !open || !high || !low || !volume || !change_percent || !change) return std::nullopt;
    // A futures ticker carries no quote: an absent bid or ask stays empty.
    // A present one must be a text; an unreadable text is 0.0.
    if ((m[B] && !m[B]->is_string()) || (m[A] && !m[A]->is_string()) || !m[E]) return std::nullopt;
    const auto quote = [](const Json* value) -> std::optional<double> {
        if (!value) return std::nullopt;
        return read_number_text(value).value_or(0.0);
    };
    const auto bid = quote(m[B]);
    const auto ask = quote(m[A]);
    const auto stamp = binance::unsigned_value(m[E]);
    const std::uint64_t timestamp = stamp ? *stamp : binance::now_ms();
    return NormalizedTicker{m[S]->get_ref<const std::string&>(), *price, bid, ask, *change_percent, *change, *open,
                            *high, *low, *volume, timestamp, "Crypto"};
}

std::optional<NormalizedTrade> BinanceProvider::parse_trade(const Json& message) const {
    const Json& data = payload(message);
    if (!data.is_object()) return std::nullopt;
    const auto* symbol = text_member(data, "s");
    const auto price = number_member(data, "p");
    const auto quantity = number_member(data, "q");
    const Json* maker = find_member(data, "m");
    if (!symbol || !price || !quantity || !maker) return std::nullopt;
    const auto timestamp = binance::timestamp_member(data, "T");
    if (!timestamp) return std::nullopt;
    return NormalizedTrade{*symbol, *price, *quantity, maker->is_boolean() && maker->get<bool>(), *timestamp};
}

std::optional<NormalizedBookTicker> BinanceProvider::parse_book_ticker(const Json& message) const {
    const Json& data = payload(message);
    if (!data.is_object()) return std::nullopt;
    const auto* symbol = text_member(data, "s");
    const auto bid = number_member(data, "b");
    const auto bid_quantity = number_member(data, "B");
    const auto ask = number_member(data, "a");
    const auto ask_quantity = number_member(data, "A");
    if (!symbol || !bid || !bid_quantity || !ask || !ask_quantity) return std::nullopt;
    return NormalizedBookTicker{*symbol, *bid, *bid_quantity, *ask, *ask_quantity, binance::now_ms()};
}

std::vector<std::string> BinanceProvider::subscription_topics(const std::vector<std::string>& symbols) const {
    std::vector<std::string> streams;
    streams.reserve(2 * symbols.size());
    for (const auto& symbol : symbols) {
        const auto lower = to_lower(symbol);
        streams.push_back(lower + "@ticker");
        streams.push_back(lower + "@bookTicker");
    }
    return streams;
}

std::vector<TopicRequest> BinanceProvider::topic_requests(const std::vector<std::string>& topics, bool subscribe,
                                                          std::uint64_t first_id) const {
    if (topics.empty()) return {};
    Json request = Json::object();
    request["id"] = first_id;
    request["method"] = subscribe ? "SUBSCRIBE" : "UNSUBSCRIBE";
    request["params"] = topics;
    return {TopicRequest{request.dump(-1, ' ', false, Json::error_handler_t::replace), topics}};
}

std::vector<std::string> BinanceProvider::build_subscription_messages(const std::vector<std::string>& symbols) const {
    Json request = Json::object();
    request["id"] = 1;
    request["method"] = "SUBSCRIBE";
    request["params"] = subscription_topics(symbols);
    return {request.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace quintavo::providers
