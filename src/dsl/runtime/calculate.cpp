#include "dsl/runtime/calculate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include <sys/mman.h>

#include <fmt/format.h>
#include <sodium.h>

#include "core/hex.h"
#include "core/log.h"
#include "dsl/runtime/data_pool.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/runtime/instance_layout.h"
#include "dsl/runtime/runtime_caches.h"

namespace quintavo::runtime {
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

// Copies the stored buffer over the start of `buffer`; answers how many
// slots it copied.
std::size_t preload_result_buffer(RuntimeCaches& caches, const std::string& key, std::span<double> buffer) {
    const auto stored = caches.result_buffers.find(key);
    if (!stored) return 0;
    const auto n = std::min(stored->size(), buffer.size());
    std::copy_n(stored->begin(), n, buffer.begin());
    return n;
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
            names.push_back(given && i < given->size() ? (*given)[i] : tbc::series_name(i));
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
    return to_hex(digest);
}

// Comparing the bytes costs a small part of digesting them again.
std::string module_key_of(RuntimeCaches& caches, std::span<const std::uint8_t> bytes) {
    if (auto known = caches.known_modules.find(bytes)) return *known;
    auto key = std::make_shared<const std::string>(sha256_hex(bytes));
    caches.known_modules.insert(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), key);
    return *key;
}

std::string extraction_key(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles) {
    return key_of(symbol, timeframe, candles, chunk_digests(candles));
}

namespace {

// A series whose candles, symbol and timeframe are set is digested in three
// steps: its digests and timestamps sized, each chunk's digest and
// timestamps made (one pass over its candles), then its key.
void size_digests(PreparedSeries& series) {
    series.chunks.resize(chunk_count(series.candles.size()));
    series.timestamps->resize(series.candles.size());
}

void digest_chunk(PreparedSeries& series, std::size_t c) {
    const auto chunk = chunk_of(series.candles, c);
    series.chunks[c] = chunk_digest(chunk);
    auto* t = series.timestamps->data() + c * kSeriesChunk;
    for (std::size_t i = 0; i < chunk.size(); ++i) t[i] = chunk[i].timestamp;
}

void key_series(PreparedSeries& series) {
    series.key = key_of(series.symbol, series.timeframe, series.candles, series.chunks);
}

PreparedSeries undigested_series(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles) {
    PreparedSeries series;
    series.symbol = symbol;
    series.timeframe = timeframe;
    series.candles = candles;
    return series;
}

}  // namespace

PreparedSeries prepare_series(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles) {
    auto series = undigested_series(symbol, timeframe, candles);
    size_digests(series);
    for_each_index(series.chunks.size(), [&](std::size_t c) { digest_chunk(series, c); });
    key_series(series);
    return series;
}

namespace {

std::shared_ptr<const ExtractedColumns> extract_all(std::span<const OHLCV> candles, const std::string& key) {
    auto columns = std::make_shared<ExtractedColumns>();
    columns->key = key;
    const auto n = candles.size();
    for (auto* column : {&columns->closes, &columns->highs, &columns->lows, &columns->opens, &columns->volumes})
        column->resize(n);
    if (n > 0) {
        // Isolated: a pool thread waiting here must not pick up another
        // execution, which might wait for the load this thread runs.
        pool::run_ranges(n, 16384, [&](std::size_t begin, std::size_t end) {
            for (auto i = begin; i != end; ++i) {
                const auto& c = candles[i];
                columns->closes[i] = c.close;
                columns->highs[i] = c.high;
                columns->lows[i] = c.low;
                columns->opens[i] = c.open;
                columns->volumes[i] = c.volume;
            }
        });
    }
    return columns;
}

}  // namespace

