/*
 * Turns FXCM feed messages into normalized tickers, book tickers and trades, and builds the
 * requests that subscribe to pairs. Two message shapes are read: named events whose second element
 * is a JSON object, and rate events whose second element is JSON held in a string. The predicates
 * sort a message by shape and name, and the parsers then check the contents themselves, giving an
 * empty result when a needed field is missing. Rates in a subscription answer are rebuilt as rate
 * events so that they take the same path. Symbols lose their slash on the way in and regain it on
 * the way out.
 */
#include "account/providers/fxcm.h"

#include <algorithm>
#include <chrono>

#include "core/time_utils.h"

namespace quintavo::providers {
namespace fxcm {
namespace {

// Exactly `count` digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        // Cannot overflow for the callers here, which ask for four digits at most.
        value = value * 10 + (c - '0');
    }
    // Moves only after every digit has passed, so a failed read leaves the caller's position
    // unchanged.
    at += count;
    return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

const Json* member(const Json& data, std::string_view key) { return find_member(data, key); }

// A number sent as text, such as "1.1", counts as missing, the same as an absent key.
std::optional<double> number(const Json& data, std::string_view key) {
    const Json* value = member(data, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::string> symbol_of(const Json& data) {
    const Json* value = member(data, "Symbol");
    if (!value || !value->is_string()) return std::nullopt;
    std::string symbol = value->get<std::string>();
    // Every slash goes, so "EUR/USD" becomes "EURUSD"; pair_of puts it back for requests.
    symbol.erase(std::remove(symbol.begin(), symbol.end(), '/'), symbol.end());
    return symbol;
}

std::uint64_t now() { return static_cast<std::uint64_t>(time_utils::now_millis()); }

std::uint64_t time_of(const Json& data) {
    const Json* value = member(data, "Time");
    if (!value || !value->is_string()) return now();
    // Text that rfc3339_millis rejects falls back to the time of arrival, as a missing or
    // non-string value does above.
    return rfc3339_millis(value->get_ref<const std::string&>()).value_or(now());
}

bool is_event(const Json& message, std::string_view name) {
    return message.is_array() && message.size() >= 2 && message[0].is_string() &&
           message[0].get_ref<const std::string&>() == name;
}

// The data object of an FXCM event named `name`.
const Json* event_data(const Json& message, std::string_view name) {
    // The pointer refers into message, so it must not outlive it.
    return is_event(message, name) && message[1].is_object() ? &message[1] : nullptr;
}

// FXCM's REST API streams a price as an event named after the symbol
// ("EUR/USD") whose one argument is a JSON text:
// {"Updated": time, "Rates": [bid, ask, high, low], "Symbol": "EUR/USD"}.
bool is_rate_event(const Json& message) {
    // A string as second element is what separates a rate from the named events, whose payload is
    // an object.
    if (!message.is_array() || message.size() < 2 || !message[0].is_string() || !message[1].is_string()) return false;
    const auto& name = message[0].get_ref<const std::string&>();
    // These names are kept out so that a named event with a text payload is not taken for a
    // symbol.
    return name != "price" && name != "tick" && name != "message";
}

// "Updated" is seconds in the REST API's documented updates and milliseconds
// in others: below 10^11 (March 5138 in seconds, 1973 in milliseconds) it is
// seconds. Absent, negative or not a whole number: the time of arrival.
std::uint64_t updated_millis(const Json* updated) {
    constexpr std::uint64_t kSecondsBelow = 100'000'000'000;
    if (!updated || !(updated->is_number_unsigned() || updated->is_number_integer())) return now();
    // Checked before the unsigned read below, where a negative value would wrap to a huge time.
    if (updated->is_number_integer() && !updated->is_number_unsigned() && updated->get<std::int64_t>() < 0) return now();
    const auto value = updated->get<std::uint64_t>();
    // 1700000000 is below the limit and becomes 1700000000000, while 1700000000000 is returned as
    // it is.
    return value < kSecondsBelow ? value * 1000 : value;
}

// Holds a rate as sent: bid and ask are present but not yet compared, and high and low stay empty
// when the array is shorter or holds something else there.
struct Rate {
    std::string symbol;
    double bid = 0;
    double ask = 0;
    std::optional<double> high;
    std::optional<double> low;
    std::uint64_t timestamp = 0;
};

std::optional<Rate> read_rate(const Json& message) {
    if (!is_rate_event(message)) return std::nullopt;
    // The payload is JSON inside a JSON string, so it needs a second parse. The result is local,
    // and what leaves this function is copied out of it rather than pointed to.
    const auto data = parse_json(message[1].get_ref<const std::string&>());
    if (!data || !data->is_object()) return std::nullopt;
    auto symbol = symbol_of(*data);
    const Json* rates = member(*data, "Rates");
    if (!symbol || !rates || !rates->is_array() || rates->size() < 2) return std::nullopt;
    // A missing or non-numeric entry gives an empty value, which rejects the rate for bid or ask
    // but is accepted for high and low.
    const auto at = [&](std::size_t i) -> std::optional<double> {
        if (i >= rates->size() || !(*rates)[i].is_number()) return std::nullopt;
        return (*rates)[i].get<double>();
    };
    const auto bid = at(0);
    const auto ask = at(1);
    if (!bid || !ask) return std::nullopt;
    return Rate{std::move(*symbol), *bid, *ask, at(2), at(3), updated_millis(member(*data, "Updated"))};
}

std::optional<NormalizedTicker> ticker_of_rate(const Json& message) {
    auto rate = read_rate(message);
    if (!rate) return std::nullopt;
    // The mid is only meaningful for a positive bid below the ask: 1.1000 and 1.1002 give 1.1001,
    // while equal prices give no ticker.
    if (rate->bid >= rate->ask || rate->bid <= 0 || rate->ask <= 0) return std::nullopt;
    const double mid = (rate->bid + rate->ask) * 0.5;
    NormalizedTicker ticker;
    ticker.symbol = std::move(rate->symbol);
    ticker.price = mid;
    ticker.bid_price = rate->bid;
    ticker.ask_price = rate->ask;
    // An update carries no open, change or volume: those stay null.
    ticker.high_price = rate->high;
    ticker.low_price = rate->low;
    ticker.timestamp = rate->timestamp;
    ticker.market_type = "Forex";
    return ticker;
}

// The form value of a pair: "/" and anything outside the unreserved set escaped.
std::string form_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte above 127 would be negative and index outside kHex without
        // this cast.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            // High half first, then low: "/" is 0x2F, so "EUR/USD" becomes "EUR%2FUSD".
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

}  // namespace

std::string pair_of(std::string_view symbol) {
    // Already in the feed's form: splitting again would make "EUR//USD".
    if (symbol.find('/') != std::string_view::npos) return std::string(symbol);
    // Any six characters are split in the middle, so "EURUSD" becomes "EUR/USD". This comes before
    // the suffix rule, which covers other lengths.
    if (symbol.size() == 6) return std::string(symbol.substr(0, 3)) + "/" + std::string(symbol.substr(3));
    // "US30USD" becomes "US30/USD". The minimum of four keeps at least one character before the
    // slash, so a bare "USD" passes through unchanged.
    if (symbol.size() >= 4 && symbol.ends_with("USD")) return std::string(symbol.substr(0, symbol.size() - 3)) + "/USD";
    return std::string(symbol);
}

// Reads strictly from left to right with one shared position; any mismatch gives an empty result,
// and the whole text must be used up.
std::optional<std::uint64_t> rfc3339_millis(std::string_view text) {
    std::size_t at = 0;
    auto year = digits(text, at, 4);
    if (!year || !expect(text, at, '-')) return std::nullopt;
    auto month = digits(text, at, 2);
    if (!month || !expect(text, at, '-')) return std::nullopt;
    auto day = digits(text, at, 2);
    if (!day) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // Rejects month 13 and also days the month lacks, such as 30 February, before the date is
    // turned into a day count.
    if (!date.ok()) return std::nullopt;
    if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
    ++at;
    auto hour = digits(text, at, 2);
    if (!hour || *hour > 23 || !expect(text, at, ':')) return std::nullopt;
    auto minute = digits(text, at, 2);
    if (!minute || *minute > 59 || !expect(text, at, ':')) return std::nullopt;
    auto second = digits(text, at, 2);
    if (!second || *second > 59) return std::nullopt;
    std::int64_t millis = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        // Digits past the third are consumed but dropped, so ".1239" gives 123 without rounding
        // and the position still ends at the offset.
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count)
            if (count < 3) millis = millis * 10 + (text[at] - '0');
        if (count == 0) return std::nullopt;
        // Pads a short fraction to milliseconds: ".5" reads as 5 and becomes 500.
        for (; count < 3; ++count) millis *= 10;
    }
    if (at >= text.size()) return std::nullopt;  // the offset is required
    std::int64_t offset_minutes = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        auto off_hour = digits(text, at, 2);
        if (!off_hour || *off_hour > 23 || !expect(text, at, ':')) return std::nullopt;
        auto off_minute = digits(text, at, 2);
        if (!off_minute || *off_minute > 59) return std::nullopt;
        // The sign covers hours and minutes together, so "-05:30" is -330.
        offset_minutes = sign * (*off_hour * 60 + *off_minute);
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0.
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
    const std::int64_t total = seconds * 1000 + millis;
    // Times before 1970 are refused, since the unsigned cast would turn them into huge values.
    if (total < 0) return std::nullopt;
    return static_cast<std::uint64_t>(total);
}

}  // namespace fxcm

