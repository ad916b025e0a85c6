// The Binance adapter's frame reader, which reads market frames straight
// from their text, against the general path of the market-data connection
// (the JSON value, the trading test, then the kind tests and their parses
// in order), both ways: for any bytes, a frame either one takes, the other
// takes with the same record, or both give none. Times the adapter takes
// from the clock may differ by the time between the two calls.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "account/providers/binance_provider.h"
#include "core/json.h"
#include "core/time_utils.h"

using namespace quintavo;
using providers::MarketRecord;
using providers::NormalizedBookTicker;
using providers::NormalizedTicker;
using providers::NormalizedTrade;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A time of the clock is one between `before` and `after`.
bool same_time(std::uint64_t a, std::uint64_t b, std::uint64_t before, std::uint64_t after) {
    if (a == b) return true;
    return a >= before && a <= after && b >= before && b <= after;
}

MarketRecord general_path(const providers::BinanceProvider& binance, std::string_view text) {
    auto message = parse_json(text);
    if (!message || binance.is_trading_message(*message)) return {};
    if (binance.is_ticker_message(*message)) {
        if (auto ticker = binance.parse_ticker(*message)) return *ticker;
        return {};
    }
    if (binance.is_trade_message(*message)) {
        if (auto trade = binance.parse_trade(*message)) return *trade;
        return {};
    }
    if (binance.is_book_ticker_message(*message)) {
        if (auto book = binance.parse_book_ticker(*message)) return *book;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const providers::BinanceProvider binance;
    // The reader's contract: padding readable after the text.
    std::string buffer(reinterpret_cast<const char*>(data), size);
    buffer.append(providers::kFramePadding, '\0');
    const std::string_view text(buffer.data(), size);

    const auto before = static_cast<std::uint64_t>(time_utils::now_millis());
    const MarketRecord fast = binance.read_market_frame(text);
    const MarketRecord general = general_path(binance, text);
    const auto after = static_cast<std::uint64_t>(time_utils::now_millis());
    require(fast.index() == general.index());
    if (std::holds_alternative<std::monostate>(fast)) return 0;

    if (const auto* a = std::get_if<NormalizedTicker>(&fast)) {
        const auto& b = std::get<NormalizedTicker>(general);
        require(a->symbol == b.symbol && a->market_type == b.market_type);
        for (auto field : {&NormalizedTicker::bid_price, &NormalizedTicker::ask_price,
                           &NormalizedTicker::price_change_percent, &NormalizedTicker::price_change,
                           &NormalizedTicker::open_price, &NormalizedTicker::high_price,
                           &NormalizedTicker::low_price, &NormalizedTicker::volume})
            require((a->*field).has_value() == (b.*field).has_value() &&
                    (!(a->*field) || same(*(a->*field), *(b.*field))));
        require(same(a->price, b.price));
        require(same_time(a->timestamp, b.timestamp, before, after));
    } else if (const auto* a = std::get_if<NormalizedTrade>(&fast)) {
        const auto& b = std::get<NormalizedTrade>(general);
        require(a->symbol == b.symbol && same(a->price, b.price) && same(a->quantity, b.quantity) &&
                a->is_buyer_maker == b.is_buyer_maker);
        require(same_time(a->timestamp, b.timestamp, before, after));
    } else {
        const auto& x = std::get<NormalizedBookTicker>(fast);
        const auto& y = std::get<NormalizedBookTicker>(general);
        require(x.symbol == y.symbol && same(x.bid_price, y.bid_price) && same(x.bid_quantity, y.bid_quantity) &&
                same(x.ask_price, y.ask_price) && same(x.ask_quantity, y.ask_quantity));
        require(same_time(x.timestamp, y.timestamp, before, after));
    }
    return 0;
}
