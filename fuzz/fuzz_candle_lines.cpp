// The candle cache file format over arbitrary UTF-8 text (the storage reads
// only text that is): the line reading, the writing and the merge. No crash
// and no hang; what was read writes a file that reads back to the same
// candles and is written again to the same bytes; a merge holds one candle
// per timestamp, ascending, the last of the lists' candles of that time.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "storage/candle_format.h"

using quintavo::Candle;
namespace storage = quintavo::storage;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Equal bit for bit (so -0 is not 0), except that any NaN is the same as
// any other: the file form of a NaN is "NaN" whatever its sign.
bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same(const Candle& a, const Candle& b) {
    return a.timestamp == b.timestamp && same(a.open, b.open) && same(a.high, b.high) && same(a.low, b.low) &&
           same(a.close, b.close) && same(a.volume, b.volume);
}

bool same(const std::vector<Candle>& a, const std::vector<Candle>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!quintavo::utf8::is_valid(text)) return 0;

    const auto candles = storage::parse_candles(text);
    const auto written = storage::format_candles(candles);
    const auto again = storage::parse_candles(written);
    require(same(again, candles));
    require(storage::format_candles(again) == written);

    const auto half = candles.size() / 2;
    const std::vector<Candle> existing(candles.begin(), candles.begin() + static_cast<std::ptrdiff_t>(half));
    const std::vector<Candle> incoming(candles.begin() + static_cast<std::ptrdiff_t>(half), candles.end());
    const auto merged = storage::merge_candles(existing, incoming);
    std::map<std::int64_t, Candle> last;
    for (const Candle& c : candles) last.insert_or_assign(c.timestamp, c);
    require(merged.size() == last.size());
    std::size_t i = 0;
    for (const auto& [time, candle] : last) require(same(merged[i++], candle));
    return 0;
}
