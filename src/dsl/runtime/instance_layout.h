#pragma once
// How the host's blocks lie in an instance's memory: five candle columns,
// the output buffer and the text parameters, laid out where an earlier
// call's blocks lay when they fit, and the column chunks written into them.
// Private to the runtime's library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/runtime/calculate.h"
#include "dsl/runtime/candles.h"
#include "dsl/runtime/data_pool.h"
#include "dsl/runtime/wasm_engine.h"

namespace quintavo::runtime {

inline std::size_t chunk_count(std::size_t n) { return (n + kSeriesChunk - 1) / kSeriesChunk; }

inline std::span<const OHLCV> chunk_of(std::span<const OHLCV> candles, std::size_t c) {
    const auto from = c * kSeriesChunk;
    return candles.subspan(from, std::min(kSeriesChunk, candles.size() - from));
}

// f(i) for every i below `count`, on the pool when there is enough to share.
// Isolated, so that a thread waiting here picks up no other execution.
template <class F>
void for_each_index(std::size_t count, const F& f) {
    if (count < 3) {
        for (std::size_t i = 0; i < count; ++i) f(i);
        return;
    }
    pool::run_each_index(count, 0, f);
}


// The host's blocks of one call, at their offsets in the instance's memory.
struct Placement {
    std::uint32_t columns[5] = {};
    std::uint32_t buffer = 0;
    std::vector<std::uint32_t> texts;  // one per String parameter
};

// Lays the blocks out where the instance's earlier blocks lay when they fit
// there. Otherwise the region grows in place when nothing lies above it,
// or a new one is placed at the end of memory (the first call's case: each
// block then starts on its own pages, in placement order, from the memory's
// size after instantiation upward).
[[nodiscard]] tl::expected<Placement, std::string> lay_out(wasm::Instance& instance, std::size_t n,
                                                           const std::vector<WasmParameter>& parameters);

// Writes chunks `which` of the candles' columns.
void write_chunks(wasm::Instance& instance, const Placement& at, std::span<const OHLCV> series,
                  const std::vector<std::size_t>& which);

// Writes the chunks of the series' columns the instance does not hold yet;
// answers how many.
[[nodiscard]] std::size_t place_columns(wasm::Instance& instance, const Placement& at, const PreparedSeries& series);

}  // namespace quintavo::runtime
