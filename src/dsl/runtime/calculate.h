#pragma once
// The one place where the host and a compiled indicator meet
// (IndicatorRuntime::run_calculate): the candle columns, the output buffer
// and the parameters are placed in the module's memory, `calculate` runs on
// the calling thread, and the buffer is decoded into one or several named
// series. This header holds its records and the keys it is cached by.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/runtime/candles.h"
#include "dsl/runtime/wasm_engine.h"
#include "dsl/tbc/indicator_metadata.h"

namespace quintavo::runtime {

struct WasmParameter {
    std::string name;
    tbc::ParamValue value;
};

// A module's bytes with their module key (the digest run_calculate makes of
// them), as a decoded compiled file keeps them.
struct KnownModule {
    std::span<const std::uint8_t> bytes;
    std::string_view key;
};

// The candles' timestamps in their order: one list, never changed once made,
// for every result over the same series (the requests of a batch share
// their series' list).
using SharedTimestamps = std::shared_ptr<const std::vector<std::uint64_t>>;

struct CalculateOutput {
    std::vector<double> values;
    std::optional<std::vector<std::vector<double>>> series;
    std::optional<std::vector<std::string>> series_names;
    SharedTimestamps timestamps = std::make_shared<const std::vector<std::uint64_t>>();
    double compile_time_ms = 0;
    bool is_multi_series = false;
    double call_time_ms = 0;
};

// Which series the module writes, as its compiled file records it: two or
// more are read behind the count cell at slot 0, one from slot 0 itself.
using OutputShape = tbc::ReturnTypeInfo;

// Candles per digested chunk: one 64 KiB page of each column.
inline constexpr std::size_t kSeriesChunk = 8192;

// A candle series digested once for any number of calls over it (a batch
// prepares it once for all its requests): its column key, the digest of
// each chunk of kSeriesChunk candles and the timestamps. Refers to the
// candles, which must outlive it unchanged.
struct PreparedSeries {
    std::string symbol;
    std::string timeframe;
    std::span<const OHLCV> candles;
    std::string key;  // extraction_key of the series
    std::vector<std::uint64_t> chunks;
    // Filled while the series is digested; shared by the results once it is.
    std::shared_ptr<std::vector<std::uint64_t>> timestamps = std::make_shared<std::vector<std::uint64_t>>();
};

[[nodiscard]] PreparedSeries prepare_series(std::string_view symbol, std::string_view timeframe,
                                            std::span<const OHLCV> candles);

// How a run reuses what an earlier one left: the instance of a successful
// call is kept for the next call of the same module on its thread's engine
// with the series its column blocks hold, so that a call over a series the
// instance already holds writes no columns, and one over a changed series
// rewrites only the chunks that changed. That this gives what a fresh
// instance gives rests on what the generated modules are: their only
// mutable globals are the stack pointer, back in place whenever a call
// returns, and the allocator's heap, whose blocks every call frees before
// it returns and initialises before it reads them; they read the columns
// and never write them, and they only write the output buffer, never read
// it. The host, for its part, clears the output slots it reads back (or
// pre-loads the whole buffer), and drops an instance whose call or
// placement failed (a trap may leave the stack pointer or the heap
// half-changed).

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// symbol_timeframe_N, then _lastTimestamp_lastClose when N > 0, then the
// digest of every candle: a series that changed anywhere gets a new key.
[[nodiscard]] std::string extraction_key(std::string_view symbol, std::string_view timeframe,
                                         std::span<const OHLCV> candles);

struct ExtractedColumns {
    std::string key;
    std::vector<double> closes, highs, lows, opens, volumes;
};

// The key of a stored output buffer: the path, symbol, timeframe, the module's
// digest and the digest of the parameter list (names, kinds, values, in order).
[[nodiscard]] std::string result_buffer_key(std::string_view tbc_path, std::string_view symbol,
                                            std::string_view timeframe, std::string_view module_key,
                                            const std::vector<WasmParameter>& parameters);

// Stored output buffers kept at most (and no more bytes of them than the
// runtime's bound); the least recently stored or pre-loaded one goes first.
inline constexpr std::size_t kResultBufferEntries = 256;

}  // namespace quintavo::runtime