using namespace fxcm;

// Looks at shape and name only, so parse_ticker can still return nothing for a message accepted
// here.
bool FxcmProvider::is_ticker_message(const Json& message) const {
    return is_event(message, "price") || is_rate_event(message);
}

// The same messages serve both kinds of record, so one quote can yield a ticker and a book ticker.
bool FxcmProvider::is_book_ticker_message(const Json& message) const { return is_ticker_message(message); }

bool FxcmProvider::is_trade_message(const Json& message) const { return is_event(message, "tick"); }

std::optional<NormalizedTicker> FxcmProvider::parse_ticker(const Json& message) const {
    if (is_rate_event(message)) return ticker_of_rate(message);
    const Json* data = event_data(message, "price");
    if (!data) return std::nullopt;
    auto symbol = symbol_of(*data);
    if (!symbol) return std::nullopt;
    auto bid = number(*data, "Bid");
    auto ask = number(*data, "Ask");
    if (!bid || !ask) return std::nullopt;
    // A crossed, locked or non-positive quote is no price.
    if (*bid >= *ask || *bid <= 0 || *ask <= 0) return std::nullopt;
    const double mid = (*bid + *ask) * 0.5;
    NormalizedTicker ticker;
    ticker.symbol = std::move(*symbol);
    ticker.price = mid;
    ticker.bid_price = *bid;
    ticker.ask_price = *ask;
    // What the frame leaves out stays null rather than made up from the mid.
    ticker.price_change = number(*data, "PriceChange");
    // The check above guarantees a mid over zero. A change of 0.0011 at a mid of 1.1 gives 0.1
    // percent; without a change the percentage stays unset too.
    if (ticker.price_change) ticker.price_change_percent = *ticker.price_change / mid * 100;
    ticker.open_price = number(*data, "Open");
    ticker.high_price = number(*data, "High");
    ticker.low_price = number(*data, "Low");
    ticker.volume = number(*data, "Volume");
    ticker.timestamp = time_of(*data);
    ticker.market_type = "Forex";
    return ticker;
}

