/*
 * Gives a call its room in a WebAssembly instance's memory and fills it with candle data. The
 * layout is recorded in the instance's HostBlocks, so a later call on the same instance can reuse
 * both the region and the column chunks still in it. lay_out has to run first: it may grow the
 * memory or move the region, and place_columns writes at the offsets it returns.
 */
#include "dsl/runtime/instance_layout.h"

#include <iterator>
#include <limits>
#include <variant>

namespace quintavo::runtime {
namespace {

// Rounds up to whole pages: with 64 KiB pages 80000 bytes become 131072, and 0 stays 0.
std::uint64_t page_bytes(std::uint64_t bytes) { return (bytes + wasm::kPageSize - 1) / wasm::kPageSize * wasm::kPageSize; }

}  // namespace

tl::expected<Placement, std::string> lay_out(wasm::Instance& instance, std::size_t n,
                                             const std::vector<WasmParameter>& parameters) {
    auto& host = instance.host();
    if (n == 0) {
        // Nothing to place but the texts: every offset is the memory's size
        // (past it a write traps), each text on fresh pages at the end.
        Placement out;
        const auto size = static_cast<std::uint32_t>(instance.memory_size());
        std::fill(std::begin(out.columns), std::end(out.columns), size);
        out.buffer = size;
        for (const auto& p : parameters) {
            if (p.value.index() != 2) continue;
            const auto offset = instance.memory_size();
            if (auto grown = instance.grow(page_bytes(std::get<2>(p.value).size()) / wasm::kPageSize); !grown)
                return tl::make_unexpected("Failed to grow WASM memory: " + grown.error());
            out.texts.push_back(static_cast<std::uint32_t>(offset));
        }
        return out;
    }
    const std::uint64_t column = page_bytes(8 * std::uint64_t(n));
    // 40 bytes per candle leave room for five doubles each.
    const std::uint64_t buffer = page_bytes(40 * std::uint64_t(n));
    std::uint64_t texts = 0;
    for (const auto& p : parameters)
        if (p.value.index() == 2) texts += page_bytes(std::get<2>(p.value).size());

    // Sizes are compared with the recorded slots, not with an ideal layout for this n. A region
    // laid out for 10000 candles (two pages a column) thus also takes 5000 (one page) at unchanged
    // offsets, and the chunks already written stay usable.
    const bool fits = host.capacity > 0 && column <= host.column_stride && buffer <= host.buffer_bytes &&
                      5 * host.column_stride + host.buffer_bytes + texts <= host.capacity;
    if (!fits) {
        const std::uint64_t needed = 5 * column + buffer + texts;
        const auto size = instance.memory_size();
        // Growth only adds pages at the end of memory, so a region that is too small can be
        // extended only if it ends there.
        const bool in_place =
            host.capacity > 0 && (needed <= host.capacity || host.base + host.capacity == size);
        const std::uint64_t base = in_place ? host.base : size;
        const std::uint64_t grow = in_place ? (needed > host.capacity ? needed - host.capacity : 0) : needed;
        if (auto grown = instance.grow(grow / wasm::kPageSize); !grown)
            return tl::make_unexpected("Failed to grow WASM memory: " + grown.error());
        // Also catches a memory view that could not be renewed after growing, whose size is then
        // 0. The host record is still untouched here.
        if (base + needed > instance.memory_size())
            return tl::make_unexpected(std::string("WASM memory write out of bounds"));
        // Laid out again in place, the region still holds the old blocks' bytes.
        host.dirty_slots = in_place ? std::numeric_limits<std::uint64_t>::max() : 0;
        host.base = base;
        host.capacity = in_place ? std::max(host.capacity, needed) : needed;
        host.column_stride = column;
        host.buffer_bytes = buffer;
        // The columns may now start elsewhere, so no chunk counts as held and place_columns writes
        // them all.
        host.columns_key.clear();
        host.column_chunks.clear();
    }
    Placement out;
    for (int i = 0; i < 5; ++i) out.columns[i] = static_cast<std::uint32_t>(host.base + i * host.column_stride);
    out.buffer = static_cast<std::uint32_t>(host.base + 5 * host.column_stride);
    std::uint64_t cursor = out.buffer + host.buffer_bytes;
    for (const auto& p : parameters) {
        if (p.value.index() != 2) continue;
        out.texts.push_back(static_cast<std::uint32_t>(cursor));
        // An empty text takes no room, so the next one gets the same offset.
        cursor += page_bytes(std::get<2>(p.value).size());
    }
    return out;
}

void write_chunks(wasm::Instance& instance, const Placement& at, std::span<const OHLCV> series,
                  const std::vector<std::size_t>& which) {
    const auto memory = instance.memory();
    // Each index covers its own range of candles, so the pool's threads never write the same
    // element.
    for_each_index(which.size(), [&](std::size_t k) {
        const std::size_t c = which[k];
        const auto candles = chunk_of(series, c);
        double* column[5];
        for (int i = 0; i < 5; ++i)
            column[i] = reinterpret_cast<double*>(memory.data() + at.columns[i]) + c * kSeriesChunk;
        for (std::size_t i = 0; i < candles.size(); ++i) {
            column[0][i] = candles[i].close;
            column[1][i] = candles[i].high;
            column[2][i] = candles[i].low;
            column[3][i] = candles[i].open;
            column[4][i] = candles[i].volume;
        }
    });
}

std::size_t place_columns(wasm::Instance& instance, const Placement& at, const PreparedSeries& series) {
    auto& host = instance.host();
    if (series.candles.empty() || host.columns_key == series.key) return 0;
    std::vector<std::size_t> missing;
    // Chunks are compared by position: if A, B are held and the series is A, C, D, chunks 1 and 2
    // are written and the answer is 2.
    for (std::size_t c = 0; c < series.chunks.size(); ++c)
        if (c >= host.column_chunks.size() || host.column_chunks[c] != series.chunks[c]) missing.push_back(c);
    // During the writes the columns match no complete series, so the key is withdrawn first and
    // set again only afterwards.
    host.columns_key.clear();
    write_chunks(instance, at, series.candles, missing);
    host.column_chunks = series.chunks;
    host.columns_key = series.key;
    host.columns_count = series.candles.size();
    host.columns_first = series.candles.front().timestamp;
    return missing.size();
}

}  // namespace quintavo::runtime
