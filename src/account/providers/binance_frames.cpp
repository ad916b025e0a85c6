// The Binance market frames read straight from their text with simdjson's
// on-demand parser: a frame is read in one pass without building a JSON
// value, every value in it read and validated. It gives what the
// connection's general path (the JSON value, the trading test, the kind
// tests and parses) gives: the same record, or none where that path has
// none; only text the general parse refuses is refused here too.
#include <simdjson.h>

#include <array>
#include <limits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "account/providers/binance_provider.h"
#include "account/providers/binance_support.h"
#include "core/json.h"

namespace quintavo::providers {
namespace {

namespace od = simdjson::ondemand;

static_assert(kFramePadding >= simdjson::SIMDJSON_PADDING);

// The keys either level of a frame is read for.
enum Key { S, C, O, H, L, V, P_PERCENT, P, B, A, E_TIME, Q, M, T, B_QTY, A_QTY, E_TYPE, ID, STREAM, DATA, EVENT, kKeys };
constexpr std::array<std::string_view, kKeys> kNames = {"s", "c", "o", "h", "l", "v", "P", "p", "b", "a", "E",
                                                        "q", "m", "T", "B", "A", "e", "id", "stream", "data", "event"};

// A member's value as the rules read it: a text, an unsigned integer, true;
// any other value (another number, null, false, an object, an array) is
// present and nothing more.
struct Slot {
    bool present = false;
    bool is_string = false;
    bool is_unsigned = false;
    bool is_true = false;
    std::string_view text;  // a string's content, in the parser's buffer
    std::uint64_t number = 0;
};

struct Object {
    std::array<Slot, kKeys> slots{};
    bool has(Key key) const { return slots[key].present; }
    const Slot& operator[](Key key) const { return slots[key]; }
};

// The members "data" and "event" of the top level, read as objects.
struct Nested {
    Object object;
    bool is_object = false;
};

int key_index(std::string_view key) {
    for (int i = 0; i < kKeys; ++i)
        if (kNames[i] == key) return i;
    return -1;
}

bool read_value(od::value value, Slot* slot, std::size_t depth);

// Reads an object or an array whole, so that it is validated as the general
// parse would, within its depth.
bool read_container(od::value value, od::json_type type, std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    if (type == od::json_type::object) {
        od::object object;
        if (value.get_object().get(object)) return false;
        for (auto field : object) {
            std::string_view key;
            if (field.unescaped_key().get(key)) return false;
            od::value member;
            if (field.value().get(member) || !read_value(member, nullptr, depth)) return false;
        }
        return true;
    }
    od::array array;
    if (value.get_array().get(array)) return false;
    for (auto element : array) {
        od::value item;
        if (element.get(item) || !read_value(item, nullptr, depth)) return false;
    }
    return true;
}

// Reads a value fully; `depth` is that of the container holding it.
bool read_value(od::value value, Slot* slot, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type)) return false;
    Slot ignored;
    Slot& out = slot ? *slot : ignored;
    switch (type) {
    case od::json_type::string:
        out.is_string = true;
        return !value.get_string().get(out.text);
    case od::json_type::number: {
        if (!value.get_uint64().get(out.number)) {
            out.is_unsigned = true;
            return true;
        }
        // -0 is the integer 0, as the general parse reads it.
        std::int64_t signed_number = 0;
        if (!value.get_int64().get(signed_number)) {
            out.is_unsigned = signed_number == 0;
            out.number = 0;
            return true;
        }
        // Negative, fractional or too large for 64 bits: valid, not taken.
        double number = 0;
        return !value.get_double().get(number);
    }
    case od::json_type::boolean: {
        bool flag = false;
        if (value.get_bool().get(flag)) return false;
        out.is_true = flag;
        return true;
    }
    case od::json_type::null:
        return value.is_null().value_unsafe();
    default:
        return read_container(value, type, depth + 1);
    }
}

// One pass over an object at `depth`; at the top level the members "data"
// and "event" are also read as objects. A repeated key counts with its last
// value, as in the general parse. False: not valid JSON as that parse reads it.
bool read_object(od::object object, Object& out, std::size_t depth, Nested* data, Nested* event) {
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        const int index = key_index(key);
        Slot* slot = index >= 0 ? &out.slots[index] : nullptr;
        if (slot) *slot = Slot{.present = true};
        od::value value;
        if (field.value().get(value)) return false;
        Nested* nested = index == DATA ? data : index == EVENT ? event : nullptr;
        if (nested) {
            *nested = Nested{};
            od::json_type type;
            if (value.type().get(type)) return false;
            if (type == od::json_type::object) {
                if (depth + 1 > kMaxJsonDepth) return false;
                od::object inner;
                nested->is_object = true;
                if (value.get_object().get(inner) || !read_object(inner, nested->object, depth + 1, nullptr, nullptr))
                    return false;
                continue;
            }
        }
        if (!read_value(value, slot, depth)) return false;
    }
    return true;
}

