#include "dsl/runtime/calculate.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include <malloc.h>
#include <sys/mman.h>

#include <fmt/format.h>
#include <sodium.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include "core/log.h"

namespace quintavo::rustengine {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A 64-bit digest of the count and every field of every candle of one
// chunk; not cryptographic, only so that a series changed anywhere misses.
std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
    h ^= w;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
}

// One lane per field, each mixed once per candle: the lanes do not wait
// for one another, so a chunk costs a few cycles a candle (chaining the
// fields through two lanes cost more than twice that).
std::uint64_t chunk_digest(std::span<const OHLCV> candles) {
    auto bits = [](double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
    };
    std::uint64_t t = 0x243F6A8885A308D3ull, o = 0x13198A2E03707344ull, h = 0xA4093822299F31D0ull,
                  l = 0x082EFA98EC4E6C89ull, c = 0x452821E638D01377ull, v = 0xBE5466CF34E90C6Cull;
    for (const auto& x : candles) {
        t = mix(t, x.timestamp);
        o = mix(o, bits(x.open));
        h = mix(h, bits(x.high));
        l = mix(l, bits(x.low));
        c = mix(c, bits(x.close));
        v = mix(v, bits(x.volume));
    }
    return mix(mix(mix(mix(mix(mix(mix(0xC0AC29B7C97C50DDull, candles.size()), t), o), h), l), c), v);
}

std::size_t chunk_count(std::size_t n) { return (n + kSeriesChunk - 1) / kSeriesChunk; }

std::span<const OHLCV> chunk_of(std::span<const OHLCV> candles, std::size_t c) {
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
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const auto& range) {
            for (auto i = range.begin(); i != range.end(); ++i) f(i);
        });
    });
}

std::vector<std::uint64_t> chunk_digests(std::span<const OHLCV> candles) {
    std::vector<std::uint64_t> out(chunk_count(candles.size()));
    for_each_index(out.size(), [&](std::size_t c) { out[c] = chunk_digest(chunk_of(candles, c)); });
    return out;
}

// The key without the digest of the candles: what can be told without
// reading them all.
std::string key_prefix(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles) {
    std::string key = fmt::format("{}_{}_{}", symbol, timeframe, candles.size());
    if (candles.empty()) return key;
    return key + fmt::format("_{}_{}_", candles.back().timestamp, candles.back().close);
}

std::string key_of(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles,
                   const std::vector<std::uint64_t>& chunks) {
    std::string key = key_prefix(symbol, timeframe, candles);
    if (candles.empty()) return key;
    std::uint64_t digest = 0x452821E638D01377ull;
    for (auto d : chunks) digest = mix(digest, d);
    return key + fmt::format("{:016x}", digest);
}

thread_local std::size_t written_chunks = 0;

// The digests of the module contents met lately: a module met again is
// named by comparing its bytes with the ones digested, which costs a small
// part of digesting them again.
struct KnownModule {
    std::vector<std::uint8_t> bytes;
    std::string key;
};
struct KnownModules {
    std::mutex mutex;
    std::list<std::shared_ptr<const KnownModule>> recent;  // most recent first
};
KnownModules& known_modules() {
    static KnownModules known;
    return known;
}
constexpr std::size_t kKnownModules = 32;

std::string module_key_of(std::span<const std::uint8_t> bytes) {
    auto& known = known_modules();
    std::vector<std::shared_ptr<const KnownModule>> candidates;
    {
        std::lock_guard lock(known.mutex);
        for (const auto& m : known.recent)
            if (m->bytes.size() == bytes.size()) candidates.push_back(m);
    }
    for (const auto& m : candidates) {
        if (!bytes.empty() && std::memcmp(m->bytes.data(), bytes.data(), bytes.size()) != 0) continue;
        std::lock_guard lock(known.mutex);
        auto found = std::find(known.recent.begin(), known.recent.end(), m);
        if (found != known.recent.end()) known.recent.splice(known.recent.begin(), known.recent, found);
        return m->key;
    }
    auto fresh = std::make_shared<KnownModule>(KnownModule{{bytes.begin(), bytes.end()}, sha256_hex(bytes)});
    std::lock_guard lock(known.mutex);
    known.recent.push_front(fresh);
    if (known.recent.size() > kKnownModules) known.recent.pop_back();
    return fresh->key;
}

