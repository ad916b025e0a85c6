#include "data/dukascopy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <lzma.h>

namespace quintavo::data {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kRecordBytes = 24;
constexpr std::string_view kDefaultBaseUrl = "https://datafeed.dukascopy.com/datafeed/";
// Bounds the decoder's dictionary: a header asking for more is refused.
constexpr std::uint64_t kDecoderMemoryLimit = 64u << 20;

std::uint32_t read_be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

double price(const unsigned char* p, double divisor) { return static_cast<std::int32_t>(read_be32(p)) / divisor; }

// The day files store prices as integers of the instrument's point. The
// figures are the feed's public instrument list as of 2026-11-15: 10 to the
// instrument's priceScale, or 10 / pipValue where it gives no priceScale
// (a point is a tenth of a pip). An instrument outside the table, such as one
// that list no longer gives, is refused by name rather than guessed.
constexpr std::pair<std::string_view, double> kPriceDivisors[] = {
    // Currency pairs: five decimals...
    {"AUDCAD", 1e5}, {"AUDCHF", 1e5}, {"AUDNZD", 1e5}, {"AUDSGD", 1e5}, {"AUDUSD", 1e5}, {"CADCHF", 1e5},
    {"CADHKD", 1e5}, {"CHFSGD", 1e5}, {"EURAUD", 1e5}, {"EURCAD", 1e5}, {"EURCHF", 1e5}, {"EURDKK", 1e5},
    {"EURGBP", 1e5}, {"EURHKD", 1e5}, {"EURNOK", 1e5}, {"EURNZD", 1e5}, {"EURPLN", 1e5},
    {"EURSEK", 1e5}, {"EURSGD", 1e5}, {"EURTRY", 1e5}, {"EURUSD", 1e5}, {"GBPAUD", 1e5}, {"GBPCAD", 1e5},
    {"GBPCHF", 1e5}, {"GBPNZD", 1e5}, {"GBPUSD", 1e5}, {"HKDJPY", 1e5}, {"NZDCAD", 1e5}, {"NZDCHF", 1e5},
    {"NZDUSD", 1e5}, {"USDCAD", 1e5}, {"USDCHF", 1e5}, {"USDCNH", 1e5}, {"USDDKK", 1e5}, {"USDHKD", 1e5},
    {"USDILS", 1e5}, {"USDMXN", 1e5}, {"USDNOK", 1e5}, {"USDPLN", 1e5}, {"USDRON", 1e5}, {"USDSEK", 1e5},
    {"USDSGD", 1e5}, {"USDTRY", 1e5}, {"USDZAR", 1e5},
    // ... four ...
    {"EURCZK", 1e4}, {"USDCZK", 1e4}, {"USDTHB", 1e4},
    // ... and three: the yen and forint pairs.
    {"AUDJPY", 1e3}, {"CADJPY", 1e3}, {"CHFJPY", 1e3}, {"EURHUF", 1e3}, {"EURJPY", 1e3}, {"GBPJPY", 1e3},
    {"NZDJPY", 1e3}, {"USDHUF", 1e3}, {"USDJPY", 1e3}, {"ZARJPY", 1e3},
    // Metals, indices, energy and a bond.
    {"XAGUSD", 1e3}, {"XAUUSD", 1e3}, {"USSC2000IDXUSD", 1e3}, {"USTBONDTRUSD", 1e3},
    {"USA500IDXUSD", 1e3}, {"USA30IDXUSD", 1e3}, {"DEUIDXEUR", 1e3}, {"LIGHTCMDUSD", 1e3}, {"BRENTCMDUSD", 1e3},
    {"GASCMDUSD", 1e4},
    // Crypto assets.
    {"BTCUSD", 10}, {"ETHUSD", 10}, {"LTCUSD", 10}, {"XLMUSD", 1e4}, {"YFIUSD", 10},
};

// The larger (or smaller) of two prices; NaN on one side yields the other.
double pick(double a, double b, bool larger) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return larger ? std::max(a, b) : std::min(a, b);
}

