// The Binance market frames read straight from their text with simdjson's
// on-demand parser: a frame is read in one pass without building a JSON
// value. Only the shapes the exchange sends are taken here, and only when
// every value in them is read and valid; anything else (account data, API
// answers, repeated keys, nested values, text that is not JSON) is left to
// the connection's general path, which gives the answers of record.
#include <simdjson.h>

#include <array>
#include <limits>
#include <cstdint>
#include <optional>
#include <string_view>

#include "account/providers/binance_provider.h"
#include "account/providers/binance_support.h"

namespace quintavo::providers {
namespace {

namespace od = simdjson::ondemand;

static_assert(kFramePadding >= simdjson::SIMDJSON_PADDING);

// The keys either level of a frame is read for.
enum Key { S, C, O, H, L, V, P_PERCENT, P, B, A, E_TIME, Q, M, T, B_QTY, A_QTY, E_TYPE, ID, STREAM, DATA, kKeys };
constexpr std::array<std::string_view, kKeys> kNames = {"s", "c", "o", "h", "l", "v", "P", "p", "b", "a",
                                                        "E", "q", "m", "T", "B", "A", "e", "id", "stream", "data"};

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

int key_index(std::string_view key) {
    for (int i = 0; i < kKeys; ++i)
        if (kNames[i] == key) return i;
    return -1;
}

// Reads a scalar fully, so that it is validated as the general parse would.
bool read_scalar(od::value value, Slot* slot) {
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
        return false;  // an object or an array
    }
}

// One pass over an object; `nested` receives the "data" member when one is
// allowed there. False: not a shape taken here.
bool read_object(od::object object, Object& out, Object* nested) {
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        const int index = key_index(key);
        Slot* slot = index >= 0 ? &out.slots[index] : nullptr;
        if (slot) {
            if (slot->present) return false;  // a repeated key: the general path decides
            slot->present = true;
        }
        od::value value;
        if (field.value().get(value)) return false;
        if (index == DATA && nested) {
            od::object inner;
            if (value.get_object().get(inner) || !read_object(inner, *nested, nullptr)) return false;
            continue;
        }
        if (!read_scalar(value, slot)) return false;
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
    if (has("@ticker") || has("@24hrTicker")) return Kind::Ticker;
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
    Object data;
    if (!read_object(object, top, &data)) return {};
    // Nothing may follow the object.
    const char* rest = nullptr;
    if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return {};

    // API answers and account events are the trading side's.
    if (top.has(ID)) return {};
    if (top.has(E_TYPE) && !(top[E_TYPE].is_string && binance::is_market_event_type(top[E_TYPE].text))) return {};

    if (top.has(STREAM)) {
        // The combined form: the stream's name tells the kind.
        if (!top[STREAM].is_string || !top.has(DATA)) return {};
        switch (kind_of_stream(top[STREAM].text)) {
        case Kind::Ticker: return ticker(data);
        case Kind::Trade: return trade(data);
        case Kind::Book: return book(data);
        case Kind::None: return {};
        }
        return {};
    }
    if (top.has(DATA)) return {};
    // The raw form: the members present tell the kind, in this order.
    if (top.has(S) && top.has(C) && top.has(P_PERCENT)) return ticker(top);
    if (top.has(S) && top.has(P) && top.has(Q)) return trade(top);
    if (top.has(S) && top.has(B) && top.has(A)) return book(top);
    return {};
}

}  // namespace quintavo::providers