// The column slot: the columns of the series extracted last.
struct ExtractionCache {
    std::mutex mutex;
    std::shared_ptr<const ExtractedColumns> slot;
};
ExtractionCache& extraction_cache() {
    static ExtractionCache cache;
    return cache;
}

// Output buffers of earlier successful runs, for incremental ones.
struct ResultBufferStore {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<double>>> buffers;
    std::deque<std::string> order;  // insertion order, for the bound
};
ResultBufferStore& result_buffers() {
    static ResultBufferStore store;
    return store;
}

// Copies the stored buffer over the start of `buffer`; answers how many
// slots it copied.
std::size_t preload_result_buffer(const std::string& key, std::span<double> buffer) {
    std::shared_ptr<const std::vector<double>> stored;
    {
        auto& store = result_buffers();
        std::lock_guard lock(store.mutex);
        auto found = store.buffers.find(key);
        if (found == store.buffers.end()) return 0;
        stored = found->second;
    }
    const auto n = std::min(stored->size(), buffer.size());
    std::copy_n(stored->begin(), n, buffer.begin());
    return n;
}

void store_result_buffer(const std::string& key, std::vector<double> buffer) {
    auto value = std::make_shared<const std::vector<double>>(std::move(buffer));
    auto& store = result_buffers();
    std::lock_guard lock(store.mutex);
    auto [it, inserted] = store.buffers.insert_or_assign(key, std::move(value));
    if (!inserted) return;
    store.order.push_back(key);
    while (store.order.size() > kResultBufferEntries) {
        store.buffers.erase(store.order.front());
        store.order.pop_front();
    }
}

std::uint64_t page_bytes(std::uint64_t bytes) { return (bytes + wasm::kPageSize - 1) / wasm::kPageSize * wasm::kPageSize; }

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
    const std::uint64_t buffer = page_bytes(40 * std::uint64_t(n));
    std::uint64_t texts = 0;
    for (const auto& p : parameters)
        if (p.value.index() == 2) texts += page_bytes(std::get<2>(p.value).size());

    const bool fits = host.capacity > 0 && column <= host.column_stride && buffer <= host.buffer_bytes &&
                      5 * host.column_stride + host.buffer_bytes + texts <= host.capacity;
    if (!fits) {
        const std::uint64_t needed = 5 * column + buffer + texts;
        const auto size = instance.memory_size();
        const bool in_place =
            host.capacity > 0 && (needed <= host.capacity || host.base + host.capacity == size);
        const std::uint64_t base = in_place ? host.base : size;
        const std::uint64_t grow = in_place ? (needed > host.capacity ? needed - host.capacity : 0) : needed;
        if (auto grown = instance.grow(grow / wasm::kPageSize); !grown)
            return tl::make_unexpected("Failed to grow WASM memory: " + grown.error());
        if (base + needed > instance.memory_size())
            return tl::make_unexpected(std::string("WASM memory write out of bounds"));
        // Laid out again in place, the region still holds the old blocks' bytes.
        host.dirty_slots = in_place ? std::numeric_limits<std::uint64_t>::max() : 0;
        host.base = base;
        host.capacity = in_place ? std::max(host.capacity, needed) : needed;
        host.column_stride = column;
        host.buffer_bytes = buffer;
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
        cursor += page_bytes(std::get<2>(p.value).size());
    }
    return out;
}

// Writes chunks `which` of the candles' columns.
void write_chunks(wasm::Instance& instance, const Placement& at, std::span<const OHLCV> series,
                  const std::vector<std::size_t>& which) {
    const auto memory = instance.memory();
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
    written_chunks += which.size();
}

// Writes the chunks of the series' columns the instance does not hold yet;
// answers how many.
std::size_t place_columns(wasm::Instance& instance, const Placement& at, const PreparedSeries& series) {
    auto& host = instance.host();
    if (series.candles.empty() || host.columns_key == series.key) return 0;
    std::vector<std::size_t> missing;
    for (std::size_t c = 0; c < series.chunks.size(); ++c)
        if (c >= host.column_chunks.size() || host.column_chunks[c] != series.chunks[c]) missing.push_back(c);
    host.columns_key.clear();
    write_chunks(instance, at, series.candles, missing);
    host.column_chunks = series.chunks;
    host.columns_key = series.key;
    host.columns_count = series.candles.size();
    host.columns_first = series.candles.front().timestamp;
    return missing.size();
}