std::optional<NormalizedBookTicker> FxcmProvider::parse_book_ticker(const Json& message) const {
    // A rate carries no sizes, so both sides get 1000000. The time is that of arrival, not the
    // rate's own, and bid and ask are not compared here as they are for tickers.
    if (auto rate = read_rate(message))
        return NormalizedBookTicker{std::move(rate->symbol), rate->bid, 1000000, rate->ask, 1000000, now()};
    const Json* data = event_data(message, "price");
    if (!data) return std::nullopt;
    auto symbol = symbol_of(*data);
    if (!symbol) return std::nullopt;
    auto bid = number(*data, "Bid");
    if (!bid) return std::nullopt;
    auto ask = number(*data, "Ask");
    if (!ask) return std::nullopt;
    // A size that is absent or not a number becomes 1000000, matching the rate branch.
    return NormalizedBookTicker{std::move(*symbol), *bid, number(*data, "BidSize").value_or(1000000), *ask,
                                number(*data, "AskSize").value_or(1000000), now()};
}

std::optional<NormalizedTrade> FxcmProvider::parse_trade(const Json& message) const {
    const Json* data = event_data(message, "tick");
    if (!data) return std::nullopt;
    auto symbol = symbol_of(*data);
    if (!symbol) return std::nullopt;
    auto price = number(*data, "Price");
    if (!price) return std::nullopt;
    const Json* volume = member(*data, "Volume");
    if (!volume) return std::nullopt;
    // The Volume key must exist for a trade to be produced, but a value that is not a number
    // counts as 0.
    return NormalizedTrade{std::move(*symbol), *price, volume->is_number() ? volume->get<double>() : 0, false,
                           time_of(*data)};
}