std::optional<double> number_text(const Slot& slot) {
    if (!slot.present || !slot.is_string) return std::nullopt;
    return binance::read_number_text(slot.text);
}

std::uint64_t timestamp_or_now(const Slot& slot) { return slot.is_unsigned ? slot.number : binance::now_ms(); }

enum class Kind { None, Ticker, Trade, Book };

Kind kind_of_stream(std::string_view stream) {
    auto has = [&](std::string_view part) { return stream.find(part) != std::string_view::npos; };
    if (binance::is_day_ticker_stream(stream)) return Kind::Ticker;
    if (has("@trade")) return Kind::Trade;
    if (has("@bookTicker")) return Kind::Book;
    return Kind::None;
}

// An absent quote stays empty (a futures ticker has none); a present one is a
// text, 0.0 when it does not read.
std::optional<double> quote(const Slot& slot) {
    if (!slot.present) return std::nullopt;
    return number_text(slot).value_or(0.0);
}

MarketRecord ticker(const Object& d) {
    if (!d[S].is_string || (d.has(B) && !d[B].is_string) || (d.has(A) && !d[A].is_string) || !d.has(E_TIME))
        return {};
    const auto price = number_text(d[C]);
    const auto open = number_text(d[O]);
    const auto high = number_text(d[H]);
    const auto low = number_text(d[L]);
    const auto volume = number_text(d[V]);
    const auto change_percent = number_text(d[P_PERCENT]);
    const auto change = number_text(d[P]);
    if (!price || !open || !high || !low || !volume || !change_percent || !change) return {};
    return NormalizedTicker{std::string(d[S].text),
                            *price,
                            quote(d[B]),
                            quote(d[A]),
                            *change_percent,
                            *change,
                            *open,
                            *high,
                            *low,
                            *volume,
                            timestamp_or_now(d[E_TIME]),
                            "Crypto"};
}

MarketRecord trade(const Object& d) {
    const auto price = number_text(d[P]);
    const auto quantity = number_text(d[Q]);
    if (!d[S].is_string || !price || !quantity || !d.has(M) || !d.has(T)) return {};
    return NormalizedTrade{std::string(d[S].text), *price, *quantity, d[M].is_true, timestamp_or_now(d[T])};
}

MarketRecord book(const Object& d) {
    const auto bid = number_text(d[B]);
    const auto bid_quantity = number_text(d[B_QTY]);
    const auto ask = number_text(d[A]);
    const auto ask_quantity = number_text(d[A_QTY]);
    if (!d[S].is_string || !bid || !bid_quantity || !ask || !ask_quantity) return {};
    return NormalizedBookTicker{std::string(d[S].text), *bid, *bid_quantity, *ask, *ask_quantity, binance::now_ms()};
}

}  // namespace

MarketRecord BinanceProvider::read_market_frame(std::string_view text) const {
    // One parser per thread: the adapter serves calls from any thread.
    thread_local od::parser parser;
    od::document document;
    if (parser.iterate(simdjson::padded_string_view(text.data(), text.size(), text.size() + kFramePadding))
            .get(document))
        return {};
    od::object object;
    if (document.get_object().get(object)) return {};
    Object top;
    Nested data;
    Nested event;
    if (!read_object(object, top, 1, &data, &event)) return {};
    // Nothing may follow the object.
    const char* rest = nullptr;
    if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return {};

    // API answers and account events (also wrapped, or in the combined
    // form) are the trading side's: the general path's tests, mirrored.
    if (top.has(ID)) return {};
    const bool stream_named = top[STREAM].is_string;
    const Object* account = &top;
    if (!top.has(E_TYPE)) {
        if (event.is_object) account = &event.object;
        else if (stream_named && data.is_object && data.object[E_TYPE].is_string) account = &data.object;
    }
    if (account->has(E_TYPE) &&
        !((*account)[E_TYPE].is_string && binance::is_market_event_type((*account)[E_TYPE].text)))
        return {};

    // The payload: "data" when present (no record unless an object).
    const Object* payload = top.has(DATA) ? (data.is_object ? &data.object : nullptr) : &top;
    Kind kind = Kind::None;
    if (stream_named) {
        kind = kind_of_stream(top[STREAM].text);
    } else {
        const bool day_ticker = payload && !((*payload)[E_TYPE].is_string && (*payload)[E_TYPE].text != "24hrTicker");
        if (day_ticker && payload->has(S) && payload->has(C) && payload->has(P_PERCENT)) kind = Kind::Ticker;
        else if (top.has(S) && top.has(P) && top.has(Q)) kind = Kind::Trade;
        else if (top.has(S) && top.has(B) && top.has(A)) kind = Kind::Book;
    }
    if (!payload) return {};
    switch (kind) {
    case Kind::Ticker: return ticker(*payload);
    case Kind::Trade: return trade(*payload);
    case Kind::Book: return book(*payload);
    case Kind::None: return {};
    }
    return {};
}

}  // namespace quintavo::providers