// The output slots a call's result is read from: the series the file
// records, as far as they fit behind the count cell.
std::uint64_t slots_read(std::size_t n, const OutputShape& shape) {
    if (n == 0) return 0;
    if (shape.return_count < 2) return n;
    const std::uint64_t fitting = (5 * std::uint64_t(n) - 1) / n;
    return 1 + std::min<std::uint64_t>(shape.return_count, fitting) * n;
}

// The signature `calculate` must have for these parameters.
WasmSignature expected_signature(const std::vector<WasmParameter>& parameters) {
    WasmSignature sig;
    sig.params.assign(9, WasmType::I32);
    for (const auto& p : parameters) {
        switch (p.value.index()) {
            case 0: sig.params.push_back(WasmType::I32); break;
            case 1: sig.params.push_back(WasmType::F64); break;
            case 2: sig.params.insert(sig.params.end(), {WasmType::I32, WasmType::I32}); break;
            default: sig.params.push_back(WasmType::I32); break;
        }
    }
    return sig;
}

std::string hex(std::span<const unsigned char> digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (auto b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Every call hands its caller a few result vectors of n values, which the
// caller frees after it has answered. Left to its defaults the allocator
// gives such blocks back to the system as soon as they are freed (they are
// mapped on their own, or trimmed off the top of the heap), so each call
// faults all of its result pages in afresh, which on this kind of machine
// costs several times the indicator itself. Blocks up to 32 MiB (the most
// the allocator takes from its heap; 4 million values) are therefore taken
// from the heap, and up to 256 MiB of freed memory at its top is kept for
// the next call. Process-wide, set once before the first call.
void keep_freed_result_memory() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
        (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
    });
}

// A result vector of `from`'s values, built once. A large result lands on
// pages the allocator has just taken from the system (it hands them back
// when the caller frees the result), and faulting those in one small page
// at a time costs more than computing the indicator: the 2 MiB-aligned part
// of a fresh block is asked for as huge pages, which changes only how it is
// mapped, never what it holds.
template <class T>
std::vector<T> result_vector(const T* from, std::size_t n) {
    std::vector<T> out;
    out.reserve(n);
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (n * sizeof(T) >= 2 * kHuge) {
        const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
        const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
        const auto last = (begin + n * sizeof(T)) & ~(kHuge - 1);
        // Only pages not yet in memory: memory the allocator reuses is left as it is.
        unsigned char resident = 1;
        if (last > first && mincore(reinterpret_cast<void*>(first), 4096, &resident) == 0 && !(resident & 1))
            (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
    out.assign(from, from + n);
    return out;
}

void decode_output(const double* buffer, std::size_t n, const OutputShape& shape, CalculateOutput& out) {
    if (n == 0) return;
    if (shape.return_count >= 2) {
        std::vector<std::vector<double>> series;
        std::vector<std::string> names;
        // The count comes from the file: only the series that fit behind the
        // count cell are looked at, whatever it claims.
        const std::uint64_t count = (slots_read(n, shape) - 1) / n;
        for (std::uint64_t i = 0; i < count; ++i) {
            const double* start = buffer + 1 + static_cast<std::size_t>(i) * n;
            series.push_back(result_vector(start, n));
            const auto& given = shape.return_names;
            names.push_back(given && i < given->size() ? (*given)[i] : series_name(i));
        }
        out.values = result_vector(series.front().data(), n);
        out.series = std::move(series);
        out.series_names = std::move(names);
        out.is_multi_series = true;
        return;
    }
    out.values = result_vector(buffer, n);
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    return hex(digest);
}

std::string extraction_key(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles) {
    return key_of(symbol, timeframe, candles, chunk_digests(candles));
}

namespace {

// The digests, timestamps and key of a series whose candles, symbol and
// timeframe are set.
void digest_series(PreparedSeries& series) {
    const auto candles = series.candles;
    series.chunks.resize(chunk_count(candles.size()));
    series.timestamps.resize(candles.size());
    // One pass over the candles for the digests and the timestamps.
    for_each_index(series.chunks.size(), [&](std::size_t c) {
        const auto chunk = chunk_of(candles, c);
        series.chunks[c] = chunk_digest(chunk);
        auto* t = series.timestamps.data() + c * kSeriesChunk;
        for (std::size_t i = 0; i < chunk.size(); ++i) t[i] = chunk[i].timestamp;
    });
    series.key = key_of(series.symbol, series.timeframe, candles, series.chunks);
}

PreparedSeries undigested_series(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles) {
    keep_freed_result_memory();
    PreparedSeries series;
    series.symbol = symbol;
    series.timeframe = timeframe;
    series.candles = candles;
    return series;
}

}  // namespace

PreparedSeries prepare_series(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles) {
    auto series = undigested_series(symbol, timeframe, candles);
    digest_series(series);
    return series;
}

std::size_t written_column_chunk_count() { return written_chunks; }

std::shared_ptr<const ExtractedColumns> extract_columns(std::span<const OHLCV> candles, const std::string& key) {
    auto& cache = extraction_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.slot && cache.slot->key == key) return cache.slot;
    auto columns = std::make_shared<ExtractedColumns>();
    columns->key = key;
    const auto n = candles.size();
    for (auto* column : {&columns->closes, &columns->highs, &columns->lows, &columns->opens, &columns->volumes})
        column->resize(n);
    if (n > 0) {
        // Isolated: a pool thread waiting here must not pick up another
        // execution, which would then wait for the lock this thread holds.
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16384), [&](const auto& range) {
                for (auto i = range.begin(); i != range.end(); ++i) {
                    const auto& c = candles[i];
                    columns->closes[i] = c.close;
                    columns->highs[i] = c.high;
                    columns->lows[i] = c.low;
                    columns->opens[i] = c.open;
                    columns->volumes[i] = c.volume;
                }
            });
        });
    }
    cache.slot = columns;
    return columns;
}