std::vector<std::string> FxcmProvider::build_subscription_messages(const std::vector<std::string>& symbols) const {
    Json pairs = Json::array();
    for (const auto& symbol : symbols) pairs.push_back(pair_of(symbol));
    // All symbols share one frame; "EURUSD" alone gives
    // ["subscribe",{"pairs":["EUR/USD"],"type":["price","tick"]}] after the prefix. An empty list
    // still produces a frame, with no pairs in it.
    const Json frame = Json::array({"subscribe", Json{{"pairs", std::move(pairs)}, {"type", Json::array({"price", "tick"})}}});
    // The replace handler substitutes invalid UTF-8 in a symbol, where the default one would
    // throw.
    return {"42" + frame.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

std::vector<std::string> FxcmProvider::subscription_forms(const std::vector<std::string>& symbols) const {
    std::vector<std::string> forms;
    forms.reserve(symbols.size());
    // One form body per symbol, in the order given: "EURUSD" becomes "pairs=EUR%2FUSD".
    for (const auto& symbol : symbols) forms.push_back("pairs=" + form_value(pair_of(symbol)));
    return forms;
}

std::vector<MarketRecord> FxcmProvider::subscription_answer_records(const Json& answer) const {
    std::vector<MarketRecord> records;
    const Json* pairs = answer.is_object() ? member(answer, "pairs") : nullptr;
    if (!pairs || !pairs->is_array()) return records;
    for (const Json& pair : *pairs) {
        const Json* symbol = pair.is_object() ? member(pair, "Symbol") : nullptr;
        // A malformed entry is skipped on its own, so the remaining pairs still give records.
        if (!symbol || !symbol->is_string()) continue;
        // Read as the rate event of the pair would be.
        const Json event = Json::array({*symbol, pair.dump(-1, ' ', false, Json::error_handler_t::replace)});
        // Entries with a crossed or non-positive quote are dropped here, so there may be fewer
        // records than pairs.
        if (auto ticker = ticker_of_rate(event)) records.emplace_back(std::move(*ticker));
    }
    return records;
}

// Both arguments are ignored and every call returns the error, so callers must handle that branch.
tl::expected<std::string, std::string> FxcmProvider::build_auth_message(std::string_view, std::string_view) const {
    return tl::make_unexpected(std::string("FXCM uses access token authentication, not API key/secret"));
}

}  // namespace quintavo::providers
