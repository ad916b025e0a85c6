// The back-tester's mapped reading: the CSV reader over arbitrary bytes, as
// it reads a mapped candle cache file in place. No crash, no read past the
// bytes and no hang; it fails on exactly the texts that are not UTF-8; a
// frame has at most a row a line, and its candles are its columns. Where a
// text has no quotes, no empty fields and no "(" (the forms only the CSV
// reader takes), whatever the CSV reader takes the line reading of the
// cache reads to the same candles.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "storage/candle_format.h"
#include "tester/candle_frame.h"
#include "tester/csv_frame.h"

using quintavo::Candle;
namespace tester = quintavo::tester;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool same(const Candle& a, const Candle& b) {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    return a.timestamp == b.timestamp && bits(a.open) == bits(b.open) && bits(a.high) == bits(b.high) &&
           bits(a.low) == bits(b.low) && bits(a.close) == bits(b.close) && bits(a.volume) == bits(b.volume);
}

std::size_t line_count(std::string_view text) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
        const auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) return lines + 1;
        at = nl + 1;
    }
    return lines;
}

// No quote, no "(" and no empty field among the first six of any line.
bool plain(std::string_view text) {
    if (text.find_first_of("\"(") != std::string_view::npos) return false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (std::size_t field = 0; !line.empty() && field < 6; ++field) {
            const auto comma = line.find(',');
            if (comma == 0) return false;
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
            if (line.empty() && field < 5) return false;
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto frame = tester::read_csv_frame(bytes);
    const bool valid_text = quintavo::utf8::is_valid(bytes);
    if (!frame) {
        require(!frame.error().message.empty());
        require(frame.error().utf8 == !valid_text);
        return 0;
    }
    require(valid_text);

    const auto rows = frame->rows();
    require(rows <= line_count(bytes));
    for (const auto n : {frame->open().size(), frame->high().size(), frame->low().size(), frame->close().size(),
                         frame->volume().size()})
        require(n == frame->timestamp().size());
    const auto candles = tester::extract_ohlcv_columns(*frame);
    require(candles.size() == rows);
    for (std::size_t i = 0; i < rows; ++i)
        require(same(candles[i], Candle{frame->timestamp()[i], frame->open()[i], frame->high()[i], frame->low()[i],
                                        frame->close()[i], frame->volume()[i]}));

    if (plain(bytes)) {
        const auto lines = quintavo::storage::parse_candles(bytes);
        require(lines.size() == candles.size());
        for (std::size_t i = 0; i < lines.size(); ++i) require(same(lines[i], candles[i]));
    }
    return 0;
}