std::string result_buffer_key(std::string_view tbc_path, std::string_view symbol, std::string_view timeframe,
                              std::string_view module_key, const std::vector<WasmParameter>& parameters) {
    std::string text;
    for (const auto& p : parameters) {
        text += fmt::format("{}:{}|", p.name.size(), p.name);
        switch (p.value.index()) {
            case 0: text += fmt::format("Int:{}", std::get<0>(p.value)); break;
            case 1: {
                std::uint64_t bits;
                const double d = std::get<1>(p.value);
                std::memcpy(&bits, &d, sizeof bits);
                text += fmt::format("Double:{:016x}", bits);
                break;
            }
            case 2: text += fmt::format("String:{}:{}", std::get<2>(p.value).size(), std::get<2>(p.value)); break;
            default: text += fmt::format("Bool:{}", std::get<3>(p.value)); break;
        }
        text += ";";
    }
    const auto digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return fmt::format("{}_{}_{}_{}_{}", tbc_path, symbol, timeframe, module_key, digest);
}

namespace {

// The series in a guess: its digests are being made elsewhere while the
// module runs over the columns the kept instance holds for a series of the
// same symbol and timeframe and first candle time, with the chunks from the first candle that
// series did not have (or from the last one, when only that may differ)
// written from the candles beforehand; `wait` returns once the digests are
// made. `prefix` is the series' key without its digest, `family` the part
// of it before the count. A call whose guess failed and whose module failed
// too sets `retry`: the caller runs it again over the finished series (the
// failure may have come from the columns of the other series).
struct Guess {
    std::string prefix;
    std::string family;
    std::function<void()> wait;
    bool retry = false;
};

tl::expected<CalculateOutput, std::string> calculate_over(std::span<const std::uint8_t> module_bytes,
                                                          const PreparedSeries& series,
                                                          const std::vector<WasmParameter>& parameters,
                                                          std::int32_t start_index, std::string_view tbc_path,
                                                          const OutputShape& shape, Guess* guess = nullptr) {
    keep_freed_result_memory();
    const auto module_key = module_key_of(module_bytes);
    const std::size_t n = series.candles.size();
    CalculateOutput out;

    const auto compile_start = Clock::now();
    auto module = wasm::get_or_compile_module(module_bytes, module_key);
    out.compile_time_ms = ms_since(compile_start);
    if (out.compile_time_ms >= 1.0) logf("⏱️ JIT COMPILATION TIME: {:.2f}ms", out.compile_time_ms);
    if (!module) return tl::make_unexpected(module.error());

    // Taken out of this thread's keep for the call; given back only when
    // the whole call succeeded, so a failure anywhere discards it.
    auto kept = wasm::take_kept_instance(module_key);
    const bool reused = kept.has_value();
    const auto fresh_instance = [&]() -> tl::expected<void, std::string> {
        auto created = wasm::Instance::create(*module);
        if (!created) return tl::make_unexpected(created.error());
        kept.emplace(std::move(*created));
        return {};
    };
    if (!kept) {
        if (auto made = fresh_instance(); !made) return tl::make_unexpected(made.error());
    }
    if (!kept->has_memory()) return tl::make_unexpected(std::string("WASM module doesn't export memory"));

    auto placed = lay_out(*kept, n, parameters);
    if (!placed && reused) {
        // A kept memory may be too full for this series where a fresh one is not.
        if (auto made = fresh_instance(); !made) return tl::make_unexpected(made.error());
        placed = lay_out(*kept, n, parameters);
    }
    if (!placed) return tl::make_unexpected(placed.error());
    wasm::Instance& instance = *kept;
    const Placement& at = *placed;
    auto& host = instance.host();
    // A chart recomputing its indicators, or appending a candle, calls again
    // over the series the instance holds, or one that differs from it at its
    // end: the module runs over the held columns, with the end rewritten,
    // while the series is digested, and runs again only when that shows that
    // some other chunk had changed.
    const bool guessing = guess && n > 0 && !host.columns_key.empty() && host.columns_key.starts_with(guess->family) &&
                          host.columns_first == series.candles.front().timestamp;
    std::size_t rewritten_from = chunk_count(n);
    if (guessing) {
        if (host.columns_count != n) rewritten_from = std::min<std::uint64_t>(host.columns_count, n) / kSeriesChunk;
        else if (!host.columns_key.starts_with(guess->prefix)) rewritten_from = chunk_count(n) - 1;
        if (rewritten_from < chunk_count(n)) {
            std::vector<std::size_t> which;
            for (auto c = rewritten_from; c < chunk_count(n); ++c) which.push_back(c);
            host.columns_key.clear();
            write_chunks(instance, at, series.candles, which);
        }
    } else {
        if (guess) guess->wait();
        place_columns(instance, at, series);
    }

    const std::size_t slots = 5 * n;
    const std::uint64_t read = slots_read(n, shape);
    const bool keyed = !tbc_path.empty();
    const auto buffer_key =
        keyed ? result_buffer_key(tbc_path, series.symbol, series.timeframe, module_key, parameters) : std::string();
    const auto run_module = [&]() -> tl::expected<void, std::string> {
        auto* buffer = reinterpret_cast<double*>(instance.memory().data() + at.buffer);
        std::uint64_t cleared = std::min<std::uint64_t>(read, host.dirty_slots);
        if (start_index > 0 && keyed) {
            // A pre-loaded buffer is the stored one, zero-padded to all its slots.
            const auto copied = preload_result_buffer(buffer_key, std::span<double>(buffer, slots));
            const std::uint64_t dirty = std::min<std::uint64_t>(slots, host.dirty_slots);
            std::fill(buffer + copied, buffer + std::max<std::uint64_t>(copied, dirty), 0.0);
            cleared = 0;
        }
        std::fill(buffer, buffer + cleared, 0.0);

        std::vector<wasm::Value> args;
        for (auto offset : at.columns) args.emplace_back(static_cast<std::int32_t>(offset));
        args.emplace_back(static_cast<std::int32_t>(n));
        args.emplace_back(static_cast<std::int32_t>(at.buffer));
        args.emplace_back(static_cast<std::int32_t>(slots));
        args.emplace_back(start_index);
        std::size_t text = 0;
        for (const auto& p : parameters) {
            switch (p.value.index()) {
                case 0: args.emplace_back(std::get<0>(p.value)); break;
                case 1: args.emplace_back(std::get<1>(p.value)); break;
                case 2: {
                    const auto& value = std::get<2>(p.value);
                    const auto offset = at.texts[text++];
                    auto memory = instance.memory();
                    if (std::uint64_t(offset) + value.size() > memory.size())
                        return tl::make_unexpected(std::string("Not enough memory allocated for string"));
                    if (!value.empty()) std::memcpy(memory.data() + offset, value.data(), value.size());
                    args.emplace_back(static_cast<std::int32_t>(offset));
                    args.emplace_back(static_cast<std::int32_t>(value.size()));
                    break;
                }
                default: args.emplace_back(static_cast<std::int32_t>(std::get<3>(p.value) ? 1 : 0)); break;
            }
        }

        const auto& declared = wasm::shape_of(*module).calculate;
        if (!declared) return tl::make_unexpected(std::string("WASM module doesn't export calculate function"));
        // The engine would pad missing arguments and drop results silently.
        if (const auto wanted = expected_signature(parameters); !(*declared == wanted))
            return tl::make_unexpected(fmt::format(
                "Failed to call WASM calculate function: signature mismatch: the module's calculate is {}, the call is {}",
                to_string(*declared), to_string(wanted)));
        const auto call_start = Clock::now();
        auto called = instance.call("calculate", args);
        out.call_time_ms = ms_since(call_start);
        host.dirty_slots = std::max<std::uint64_t>(host.dirty_slots, slots);
        if (!called) return tl::make_unexpected("Failed to call WASM calculate function: " + called.error());
        return {};
    };
    auto ran = run_module();
    if (guessing) {
        guess->wait();
        // The chunks written from the candles are the series' own.
        host.column_chunks.resize(chunk_count(n));
        for (auto c = rewritten_from; c < chunk_count(n); ++c) host.column_chunks[c] = series.chunks[c];
        if (place_columns(instance, at, series) > 0) {
            // A trap may have left the instance half-changed: a fresh one runs it.
            if (!ran) {
                guess->retry = true;
                return tl::make_unexpected(ran.error());
            }
            ran = run_module();
        }
    }
    if (!ran) return tl::make_unexpected(ran.error());

    // Only the slots the result is read from come back.
    const auto memory = instance.memory();
    if (std::uint64_t(at.buffer) + 8 * read > memory.size())
        return tl::make_unexpected(std::string("WASM memory read out of bounds"));
    const auto* result = reinterpret_cast<const double*>(memory.data() + at.buffer);
    decode_output(result, n, shape, out);
    if (keyed) store_result_buffer(buffer_key, std::vector<double>(result, result + read));
    wasm::keep_instance(module_key, std::move(instance));
    return out;
}

}  // namespace