// a - b, or null when it leaves the signed 64-bit range.
std::optional<std::int64_t> minus(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// end - limit × bar, raised to 0; a result below the 64-bit range is below 0 too.
std::int64_t back_from(std::int64_t end, std::int64_t limit, std::int64_t bar_ms) {
    return std::max<std::int64_t>(0, minus(end, limit * bar_ms).value_or(0));
}

struct UtcDate {
    std::chrono::sys_days day;
    std::chrono::year_month_day ymd;
};

// The UTC date of a millisecond value, when it has a four-digit year (the
// bounds are checked first, so the calendar never sees a far-off value).
std::optional<UtcDate> utc_date(std::int64_t ms) {
    using namespace std::chrono;
    constexpr std::int64_t kYear0 = -62'167'219'200'000;      // 0000-01-01
    constexpr std::int64_t kYear10000 = 253'402'300'800'000;  // 10000-01-01
    if (ms < kYear0 || ms >= kYear10000) return std::nullopt;
    const auto day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
    const year_month_day ymd(day);
    return UtcDate{day, ymd};
}

bool valid_symbol(std::string_view symbol) {
    return !symbol.empty() && std::all_of(symbol.begin(), symbol.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

std::string day_url(const std::string& base, const std::string& symbol, const std::chrono::year_month_day& ymd) {
    // The feed counts months from 0.
    return fmt::format("{}{}/{:04}/{:02}/{:02}/BID_candles_min_1.bi5", base, symbol, static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()) - 1, static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string dukascopy_base_url() {
    const char* value = std::getenv("QUINTAVO_DUKASCOPY_BASE_URL");
    return value && *value ? std::string(value) : std::string(kDefaultBaseUrl);
}

std::optional<std::int64_t> dukascopy_interval_millis(std::string_view interval) {
    static constexpr std::array<std::pair<std::string_view, std::int64_t>, 7> kIntervals = {{
        {"1m", 1}, {"5m", 5}, {"15m", 15}, {"30m", 30}, {"1h", 60}, {"4h", 240}, {"1d", 1440}}};
    for (const auto& [text, minutes] : kIntervals) {
        if (text == interval) return minutes * 60'000;
    }
    return std::nullopt;
}

Result<std::string> decode_lzma_alone(std::string_view compressed, std::size_t max_bytes) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, kDecoderMemoryLimit) != LZMA_OK) return tl::make_unexpected("decoder set-up failed");
    strm.next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    strm.avail_in = compressed.size();
    std::string out;
    std::array<std::uint8_t, 16384> chunk{};
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        strm.next_out = chunk.data();
        strm.avail_out = chunk.size();
        ret = lzma_code(&strm, LZMA_FINISH);
        const std::size_t produced = chunk.size() - strm.avail_out;
        if (out.size() + produced > max_bytes) {
            lzma_end(&strm);
            return tl::make_unexpected(fmt::format("decoded data exceeds {} bytes", max_bytes));
        }
        out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    }
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) return tl::make_unexpected(fmt::format("LZMA error {}", static_cast<int>(ret)));
    return out;
}

std::optional<double> dukascopy_price_divisor(std::string_view symbol) {
    for (const auto& [name, divisor] : kPriceDivisors)
        if (name == symbol) return divisor;
    return std::nullopt;
}

std::optional<std::vector<MinuteCandle>> parse_minute_records(std::string_view decoded, std::int64_t day_start_ms,
                                                              double divisor) {
    std::vector<MinuteCandle> candles;
    const auto* p = reinterpret_cast<const unsigned char*>(decoded.data());
    std::size_t left = decoded.size();
    while (left >= 4) {
        if (left < kRecordBytes) return std::nullopt;
        MinuteCandle c;
        c.timestamp = day_start_ms + std::int64_t{static_cast<std::int32_t>(read_be32(p))} * 1000;
        c.open = price(p + 4, divisor);
        c.close = price(p + 8, divisor);
        c.low = price(p + 12, divisor);
        c.high = price(p + 16, divisor);
        c.volume = static_cast<double>(std::bit_cast<float>(read_be32(p + 20)));
        candles.push_back(c);
        p += kRecordBytes;
        left -= kRecordBytes;
    }
    return candles;
}