std::shared_ptr<const ExtractedColumns> IndicatorRuntime::extract_columns(std::span<const OHLCV> candles,
                                                                          const std::string& key) {
    using Loaded = tl::expected<std::shared_ptr<const ExtractedColumns>, std::string>;
    return *caches_->columns.get_or_load(key, [&] { return Loaded(extract_all(candles, key)); });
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
// of it before the count.
struct Guess {
    std::string prefix;
    std::string family;
    std::function<void()> wait;
};

// The guess's first step. A chart recomputing its indicators, or appending
// a candle, calls again over the series the instance holds, or one that
// differs from it at its end: when the instance holds a series of the same
// family and first candle, the chunks from where the two may differ are
// written from the candles (none when they may not differ at all), so that
// the module can run over the held columns while the series is digested.
// Answers the first chunk written, or none when the held columns are no
// guess for this series.
std::optional<std::size_t> write_guessed_end(wasm::Instance& instance, const Placement& at, const PreparedSeries& series,
                                             const Guess& guess) {
    auto& host = instance.host();
    const std::size_t n = series.candles.size();
    if (n == 0 || host.columns_key.empty() || !host.columns_key.starts_with(guess.family) ||
        host.columns_first != series.candles.front().timestamp)
        return std::nullopt;
    std::size_t rewritten_from = chunk_count(n);
    if (host.columns_count != n) rewritten_from = std::min<std::uint64_t>(host.columns_count, n) / kSeriesChunk;
    else if (!host.columns_key.starts_with(guess.prefix)) rewritten_from = chunk_count(n) - 1;
    if (rewritten_from < chunk_count(n)) {
        std::vector<std::size_t> which;
        for (auto c = rewritten_from; c < chunk_count(n); ++c) which.push_back(c);
        host.columns_key.clear();
        write_chunks(instance, at, series.candles, which);
    }
    return rewritten_from;
}

// The guess's second step, once the module ran: with the digests made, the
// chunks written from the candles are the series' own, and every other chunk
// that differs from the held one is written. Answers how many were, each of
// which means the run went over columns of another series.
std::size_t place_columns_missed_by_guess(wasm::Instance& instance, const Placement& at,
                                          const PreparedSeries& series, const Guess& guess,
                                          std::size_t rewritten_from) {
    guess.wait();
    auto& host = instance.host();
    const std::size_t n = series.candles.size();
    host.column_chunks.resize(chunk_count(n));
    for (auto c = rewritten_from; c < chunk_count(n); ++c) host.column_chunks[c] = series.chunks[c];
    return place_columns(instance, at, series);
}

// An instance of the module with the series' memory laid out: this thread's
// kept one when it has room, else a fresh one.
struct LaidOut {
    wasm::Engine* engine = nullptr;
    wasm::ModuleHandle module;
    std::optional<wasm::Instance> instance;
    Placement at;
};

tl::expected<LaidOut, std::string> instance_for(RuntimeCaches& caches, std::span<const std::uint8_t> module_bytes,
                                                const std::string& module_key, std::size_t n,
                                                const std::vector<WasmParameter>& parameters, CalculateOutput& out) {
    const auto compile_start = Clock::now();
    auto engine = caches.engines.this_thread();
    auto module = engine ? (*engine)->get_or_compile_module(module_bytes, module_key)
                         : tl::expected<wasm::ModuleHandle, std::string>(tl::make_unexpected(engine.error()));
    out.compile_time_ms = ms_since(compile_start);
    if (out.compile_time_ms >= 1.0) logf("⏱️ JIT COMPILATION TIME: {:.2f}ms", out.compile_time_ms);
    if (!module) return tl::make_unexpected(module.error());

    // Taken out of this thread's keep for the call; given back only when
    // the whole call succeeded, so a failure anywhere discards it.
    LaidOut laid{*engine, *module, (*engine)->take_kept_instance(module_key), {}};
    const bool reused = laid.instance.has_value();
    const auto fresh_instance = [&]() -> tl::expected<void, std::string> {
        auto created = wasm::Instance::create(laid.module);
        if (!created) return tl::make_unexpected(created.error());
        laid.instance.emplace(std::move(*created));
        return {};
    };
    if (!laid.instance) {
        if (auto made = fresh_instance(); !made) return tl::make_unexpected(made.error());
    }
    if (!laid.instance->has_memory()) return tl::make_unexpected(std::string("WASM module doesn't export memory"));

    auto placed = lay_out(*laid.instance, n, parameters);
    if (!placed && reused) {
        // A kept memory may be too full for this series where a fresh one is not.
        if (auto made = fresh_instance(); !made) return tl::make_unexpected(made.error());
        placed = lay_out(*laid.instance, n, parameters);
    }
    if (!placed) return tl::make_unexpected(placed.error());
    laid.at = *placed;
    return laid;
}

// One call of the module's calculate over the placed series.
struct ModuleRun {
    wasm::Instance& instance;
    const Placement& at;
    const wasm::ModuleHandle& module;
    const std::vector<WasmParameter>& parameters;
    std::size_t n = 0;
    std::int32_t start_index = 0;
    const std::string* buffer_key = nullptr;  // null: not keyed
    std::uint64_t read = 0;                  // the slots the result is read from

    [[nodiscard]] std::size_t slots() const { return 5 * n; }
};

// The output buffer as the call expects it: the stored buffer of an
// incremental run, zero-padded to all its slots, else the slots an earlier
// call wrote that the result is read from cleared.
void prepare_result_buffer(RuntimeCaches& caches, const ModuleRun& run) {
    auto& host = run.instance.host();
    auto* buffer = reinterpret_cast<double*>(run.instance.memory().data() + run.at.buffer);
    std::uint64_t cleared = std::min<std::uint64_t>(run.read, host.dirty_slots);
    if (run.start_index > 0 && run.buffer_key) {
        const auto copied = preload_result_buffer(caches, *run.buffer_key, std::span<double>(buffer, run.slots()));
        const std::uint64_t dirty = std::min<std::uint64_t>(run.slots(), host.dirty_slots);
        std::fill(buffer + copied, buffer + std::max<std::uint64_t>(copied, dirty), 0.0);
        cleared = 0;
    }
    std::fill(buffer, buffer + cleared, 0.0);
}

// calculate's arguments: the columns, the count, the buffer, its slots, the
// start index, then each parameter (a text copied to its place in memory).
tl::expected<std::vector<wasm::Value>, std::string> calculate_arguments(const ModuleRun& run) {
    std::vector<wasm::Value> args;
    for (auto offset : run.at.columns) args.emplace_back(static_cast<std::int32_t>(offset));
    args.emplace_back(static_cast<std::int32_t>(run.n));
    args.emplace_back(static_cast<std::int32_t>(run.at.buffer));
    args.emplace_back(static_cast<std::int32_t>(run.slots()));
    args.emplace_back(run.start_index);
    std::size_t text = 0;
    for (const auto& p : run.parameters) {
        switch (p.value.index()) {
            case 0: args.emplace_back(std::get<0>(p.value)); break;
            case 1: args.emplace_back(std::get<1>(p.value)); break;
            case 2: {
                const auto& value = std::get<2>(p.value);
                const auto offset = run.at.texts[text++];
                auto memory = run.instance.memory();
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
    return args;
}

tl::expected<void, std::string> run_module(RuntimeCaches& caches, const ModuleRun& run, CalculateOutput& out) {
    prepare_result_buffer(caches, run);
    auto args = calculate_arguments(run);
    if (!args) return tl::make_unexpected(args.error());
    const auto& declared = wasm::shape_of(run.module).calculate;
    if (!declared) return tl::make_unexpected(std::string("WASM module doesn't export calculate function"));
    // The engine would pad missing arguments and drop results silently.
    if (const auto wanted = expected_signature(run.parameters); !(*declared == wanted))
        return tl::make_unexpected(fmt::format(
            "Failed to call WASM calculate function: signature mismatch: the module's calculate is {}, the call is {}",
            to_string(*declared), to_string(wanted)));
    const auto call_start = Clock::now();
    auto called = run.instance.call("calculate", *args);
    out.call_time_ms = ms_since(call_start);
    auto& host = run.instance.host();
    host.dirty_slots = std::max<std::uint64_t>(host.dirty_slots, run.slots());
    if (!called) return tl::make_unexpected("Failed to call WASM calculate function: " + called.error());
    return {};
}

// What a call came to. `over_other_series`: the run over a guess failed
// where the columns were another series', so the failure may be theirs and
// the caller runs the call again over the finished series.
struct Calculated {
    tl::expected<CalculateOutput, std::string> out;
    bool over_other_series = false;
};

Calculated calculate_over(RuntimeCaches& caches, const KnownModule& module, const PreparedSeries& series,
                          const std::vector<WasmParameter>& parameters,
                          std::int32_t start_index, std::string_view tbc_path, const OutputShape& shape,
                          const Guess* guess = nullptr) {
    const std::string module_key(module.key);
    const std::size_t n = series.candles.size();
    CalculateOutput out;
    auto laid = instance_for(caches, module.bytes, module_key, n, parameters, out);
    if (!laid) return {tl::make_unexpected(laid.error())};
    wasm::Instance& instance = *laid->instance;

    const auto guessed = guess ? write_guessed_end(instance, laid->at, series, *guess) : std::nullopt;
    if (guessed) {
        caches.written_chunks += chunk_count(n) - *guessed;
    } else {
        if (guess) guess->wait();
        caches.written_chunks += place_columns(instance, laid->at, series);
    }

    const auto buffer_key = tbc_path.empty()
                                ? std::string()
                                : result_buffer_key(tbc_path, series.symbol, series.timeframe, module_key, parameters);
    const ModuleRun run{instance,    laid->at, laid->module, parameters, n, start_index,
                        buffer_key.empty() ? nullptr : &buffer_key, slots_read(n, shape)};
    auto ran = run_module(caches, run, out);
    if (guessed) {
        const auto missed = place_columns_missed_by_guess(instance, laid->at, series, *guess, *guessed);
        caches.written_chunks += missed;
        if (missed > 0) {
            // A trap may have left the instance half-changed: a fresh one runs it.
            if (!ran) return {tl::make_unexpected(ran.error()), true};
            ran = run_module(caches, run, out);
        }
    }
    if (!ran) return {tl::make_unexpected(ran.error())};

    // Only the slots the result is read from come back.
    const auto memory = instance.memory();
    if (std::uint64_t(laid->at.buffer) + 8 * run.read > memory.size())
        return {tl::make_unexpected(std::string("WASM memory read out of bounds"))};
    const auto* result = reinterpret_cast<const double*>(memory.data() + laid->at.buffer);
    decode_output(result, n, shape, out);
    if (run.buffer_key)
        caches.result_buffers.insert(buffer_key, std::make_shared<const std::vector<double>>(result, result + run.read));
    laid->engine->keep_instance(module_key, std::move(instance));
    return {std::move(out)};
}

}  // namespace

tl::expected<CalculateOutput, std::string> IndicatorRuntime::run_calculate(std::span<const std::uint8_t> module_bytes,
                                                                           const PreparedSeries& series,
                                                                           const std::vector<WasmParameter>& parameters,
                                                                           std::int32_t start_index,
                                                                           std::string_view tbc_path,
                                                                           const OutputShape& shape) {
    const auto key = module_key_of(*caches_, module_bytes);
    return calculate_known({module_bytes, key}, series, parameters, start_index, tbc_path, shape);
}

tl::expected<CalculateOutput, std::string> IndicatorRuntime::run_calculate(
    std::span<const std::uint8_t> module_bytes, std::span<const OHLCV> candles,
    const std::vector<WasmParameter>& parameters, std::string_view symbol, std::string_view timeframe,
    std::int32_t start_index, std::string_view tbc_path, const OutputShape& shape) {
    const auto key = module_key_of(*caches_, module_bytes);
    return calculate_known({module_bytes, key}, candles, parameters, symbol, timeframe, start_index, tbc_path, shape);
}

tl::expected<CalculateOutput, std::string> IndicatorRuntime::calculate_known(
    const KnownModule& module, const PreparedSeries& series, const std::vector<WasmParameter>& parameters,
    std::int32_t start_index, std::string_view tbc_path, const OutputShape& shape) {
    auto out = calculate_over(*caches_, module, series, parameters, start_index, tbc_path, shape).out;
    if (out) out->timestamps = series.timestamps;
    return out;
}

tl::expected<CalculateOutput, std::string> IndicatorRuntime::calculate_known(
    const KnownModule& module, std::span<const OHLCV> candles, const std::vector<WasmParameter>& parameters,
    std::string_view symbol, std::string_view timeframe, std::int32_t start_index, std::string_view tbc_path,
    const OutputShape& shape) {
    auto series = undigested_series(symbol, timeframe, candles);
    series.chunks.resize(chunk_count(candles.size()));
    Guess guess{key_prefix(symbol, timeframe, candles), fmt::format("{}_{}_", symbol, timeframe)};
    Calculated calculated;
    // The digest runs on the pool while the module runs here; this thread
    // then digests the chunks no pool thread has taken yet (on two cores the
    // digest outlasts a short module) and picks up no other execution.
    // Piece 0, the first one claimed, sizes the timestamps (clearing them
    // would hold up the module here); piece c + 1 digests chunk c once they
    // are sized.
    enum class Sized { not_yet, yes, failed };
    std::atomic<Sized> sized{Sized::not_yet};
    const auto size_timestamps = [&] {
        try {
            series.timestamps->resize(candles.size());
            sized = Sized::yes;
        } catch (...) {
            sized = Sized::failed;
            sized.notify_all();
            throw;
        }
        sized.notify_all();
    };
    pool::run_beside(
        series.chunks.size() + 1,
        [&](std::size_t piece) {
            if (piece == 0) return size_timestamps();
            sized.wait(Sized::not_yet);
            if (sized == Sized::yes) digest_chunk(series, piece - 1);
        },
        [&](const std::function<void()>& wait) {
            guess.wait = [&] {
                wait();
                if (series.key.empty()) key_series(series);
            };
            calculated =
                calculate_over(*caches_, module, series, parameters, start_index, tbc_path, shape, &guess);
        });
    if (series.key.empty()) key_series(series);
    if (calculated.over_other_series)
        calculated = calculate_over(*caches_, module, series, parameters, start_index, tbc_path, shape);
    auto out = std::move(calculated.out);
    if (out) out->timestamps = std::move(series.timestamps);
    return out;
}

}  // namespace quintavo::runtime