tl::expected<CalculateOutput, std::string> run_calculate(std::span<const std::uint8_t> module_bytes,
                                                         const PreparedSeries& series,
                                                         const std::vector<WasmParameter>& parameters,
                                                         std::int32_t start_index, std::string_view tbc_path,
                                                         const OutputShape& shape) {
    auto out = calculate_over(module_bytes, series, parameters, start_index, tbc_path, shape);
    if (out) out->timestamps = result_vector(series.timestamps.data(), series.timestamps.size());
    return out;
}

tl::expected<CalculateOutput, std::string> run_calculate(std::span<const std::uint8_t> module_bytes,
                                                         std::span<const OHLCV> candles,
                                                         const std::vector<WasmParameter>& parameters,
                                                         std::string_view symbol, std::string_view timeframe,
                                                         std::int32_t start_index, std::string_view tbc_path,
                                                         const OutputShape& shape) {
    auto series = undigested_series(symbol, timeframe, candles);
    Guess guess{key_prefix(symbol, timeframe, candles), fmt::format("{}_{}_", symbol, timeframe)};
    tl::expected<CalculateOutput, std::string> out;
    // Isolated, as the other parallel work here: waiting for the digest,
    // this thread picks up no other execution.
    tbb::this_task_arena::isolate([&] {
        tbb::task_group digesting;
        digesting.run([&] { digest_series(series); });
        guess.wait = [&] { digesting.wait(); };
        out = calculate_over(module_bytes, series, parameters, start_index, tbc_path, shape, &guess);
        digesting.wait();
    });
    if (guess.retry) out = calculate_over(module_bytes, series, parameters, start_index, tbc_path, shape);
    if (out) out->timestamps = std::move(series.timestamps);
    return out;
}

}  // namespace quintavo::rustengine