std::vector<MinuteCandle> aggregate_candles(std::vector<MinuteCandle> candles, std::int64_t start, std::int64_t end,
                                            std::int64_t bar_ms, std::int64_t limit) {
    std::stable_sort(candles.begin(), candles.end(),
                     [](const MinuteCandle& a, const MinuteCandle& b) { return a.timestamp < b.timestamp; });
    std::vector<MinuteCandle> bars;
    std::optional<MinuteCandle> open;
    for (const auto& c : candles) {
        if (c.timestamp < start || c.timestamp >= end) continue;
        const std::int64_t bar_start = start + (c.timestamp - start) / bar_ms * bar_ms;
        if (open && open->timestamp == bar_start) {
            open->high = pick(open->high, c.high, true);
            open->low = pick(open->low, c.low, false);
            open->close = c.close;
            open->volume += c.volume;
            continue;
        }
        if (open) {
            bars.push_back(*open);
            if (static_cast<std::int64_t>(bars.size()) >= limit) return bars;
        }
        open = c;
        open->timestamp = bar_start;
    }
    if (open && static_cast<std::int64_t>(bars.size()) < limit) bars.push_back(*open);
    return bars;
}

Json bars_json(const std::vector<MinuteCandle>& bars) {
    Json out = Json::array();
    for (const auto& b : bars) {
        out.push_back(Json::array({static_cast<double>(b.timestamp), b.open, b.high, b.low, b.close, b.volume}));
    }
    return out;
}

async::Task<Result<Json>> fetch_dukascopy_history(DayFetch get, std::string base_url,
                                                  std::string symbol, std::string interval,
                                                  std::optional<std::int64_t> start_time,
                                                  std::optional<std::int64_t> end_time,
                                                  std::optional<std::int32_t> limit_arg, DukascopyLimits limits) {
    const auto bar_ms = dukascopy_interval_millis(interval);
    if (!bar_ms) co_return tl::make_unexpected("Unsupported Dukascopy interval: " + interval);
    // Only letters and digits reach the URL's path.
    if (!valid_symbol(symbol)) co_return tl::make_unexpected("Invalid Dukascopy symbol: " + symbol);
    for (auto& ch : symbol) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A guessed divisor would give prices off by powers of ten.
    const auto divisor = dukascopy_price_divisor(symbol);
    if (!divisor) co_return tl::make_unexpected("Unknown Dukascopy instrument: " + symbol);
    const std::int64_t limit = std::max<std::int64_t>(1, limit_arg.value_or(500));
    const std::int64_t end =
        end_time ? *end_time
                 : std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    std::int64_t start = start_time ? std::max<std::int64_t>(0, *start_time) : back_from(end, limit, *bar_ms);
    if (start >= end) start = back_from(end, limit, *bar_ms);

    const auto first = utc_date(start);
    if (!first) co_return tl::make_unexpected(fmt::format("Invalid timestamp: {}", start));
    const auto last = utc_date(end);
    if (!last) co_return tl::make_unexpected(fmt::format("Invalid timestamp: {}", end));
    const auto day_count = (last->day - first->day).count() + 1;
    if (day_count > static_cast<std::int64_t>(limits.max_days)) {
        co_return tl::make_unexpected(fmt::format("Too many days requested: {}", day_count));
    }

    std::vector<MinuteCandle> candles;
    // Days one after another: the feed is asked for one file at a time.
    for (auto day = first->day; day <= last->day; day += std::chrono::days(1)) {
        const std::string url = day_url(base_url, symbol, std::chrono::year_month_day(day));
        DayRequest request{url, limits.request_timeout, limits.max_body_bytes};
        auto response = co_await get(std::move(request));
        if (!response) {
            const char* what = response.error().while_reading_body ? "Failed to read response " : "Failed to download ";
            co_return tl::make_unexpected(what + url + ": " + response.error().message);
        }
        // 404 is the feed's answer for a day without data; any other failure
        // status would silently leave holes in the history.
        if (response->status == 404) continue;
        if (response->status < 200 || response->status > 299) {
            co_return tl::make_unexpected(fmt::format("Failed to download {}: HTTP status {}", url, response->status));
        }
        const std::string& body = response->body;
        if (body.empty() || body.front() == '<') continue;
        const auto decoded = decode_lzma_alone(body, limits.max_decoded_bytes);
        if (!decoded) continue;
        const std::int64_t midnight =
            std::chrono::duration_cast<std::chrono::milliseconds>(day.time_since_epoch()).count();
        auto records = parse_minute_records(*decoded, midnight, *divisor);
        if (!records) continue;
        candles.insert(candles.end(), records->begin(), records->end());
    }
    co_return bars_json(aggregate_candles(std::move(candles), start, end, *bar_ms, limit));
}

}  // namespace quintavo::data
