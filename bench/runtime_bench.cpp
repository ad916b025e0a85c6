// The calculate call of the suite's indicators (built by Debian's rustc at
// start) over 10^3, 10^5 and 10^6 candles next to a native loop computing
// the same indicator (the limit): the steady state (the call after a
// warm-up call of the same module and series, with the first call on a
// fresh thread as a counter), the digest of a series and the call over a
// series digested beforehand, and a chart's tick (one candle appended to a
// series of 10^6). BM_VersusNative runs the native loop and the module one
// after the other in every iteration and prints their ratio. Then a batch of
// 32 indicators over 100,000 candles on 2 and 8 threads against running
// them one after the other, each after warm-up runs, and the two run
// alternately with the speed-up printed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <span>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "dsl/indicator_sources.h"
#include "dsl/runtime/batch.h"
#include "dsl/runtime/calculate.h"
#include "dsl/runtime/execution.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/rustengine/compiler.h"
#include "dsl/rustengine/metadata.h"
#include "dsl/rustengine/rust_generator.h"
#include "dsl/semantic/analysis.h"
#include "dsl/tbc/tbc_file.h"

namespace {

using namespace quintavo;
using namespace quintavo::rustengine;
using namespace quintavo::runtime;
using namespace quintavo::tbc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Built {
    std::vector<std::uint8_t> module;
    IndicatorMetadata metadata;
};

// A private home for the build folders and the compiled files of the batch,
// removed at exit (the path itself is never destroyed, so that the removal,
// which runs after the statics made before it are gone, still has it).
const fs::path& bench_home() {
    static const fs::path& home = *new fs::path([] {
        char pattern[] = "/tmp/quintavo_runtime_bench_XXXXXX";
        fs::path p = ::mkdtemp(pattern);
        ::setenv("HOME", p.c_str(), 1);
        ::setenv("XDG_DOCUMENTS_DIR", (p / "Documents").c_str(), 1);
        ::setenv("TMPDIR", p.c_str(), 1);
        std::atexit([] { std::error_code ec; fs::remove_all(bench_home(), ec); });
        return p;
    }());
    return home;
}

const Built& indicator(const std::string& name) {
    static std::map<std::string, Built> built;
    static std::once_flag once;
    std::call_once(once, [] {
        const auto bin = bench_home() / "bin";
        fs::create_directories(bin);
        fs::create_symlink("/usr/bin/rustc", bin / "rustc");
        auto toolchain = detect_toolchain(ToolchainSearch{bin.string(), std::nullopt, std::nullopt});
        if (!toolchain) std::abort();
        const RustCompiler compiler{*toolchain, dsl::build_keyword_table(), {}};
        using namespace quintavo::dsl::testing;
        for (auto [n, source] : std::map<std::string, std::string_view>{
                 {"SMA", kSmaSource}, {"EMA", kEmaSource}, {"RSI", kRsiSource}, {"Bollinger", kBollingerSource}}) {
            auto program = dsl::analyze_tdsl(compiler.keywords, source);
            if (!program) std::abort();
            auto metadata = extract_metadata_from_program(*program);
            auto module = compile_to_wasm(compiler, *generate_rust_source(std::move(*program)));
            if (!metadata || !module) std::abort();
            built[n] = Built{std::move(*module), std::move(*metadata)};
        }
    });
    return built.at(name);
}

std::vector<OHLCV> random_walk(std::size_t n) {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0, 0.01);
    std::vector<OHLCV> out(n);
    double price = 100;
    for (std::size_t i = 0; i < n; ++i) {
        const double open = price;
        price *= 1 + step(rng);
        out[i] = {1'700'000'000'000ull + 60'000ull * i, open, std::max(open, price) * 1.001,
                  std::min(open, price) * 0.999, price, 100.0 + static_cast<double>(i % 97)};
    }
    return out;
}

const char* kNames[] = {"SMA", "EMA", "RSI", "Bollinger"};

