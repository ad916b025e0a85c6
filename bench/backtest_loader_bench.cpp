// The back-test history loader over a 5,000,000-line candle cache file: the
// memory-mapped reading, the line reading and a load served by the frame
// cache, against a bare loop of std::from_chars over the mapped bytes.

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/known_folders.h"
#include "storage/chart_data_storage.h"
#include "storage/file_io.h"
#include "storage/storage_paths.h"
#include "tester/data_loader.h"

namespace {

namespace fs = std::filesystem;
using namespace quintavo;

constexpr std::size_t kLines = 5'000'000;
constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();

// Documents points into a private temporary folder holding the file, made
// once per process and removed at exit.
const fs::path& cache_file() {
    static const fs::path file = [] {
        std::string pattern = (platform::temp_folder() / "quintavo-backtest-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        static const fs::path folder = pattern;
        std::atexit([] { fs::remove_all(folder); });
        ::setenv("XDG_DOCUMENTS_DIR", pattern.c_str(), 1);
        std::vector<Candle> candles(kLines);
        for (std::size_t i = 0; i < kLines; ++i) {
            const double p = 1.1 + static_cast<double>(i % 5000) * 0.00001;
            candles[i] = {1'600'000'000'000 + static_cast<std::int64_t>(i) * 60'000, p, p + 0.0005, p - 0.0004,
                          p + 0.0001, 100.0 + static_cast<double>(i % 97)};
        }
        storage::FileLocks locks;
        if (!storage::write_candle_file_sync(locks, "binance", "BENCH", "1m", candles)) std::abort();
        return *storage::candle_cache_path("binance", "BENCH", "1m");
    }();
    return file;
}

void set_counters(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(cache_file())));
}

void load(benchmark::State& state, bool use_memory_map) {
    cache_file();
    for (auto _ : state) {
        tester::DataLoader loader(2048, "binance");
        auto candles = loader.load_history_csv("BENCH", tester::Timeframe::Minute1, 0, kEnd, use_memory_map, false);
        if (!candles || candles->size() != kLines) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(candles);
    }
    set_counters(state);
}

void BM_LoadMapped(benchmark::State& state) { load(state, true); }
BENCHMARK(BM_LoadMapped)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadByLines(benchmark::State& state) { load(state, false); }
BENCHMARK(BM_LoadByLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// A repeated key: the frame comes from the cache and is only converted.
void BM_LoadFromFrameCache(benchmark::State& state) {
    cache_file();
    tester::DataLoader loader(2048, "binance");
    if (!loader.load_history_csv("BENCH", tester::Timeframe::Minute1, 0, kEnd, true, true)) std::abort();
    for (auto _ : state) {
        auto candles = loader.load_history_csv("BENCH", tester::Timeframe::Minute1, 0, kEnd, true, true);
        benchmark::DoNotOptimize(candles);
    }
    set_counters(state);
}
BENCHMARK(BM_LoadFromFrameCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: map the file and convert each line's six fields with
// std::from_chars on one thread, without validation, range or UTF-8 checks.
void BM_BareMappedFromChars(benchmark::State& state) {
    const auto& path = cache_file();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        const auto size = static_cast<std::size_t>(st.st_size);
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        const char* p = static_cast<const char*>(map);
        const char* end = p + size;
        std::vector<Candle> out;
        out.reserve(kLines);
        while (p < end) {
            Candle c;
            auto r = std::from_chars(p, end, c.timestamp);
            for (double* field : {&c.open, &c.high, &c.low, &c.close, &c.volume})
                r = std::from_chars(r.ptr + 1, end, *field);
            out.push_back(c);
            p = r.ptr + 1;
        }
        ::munmap(map, size);
        ::close(fd);
        if (out.size() != kLines) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(out);
    }
    set_counters(state);
}
BENCHMARK(BM_BareMappedFromChars)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
