#include "dsl/runtime/calculate.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <sodium.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/log.h"

namespace quintavo::rustengine {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A 64-bit digest of every field of every candle; not cryptographic, only
// so that a series changed before its last bar misses the column slot.
std::uint64_t series_digest(std::span<const OHLCV> candles) {
    std::uint64_t lanes[2] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull};
    auto mix = [](std::uint64_t h, std::uint64_t w) {
        h ^= w;
        h *= 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 31);
    };
    auto bits = [](double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
    };
    for (const auto& c : candles) {
        lanes[0] = mix(mix(mix(lanes[0], c.timestamp), bits(c.open)), bits(c.high));
        lanes[1] = mix(mix(mix(lanes[1], bits(c.low)), bits(c.close)), bits(c.volume));
    }
    return mix(lanes[0], lanes[1]);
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

void preload_result_buffer(const std::string& key, std::vector<double>& buffer) {
    std::shared_ptr<const std::vector<double>> stored;
    {
        auto& store = result_buffers();
        std::lock_guard lock(store.mutex);
        auto found = store.buffers.find(key);
        if (found == store.buffers.end()) return;
        stored = found->second;
    }
    const auto n = std::min(stored->size(), buffer.size());
    std::copy_n(stored->begin(), n, buffer.begin());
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

// Places one block at the end of memory, grown by whole pages.
tl::expected<std::uint32_t, std::string> place(wasm::Instance& instance, const void* data, std::size_t bytes,
                                               const char* out_of_bounds) {
    const auto offset = instance.memory_size();
    if (bytes > 0) {
        const std::uint64_t pages = (bytes + wasm::kPageSize - 1) / wasm::kPageSize;
        if (auto grown = instance.grow(pages); !grown)
            return tl::make_unexpected("Failed to grow WASM memory: " + grown.error());
        auto memory = instance.memory();
        if (offset + bytes > memory.size()) return tl::make_unexpected(std::string(out_of_bounds));
        std::memcpy(memory.data() + offset, data, bytes);
    }
    return static_cast<std::uint32_t>(offset);
}

tl::expected<std::uint32_t, std::string> write_f64_array(wasm::Instance& instance, std::span<const double> values) {
    return place(instance, values.data(), values.size_bytes(), "WASM memory write out of bounds");
}

tl::expected<std::uint32_t, std::string> write_bytes(wasm::Instance& instance, std::string_view bytes) {
    return place(instance, bytes.data(), bytes.size(), "Not enough memory allocated for string");
}

tl::expected<std::vector<double>, std::string> read_f64_array(wasm::Instance& instance, std::uint32_t offset,
                                                              std::size_t count) {
    auto memory = instance.memory();
    if (std::uint64_t(offset) + 8 * std::uint64_t(count) > memory.size())
        return tl::make_unexpected(std::string("WASM memory read out of bounds"));
    std::vector<double> out(count);
    if (count) std::memcpy(out.data(), memory.data() + offset, 8 * count);
    return out;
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

void decode_output(const std::vector<double>& buffer, std::size_t n, const OutputShape& shape, CalculateOutput& out) {
    if (n == 0) return;
    if (shape.return_count >= 2) {
        std::vector<std::vector<double>> series;
        std::vector<std::string> names;
        // The count comes from the file: only the series that fit behind the
        // count cell are looked at, whatever it claims.
        const std::uint64_t fitting = (buffer.size() - 1) / n;
        const std::uint64_t count = std::min<std::uint64_t>(shape.return_count, fitting);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t start = static_cast<std::size_t>(i) * n + 1;
            series.emplace_back(buffer.begin() + static_cast<long>(start), buffer.begin() + static_cast<long>(start + n));
            const auto& given = shape.return_names;
            names.push_back(given && i < given->size() ? (*given)[i] : series_name(i));
        }
        out.values = series.front();
        out.series = std::move(series);
        out.series_names = std::move(names);
        out.is_multi_series = true;
        return;
    }
    out.values.assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    return hex(digest);
}

std::string extraction_key(std::string_view symbol, std::string_view timeframe, std::span<const OHLCV> candles) {
    std::string key = fmt::format("{}_{}_{}", symbol, timeframe, candles.size());
    if (!candles.empty())
        key += fmt::format("_{}_{}_{:016x}", candles.back().timestamp, candles.back().close, series_digest(candles));
    return key;
}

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

tl::expected<CalculateOutput, std::string> run_calculate(std::span<const std::uint8_t> module_bytes,
                                                         std::span<const OHLCV> candles,
                                                         const std::vector<WasmParameter>& parameters,
                                                         std::string_view symbol, std::string_view timeframe,
                                                         std::int32_t start_index, std::string_view tbc_path,
                                                         const OutputShape& shape) {
    const auto column_key = extraction_key(symbol, timeframe, candles);
    const auto module_key = sha256_hex(module_bytes);
    const std::size_t n = candles.size();
    CalculateOutput out;

    const auto compile_start = Clock::now();
    auto module = wasm::get_or_compile_module(module_bytes, module_key);
    out.compile_time_ms = ms_since(compile_start);
    if (out.compile_time_ms >= 1.0) logf("⏱️ JIT COMPILATION TIME: {:.2f}ms", out.compile_time_ms);
    if (!module) return tl::make_unexpected(module.error());

    auto instance = wasm::Instance::create(*module);
    if (!instance) return tl::make_unexpected(instance.error());
    if (!instance->has_memory()) return tl::make_unexpected(std::string("WASM module doesn't export memory"));

    const auto columns = extract_columns(candles, column_key);
    std::uint32_t offsets[5];
    const std::vector<double>* order[5] = {&columns->closes, &columns->highs, &columns->lows, &columns->opens,
                                           &columns->volumes};
    for (int i = 0; i < 5; ++i) {
        auto offset = write_f64_array(*instance, *order[i]);
        if (!offset) return tl::make_unexpected(offset.error());
        offsets[i] = *offset;
    }

    const std::size_t slots = 5 * n;
    std::vector<double> buffer(slots, 0.0);
    const bool keyed = !tbc_path.empty();
    const auto buffer_key = keyed ? result_buffer_key(tbc_path, symbol, timeframe, module_key, parameters) : std::string();
    if (start_index > 0 && keyed) preload_result_buffer(buffer_key, buffer);
    auto result_offset = write_f64_array(*instance, buffer);
    if (!result_offset) return tl::make_unexpected(result_offset.error());

    std::vector<wasm::Value> args;
    for (auto offset : offsets) args.emplace_back(static_cast<std::int32_t>(offset));
    args.emplace_back(static_cast<std::int32_t>(n));
    args.emplace_back(static_cast<std::int32_t>(*result_offset));
    args.emplace_back(static_cast<std::int32_t>(slots));
    args.emplace_back(start_index);
    for (const auto& p : parameters) {
        switch (p.value.index()) {
            case 0: args.emplace_back(std::get<0>(p.value)); break;
            case 1: args.emplace_back(std::get<1>(p.value)); break;
            case 2: {
                const auto& text = std::get<2>(p.value);
                auto offset = write_bytes(*instance, text);
                if (!offset) return tl::make_unexpected(offset.error());
                args.emplace_back(static_cast<std::int32_t>(*offset));
                args.emplace_back(static_cast<std::int32_t>(text.size()));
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
    auto called = instance->call("calculate", args);
    out.call_time_ms = ms_since(call_start);
    if (!called) return tl::make_unexpected("Failed to call WASM calculate function: " + called.error());

    auto read = read_f64_array(*instance, *result_offset, slots);
    if (!read) return tl::make_unexpected(read.error());
    decode_output(*read, n, shape, out);
    if (keyed) store_result_buffer(buffer_key, std::move(*read));

    out.timestamps.reserve(n);
    for (const auto& c : candles) out.timestamps.push_back(c.timestamp);
    return out;
}

}  // namespace quintavo::rustengine
