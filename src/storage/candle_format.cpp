#include "storage/candle_format.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "core/number_text.h"

namespace quintavo::storage {
namespace {

// Length of the Unicode white-space character at the start of `s`, 0 if none.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c < 0x80 || s.size() < 2) return 0;
    const auto c1 = static_cast<unsigned char>(s[1]);
    if (c == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    const auto c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    return 0;
}

// Length of the white-space character that ends `s`, 0 if none.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        const auto tail = s.substr(s.size() - n);
        if (leading_space(tail) == n) return n;
        // Only the last byte of a multi-byte character may stand at the end.
        if (n == 1 && static_cast<unsigned char>(tail[0]) < 0x80) return 0;
    }
    return 0;
}

std::string_view trim(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and at least one digit, digits only, within i64.
std::optional<std::int64_t> parse_timestamp(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    if (s[0] == '+') s.remove_prefix(1);  // from_chars takes "-" but not "+"
    std::int64_t value = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// Optional sign, digits with an optional fraction and exponent, or the words
// inf, infinity and nan in any case. Too large a magnitude reads as an
// infinity, too small a one as zero.
std::optional<double> parse_float(std::string_view s) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s[0] == '-') return std::nullopt;
    }
    if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // strtod saturates as the syntax demands; the field is known valid.
        const std::string copy(s);
        return std::strtod(copy.c_str(), nullptr);
    }
    if (r.ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Candle> parse_candle_line(std::string_view line) {
    line = trim(line);
    if (line.empty()) return std::nullopt;
    std::array<std::string_view, 6> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    while (count < fields.size()) {
        const std::size_t comma = line.find(',', start);
        fields[count++] = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (count < fields.size()) return std::nullopt;
    Candle candle;
    const auto timestamp = parse_timestamp(fields[0]);
    if (!timestamp) return std::nullopt;
    candle.timestamp = *timestamp;
    double* targets[] = {&candle.open, &candle.high, &candle.low, &candle.close, &candle.volume};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto value = parse_float(fields[i + 1]);
        if (!value) return std::nullopt;
        *targets[i] = *value;
    }
    return candle;
}

std::vector<Candle> parse_candles(std::string_view text) {
    std::vector<Candle> out;
    // A cache line is rarely shorter than 30 bytes.
    out.reserve(text.size() / 32);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto candle = parse_candle_line(line)) out.push_back(*candle);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string format_candles(const std::vector<Candle>& candles) {
    std::string out;
    out.reserve(candles.size() * 48);
    char buf[24];
    for (const Candle& c : candles) {
        if (&c != candles.data()) out += '\n';
        const auto r = std::to_chars(buf, buf + sizeof buf, c.timestamp);
        out.append(buf, r.ptr);
        for (double v : {c.open, c.high, c.low, c.close, c.volume}) {
            out += ',';
            append_plain_number(out, v);
        }
    }
    return out;
}

std::vector<Candle> merge_candles(std::vector<Candle> existing, const std::vector<Candle>& incoming) {
    // Both lists are stably ordered by timestamp, existing before incoming,
    // so the last of each run of one timestamp is the candle a map filled in
    // list order would keep. A file this module wrote is already ascending,
    // and so is what the chart loader delivers: then one linear merge does.
    const auto earlier = [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; };
    std::vector<Candle> all;
    if (std::is_sorted(existing.begin(), existing.end(), earlier) &&
        std::is_sorted(incoming.begin(), incoming.end(), earlier)) {
        all.resize(existing.size() + incoming.size());
        std::merge(existing.begin(), existing.end(), incoming.begin(), incoming.end(), all.begin(), earlier);
    } else {
        all = std::move(existing);
        all.insert(all.end(), incoming.begin(), incoming.end());
        std::stable_sort(all.begin(), all.end(), earlier);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i + 1 < all.size() && all[i + 1].timestamp == all[i].timestamp) continue;
        all[kept++] = all[i];
    }
    all.resize(kept);
    return all;
}

}  // namespace quintavo::storage