// One runtime for every benchmark, as the program has one. Never destroyed:
// each thread's engine ends with its thread.
IndicatorRuntime& runtime() {
    static IndicatorRuntime& made = [] () -> IndicatorRuntime& {
        wasm::prepare_engine_process();  // as the program does at its start
        return *new IndicatorRuntime;
    }();
    return made;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<WasmParameter> defaults(const Built& built) {
    std::vector<WasmParameter> params;
    for (const auto& p : built.metadata.parameters) params.push_back({p.name, p.default_value});
    return params;
}

// The first call on a thread of its own (compilation, instantiation and
// placement included), then the steady state.
void BM_RunCalculate(benchmark::State& state) {
    const auto& built = indicator(kNames[state.range(0)]);
    const auto candles = random_walk(static_cast<std::size_t>(state.range(1)));
    const auto params = defaults(built);
    double first_us = 0;
    std::thread([&] {
        const auto t0 = Clock::now();
        if (!runtime().run_calculate(built.module, candles, params, "BENCH", "M1", 0, "", built.metadata.return_type))
            std::abort();
        first_us = seconds(t0, Clock::now()) * 1e6;
    }).join();
    if (!runtime().run_calculate(built.module, candles, params, "BENCH", "M1", 0, "", built.metadata.return_type))
        std::abort();
    double call_ms = 0;
    for (auto _ : state) {
        auto out =
            runtime().run_calculate(built.module, candles, params, "BENCH", "M1", 0, "", built.metadata.return_type);
        if (!out) std::abort();
        call_ms += out->call_time_ms;
        benchmark::DoNotOptimize(out->values.data());
    }
    state.counters["first_call_us"] = first_us;
    // The module's own run inside each call, the rest being the host's.
    state.counters["call_us"] = call_ms * 1e3 / static_cast<double>(state.iterations());
    state.counters["module_kib"] = static_cast<double>(built.module.size()) / 1024;
    state.SetLabel(kNames[state.range(0)]);
}

// The steady state split: the series' digest, and the call over a series
// digested beforehand (a batch's case).
void BM_PrepareSeries(benchmark::State& state) {
    const auto candles = random_walk(static_cast<std::size_t>(state.range(1)));
    (void)runtime();  // the allocator tuned as in the program
    for (auto _ : state) {
        auto series = prepare_series("BENCH", "M1", candles);
        benchmark::DoNotOptimize(series.key.data());
    }
}

void BM_RunCalculatePrepared(benchmark::State& state) {
    const auto& built = indicator(kNames[state.range(0)]);
    const auto candles = random_walk(static_cast<std::size_t>(state.range(1)));
    const auto series = prepare_series("BENCH", "M1", candles);
    const auto params = defaults(built);
    if (!runtime().run_calculate(built.module, series, params, 0, "", built.metadata.return_type)) std::abort();
    for (auto _ : state) {
        auto out = runtime().run_calculate(built.module, series, params, 0, "", built.metadata.return_type);
        if (!out) std::abort();
        benchmark::DoNotOptimize(out->values.data());
    }
    state.SetLabel(kNames[state.range(0)]);
}

// A chart's tick: each call sees the series of the one before with one
// more candle.
void BM_AppendCandle(benchmark::State& state) {
    const auto& built = indicator(kNames[state.range(0)]);
    constexpr std::size_t base = 1'000'000;
    const auto candles = random_walk(base + 100'000);
    const auto params = defaults(built);
    std::size_t n = base;
    const auto run = [&] {
        auto out = runtime().run_calculate(built.module, std::span(candles).first(n), params, "BENCH", "M1", 0, "",
                                           built.metadata.return_type);
        if (!out) std::abort();
        benchmark::DoNotOptimize(out->values.data());
        if (++n == candles.size()) n = base;
    };
    run();
    for (auto _ : state) run();
    state.SetLabel(kNames[state.range(0)]);
}

// The same algorithms as the suite's sources, compiled natively.
void native(int which, const std::vector<double>& c, std::vector<double>& out) {
    const auto n = static_cast<long>(c.size());
    std::fill(out.begin(), out.end(), 0.0);
    if (which == 0) {
        const int period = 14;
        for (long i = period - 1; i < n; ++i) {
            double total = 0;
            for (int j = 0; j < period; ++j) total += c[i - j];
            out[i] = total / period;
        }
    } else if (which == 1) {
        const double k = 2.0 / 21;
        if (n > 0) out[0] = c[0];
        for (long i = 1; i < n; ++i) out[i] = c[i] * k + out[i - 1] * (1 - k);
    } else if (which == 2) {
        const int period = 14;
        double gain = 0, loss = 0;
        for (long i = 1; i < n; ++i) {
            const double change = c[i] - c[i - 1];
            const double up = std::max(change, 0.0), down = std::max(-change, 0.0);
            if (i <= period) {
                gain += up / period;
                loss += down / period;
            } else {
                gain = (gain * (period - 1) + up) / period;
                loss = (loss * (period - 1) + down) / period;
            }
            if (i >= period) out[i] = loss == 0 ? 100 : 100 - 100 / (1 + gain / loss);
        }
    } else {
        const int period = 20;
        out[0] = 3;
        for (long i = period - 1; i < n; ++i) {
            double total = 0;
            for (int j = 0; j < period; ++j) total += c[i - j];
            const double mean = total / period;
            double squares = 0;
            for (int j = 0; j < period; ++j) squares += (c[i - j] - mean) * (c[i - j] - mean);
            const double spread = 2.0 * std::sqrt(squares / period);
            out[1 + i] = mean;
            out[1 + n + i] = mean + spread;
            out[1 + 2 * n + i] = mean - spread;
        }
    }
}

void BM_Native(benchmark::State& state) {
    const auto candles = random_walk(static_cast<std::size_t>(state.range(1)));
    std::vector<double> closes;
    for (const auto& c : candles) closes.push_back(c.close);
    std::vector<double> out(5 * closes.size() + 1);
    for (auto _ : state) {
        native(static_cast<int>(state.range(0)), closes, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(kNames[state.range(0)]) + " native");
}

void size_args(benchmark::internal::Benchmark* b) {
    for (int ind = 0; ind < 4; ++ind)
        for (long n : {1'000L, 100'000L, 1'000'000L}) b->Args({ind, n});
}

// The native loop with the allocations the module makes in each call (a copy
// of the closes and one fresh array per series): on a machine where first
// touches of fresh pages are slow, this is the fair limit of the call.
void BM_NativeFreshMemory(benchmark::State& state) {
    const auto candles = random_walk(static_cast<std::size_t>(state.range(1)));
    std::vector<double> closes;
    for (const auto& c : candles) closes.push_back(c.close);
    const int series = state.range(0) == 3 ? 3 : 1;
    std::vector<double> out(5 * closes.size() + 1);  // the host's buffer, placed before the call
    for (auto _ : state) {
        std::vector<double> copy(closes);
        std::vector<std::vector<double>> fresh(series, std::vector<double>(closes.size()));
        native(static_cast<int>(state.range(0)), copy, out);
        for (auto& f : fresh) std::copy_n(out.begin(), f.size(), f.begin());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(kNames[state.range(0)]) + " native, fresh memory");
}

// The median of what each iteration measured.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The calling thread's processor time: what other processes on a loaded
// machine take from it is left out.
double thread_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The native loop, then the module's steady-state call over the same
// closes, in every iteration: a load that comes and goes falls on both
// alike. The counters are the medians of each one's time and of the
// iterations' ratios, by the clock (ratio) and by the calling thread's
// processor time (cpu_ratio; the series' digest runs on the pool beside the
// module and is left out of it).
void BM_VersusNative(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const auto& built = indicator(kNames[which]);
    const auto candles = random_walk(static_cast<std::size_t>(state.range(1)));
    const auto params = defaults(built);
    std::vector<double> closes;
    for (const auto& c : candles) closes.push_back(c.close);
    std::vector<double> out(5 * closes.size() + 1);
    const auto call = [&] {
        auto run =
            runtime().run_calculate(built.module, candles, params, "BENCH", "M1", 0, "", built.metadata.return_type);
        if (!run) std::abort();
        benchmark::DoNotOptimize(run->values.data());
    };
    for (int i = 0; i < 3; ++i) {
        native(which, closes, out);
        call();
    }
    std::vector<double> native_ms, module_ms, ratios, cpu_ratios;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const double c0 = thread_seconds();
        native(which, closes, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        const double c1 = thread_seconds();
        call();
        const auto t2 = Clock::now();
        const double c2 = thread_seconds();
        state.SetIterationTime(seconds(t0, t2));
        native_ms.push_back(seconds(t0, t1) * 1e3);
        module_ms.push_back(seconds(t1, t2) * 1e3);
        ratios.push_back(seconds(t1, t2) / seconds(t0, t1));
        cpu_ratios.push_back((c2 - c1) / (c1 - c0));
    }
    state.counters["native_ms"] = median(native_ms);
    state.counters["module_ms"] = median(module_ms);
    state.counters["ratio"] = median(ratios);
    state.counters["cpu_ratio"] = median(cpu_ratios);
    state.SetLabel(std::string(kNames[which]) + " module / native");
}

BENCHMARK(BM_VersusNative)
    ->ArgsProduct({{0, 1, 2, 3}, {100'000, 1'000'000}})
    ->UseManualTime()
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Native)->Apply(size_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeFreshMemory)->Apply(size_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunCalculate)->Apply(size_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareSeries)->Args({0, 100'000})->Args({0, 1'000'000})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunCalculatePrepared)->Apply(size_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendCandle)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// 32 compiled files, eight of each indicator.
std::vector<BatchIndicatorRequest> batch_requests() {
    static const auto requests = [] {
        const auto root = bench_home() / "Documents" / "Quintavo" / "trading";
        std::vector<BatchIndicatorRequest> out;
        for (int i = 0; i < 32; ++i) {
            const auto& built = indicator(kNames[i % 4]);
            const auto name = "batch" + std::to_string(i) + ".tbc";
            auto secured = protect_native_module(TbcKeys{}, encode_indicator_bytecode({built.module, built.metadata}));
            const auto bytes = encode_secure_tbc_file(*secured);
            fs::create_directories(root);
            std::ofstream(root / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            BatchIndicatorRequest r;
            r.tbc_path = name;
            out.push_back(std::move(r));
        }
        // A user's compiled files were written long before the chart runs
        // them: once their last change has settled the runtime knows them
        // by their stamp, unread, which is the steady state measured here.
        std::this_thread::sleep_for(RuntimeCacheBounds{}.file_settle_time + std::chrono::milliseconds(100));
        return out;
    }();
    return requests;
}

// The batch of `requests` over `candles` on `threads` threads.
void batch_of(const std::vector<BatchIndicatorRequest>& requests, const std::vector<OHLCV>& candles, int threads,
              const char* symbol = "BATCH") {
    auto outcomes = runtime().run_batch(TbcKeys{}, requests, symbol, "M1", candles, threads);
    for (const auto& o : outcomes)
        if (!o) std::abort();
    benchmark::DoNotOptimize(outcomes.data());
}

// The same requests one after the other on this thread.
void one_by_one(const std::vector<BatchIndicatorRequest>& requests, const std::vector<OHLCV>& candles) {
    for (const auto& r : requests) {
        auto out = runtime().load_and_execute_tbc(TbcKeys{}, r.tbc_path, {}, std::nullopt, "BATCH", "M1", candles,
                                                  std::nullopt);
        if (!out) std::abort();
        benchmark::DoNotOptimize(out->values.data());
    }
}

void BM_Batch32(benchmark::State& state) {
    const auto candles = random_walk(100'000);
    const auto requests = batch_requests();
    // Until every pool thread has compiled and instantiated every module
    // (each thread compiles for itself).
    for (int i = 0; i < 10; ++i) batch_of(requests, candles, 8);
    const int threads = static_cast<int>(state.range(0));
    batch_of(requests, candles, threads);
    for (auto _ : state) batch_of(requests, candles, threads);
    state.SetLabel(std::to_string(state.range(0)) + " threads");
}
BENCHMARK(BM_Batch32)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Batch32OneByOne(benchmark::State& state) {
    const auto candles = random_walk(100'000);
    const auto requests = batch_requests();
    one_by_one(requests, candles);
    for (auto _ : state) one_by_one(requests, candles);
}
BENCHMARK(BM_Batch32OneByOne)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 32 one after the other on this thread, then the batch on `threads`
// threads, in every iteration; the counter is the median of the iterations'
// speed-ups.
void BM_Batch32Speedup(benchmark::State& state) {
    const auto candles = random_walk(100'000);
    const auto requests = batch_requests();
    const int threads = static_cast<int>(state.range(0));
    for (int i = 0; i < 10; ++i) batch_of(requests, candles, threads);
    one_by_one(requests, candles);
    std::vector<double> speedups, batch_ms, one_by_one_ms;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        one_by_one(requests, candles);
        const auto t1 = Clock::now();
        batch_of(requests, candles, threads);
        const auto t2 = Clock::now();
        state.SetIterationTime(seconds(t1, t2));
        speedups.push_back(seconds(t0, t1) / seconds(t1, t2));
        batch_ms.push_back(seconds(t1, t2) * 1e3);
        one_by_one_ms.push_back(seconds(t0, t1) * 1e3);
    }
    // Both halves: the one-by-one half varies from process to process as
    // much as the batch does, and the speed-up moves with either.
    state.counters["batch_ms"] = median(batch_ms);
    state.counters["one_by_one_ms"] = median(one_by_one_ms);
    state.counters["speedup"] = median(speedups);
    state.SetLabel(std::to_string(threads) + " threads against one by one");
}
BENCHMARK(BM_Batch32Speedup)->Arg(2)->Arg(8)->UseManualTime()->MinTime(2)->Unit(benchmark::kMillisecond);

// The resident size of the process in MiB: now, or its peak since the last
// reset_peak_resident().
double resident_mib(bool peak) {
    std::ifstream status("/proc/self/status");
    const std::string field = peak ? "VmHWM:" : "VmRSS:";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + field.size(), nullptr) / 1024;
    return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The batch over 10^6 candles on every thread of the machine: the resident
// size before it, its peak while the batches run, and what stays once they
// have ended, with the kept instances' share of it and the freed memory the
// allocator holds. The runtime's memory bound (QUINTAVO_INDICATOR_MEMORY_MIB)
// covers what it keeps; the calls running at a moment add their own
// instances on top.
void BM_Batch32Memory(benchmark::State& state) {
    const auto candles = random_walk(1'000'000);
    const auto requests = batch_requests();
    const int threads = static_cast<int>(std::thread::hardware_concurrency());
    const double before = resident_mib(false);
    reset_peak_resident();
    for (auto _ : state) batch_of(requests, candles, threads, "MEMORY");
    state.counters["before_mib"] = before;
    state.counters["peak_mib"] = resident_mib(true);
    state.counters["after_mib"] = resident_mib(false);
    constexpr double mib = 1 << 20;
    state.counters["kept_instances_mib"] = static_cast<double>(runtime().kept_instance_bytes()) / mib;
    // Freed result vectors the allocator holds for the next calls.
    state.counters["heap_free_mib"] = static_cast<double>(mallinfo2().fordblks) / mib;
    state.SetLabel(std::to_string(threads) + " threads, 10^6 candles");
}
BENCHMARK(BM_Batch32Memory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
