#pragma once
// The Dukascopy historical downloader: one-minute bid candles of a symbol,
// one LZMA-alone day file per UTC day, aggregated to an interval and written
// as JSON bars [start, open, high, low, close, volume].

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/json.h"
#include "core/result.h"

namespace quintavo::data {

struct MinuteCandle {
    std::int64_t timestamp = 0;  // Unix milliseconds
    double open = 0, high = 0, low = 0, close = 0, volume = 0;
};

// Bounds of one call. A day holds at most 1440 records of 24 bytes, so the
// decoded cap leaves ample room while stopping a decompression bomb.
struct DukascopyLimits {
    std::chrono::milliseconds request_timeout{30'000};
    std::size_t max_body_bytes = 4u << 20;
    std::size_t max_decoded_bytes = 1u << 20;
    std::size_t max_days = 1100;
};

// The feed's base address before the symbol: QUINTAVO_DUKASCOPY_BASE_URL or
// the public feed.
[[nodiscard]] std::string dukascopy_base_url();

// Bar length of an interval text ("1m" .. "1d"); null for any other text.
[[nodiscard]] std::optional<std::int64_t> dukascopy_interval_millis(std::string_view interval);

// Decompresses an LZMA-alone stream; fails on corrupt or truncated data and
// when the output would exceed `max_bytes`.
[[nodiscard]] Result<std::string> decode_lzma_alone(std::string_view compressed, std::size_t max_bytes);

// What the day files' integer prices of an instrument (upper case, as the
// feed names it) are divided by; null for an instrument the table lacks.
[[nodiscard]] std::optional<double> dukascopy_price_divisor(std::string_view symbol);

// The 24-byte big-endian minute records of a decoded day, prices divided by
// `divisor`; null when the data ends inside a record (1 to 3 trailing bytes
// are ignored).
[[nodiscard]] std::optional<std::vector<MinuteCandle>> parse_minute_records(std::string_view decoded,
                                                                           std::int64_t day_start_ms,
                                                                           double divisor);

// Sorts the candles, keeps those in [start, end) and merges them into at most
// `limit` bars aligned to `start`, oldest first.
[[nodiscard]] std::vector<MinuteCandle> aggregate_candles(std::vector<MinuteCandle> candles, std::int64_t start,
                                                          std::int64_t end, std::int64_t bar_ms, std::int64_t limit);

// The JSON array of bars, every number a 64-bit float.
[[nodiscard]] Json bars_json(const std::vector<MinuteCandle>& bars);

// One GET of a day file, done by the caller's HTTP client.
struct DayRequest {
    std::string url;
    std::chrono::milliseconds timeout{0};
    std::size_t max_body_bytes = 0;
};
struct DayResponse {
    long status = 0;
    std::string body;
};
struct DayFailure {
    bool while_reading_body = false;  // else: not sent, or no response head
    std::string message;
};
using DayFetch = std::function<async::Task<tl::expected<DayResponse, DayFailure>>(DayRequest)>;

// The whole call: the five decoded arguments, the GET and the base address.
[[nodiscard]] async::Task<Result<Json>> fetch_dukascopy_history(DayFetch get, std::string base_url,
                                                               std::string symbol, std::string interval,
                                                               std::optional<std::int64_t> start_time,
                                                               std::optional<std::int64_t> end_time,
                                                               std::optional<std::int32_t> limit,
                                                               DukascopyLimits limits = {});

}  // namespace quintavo::data
