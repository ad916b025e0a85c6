// The chart loaders' reading of the page's kline text over arbitrary bytes.
// No crash and no hang; every candle read has finite prices and volume, no
// more candles than the array has elements, and the candles written back as
// a kline array read back to the same candles.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "data/chart_loader.h"

using quintavo::Candle;
using quintavo::Json;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto candles = quintavo::data::read_klines(text);
    if (!candles) {
        require(!candles.error().empty());
        return 0;
    }
    auto parsed = quintavo::parse_json(text);
    require(parsed && parsed->is_array() && candles->size() <= parsed->size());

    Json array = Json::array();
    for (const Candle& c : *candles) {
        for (double v : {c.open, c.high, c.low, c.close, c.volume}) require(std::isfinite(v));
        array.push_back(Json::array({c.timestamp, c.open, c.high, c.low, c.close, c.volume}));
    }
    auto again = quintavo::data::read_klines(array.dump());
    require(again && *again == *candles);
    return 0;
}
