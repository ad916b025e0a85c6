// Candle cache files: loading a 1,000,000-line file and merging 100,000
// candles into it, against a plain std::from_chars loop over the same bytes.

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "storage/candle_format.h"
#include "storage/chart_data_storage.h"
#include "storage/file_io.h"
#include "storage/storage_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace quintavo;

constexpr std::size_t kLines = 1'000'000;
constexpr std::size_t kIncoming = 100'000;

std::vector<Candle> candles(std::size_t count, std::int64_t first, double base) {
    std::vector<Candle> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double p = base + static_cast<double>(i % 1000) * 0.25;
        out[i] = {first + static_cast<std::int64_t>(i) * 60000, p, p + 1.5, p - 0.75, p + 0.125, 12.5 + i % 7};
    }
    return out;
}

// Documents points into a private temporary folder holding the 1,000,000-line
// file, made once per process.
const fs::path& cache_file() {
    static const fs::path file = [] {
        std::string pattern = (platform::temp_folder() / "quintavo-candle-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("XDG_DOCUMENTS_DIR", pattern.c_str(), 1);
        const auto lines = candles(kLines, 1'600'000'000'000, 100);
        storage::FileLocks locks;
        if (!storage::write_candle_file_sync(locks, "binance", "BENCH", "1m", lines)) std::abort();
        return *storage::candle_cache_path("binance", "BENCH", "1m");
    }();
    return file;
}

const std::string& file_bytes() {
    static const std::string bytes = *platform::read_regular_file(cache_file(), platform::kNoReadBound);
    return bytes;
}

// The baseline: split lines and fields and convert with std::from_chars,
// without trimming, validation or UTF-8 checks.
std::vector<Candle> from_chars_loop(std::string_view text) {
    std::vector<Candle> out;
    out.reserve(text.size() / 32);
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        Candle c;
        auto r = std::from_chars(p, end, c.timestamp);
        for (double* field : {&c.open, &c.high, &c.low, &c.close, &c.volume}) r = std::from_chars(r.ptr + 1, end, *field);
        out.push_back(c);
        p = r.ptr + 1;
    }
    return out;
}

void BM_ParseBytes(benchmark::State& state) {
    const auto& bytes = file_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(storage::parse_candles(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseBytes)->Unit(benchmark::kMillisecond);

void BM_FromCharsLoopBaseline(benchmark::State& state) {
    const auto& bytes = file_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(from_chars_loop(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FromCharsLoopBaseline)->Unit(benchmark::kMillisecond);

// The whole load: read, UTF-8 check, parse.
void BM_LoadCacheFile(benchmark::State& state) {
    cache_file();
    for (auto _ : state) benchmark::DoNotOptimize(storage::load_cached_candles_sync("binance", "BENCH", "1m"));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_LoadCacheFile)->Unit(benchmark::kMillisecond);

void BM_MergeInMemory(benchmark::State& state) {
    const auto existing = storage::parse_candles(file_bytes());
    // The newest 50,000 bars again and 50,000 new ones.
    const auto incoming = candles(kIncoming, 1'600'000'000'000 + static_cast<std::int64_t>(kLines - 50'000) * 60000, 200);
    for (auto _ : state) benchmark::DoNotOptimize(storage::merge_candles(existing, incoming));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kLines + kIncoming)));
}
BENCHMARK(BM_MergeInMemory)->Unit(benchmark::kMillisecond);

// A save as the chart loader makes it: read, merge, format, write to a
// temporary file, flush and rename. The incoming bars replace existing ones,
// so the file keeps its size from one iteration to the next.
void BM_StoreCandlesIntoFile(benchmark::State& state) {
    cache_file();
    const auto incoming = candles(kIncoming, 1'600'000'000'000 + static_cast<std::int64_t>(kLines - kIncoming) * 60000, 300);
    storage::FileLocks locks;
    for (auto _ : state)
        if (!storage::store_candles_sync(locks, "binance", "BENCH", "1m", incoming, "historical")) state.SkipWithError("save failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIncoming));
}
BENCHMARK(BM_StoreCandlesIntoFile)->Unit(benchmark::kMillisecond);

}  // namespace
