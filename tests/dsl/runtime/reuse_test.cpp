// Instances kept from one call to the next on a thread: a kept instance
// answers bit for bit what a fresh one answers, the host writes only the
// column chunks an instance does not hold, and an instance that failed, or
// would take the kept instances of every thread past their bound, is not
// kept.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "dsl/runtime/calculate.h"
#include "dsl/runtime/indicator_runtime.h"
#include "runtime_support.h"
#include "suite_build.h"

namespace quintavo::runtime {
namespace {

using test::ramp;
using test::single;
using test::wasm_fixture;

// Runs `f` on a thread of its own: a fresh engine, nothing kept.
void on_fresh_thread(const std::function<void()>& f) { std::thread(f).join(); }

std::vector<OHLCV> walk(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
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

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void expect_same(const CalculateOutput& kept, const CalculateOutput& fresh) {
    EXPECT_TRUE(same_bits(kept.values, fresh.values));
    EXPECT_EQ(kept.is_multi_series, fresh.is_multi_series);
    EXPECT_EQ(kept.series_names, fresh.series_names);
    ASSERT_EQ(kept.series.has_value(), fresh.series.has_value());
    if (kept.series) {
        ASSERT_EQ(kept.series->size(), fresh.series->size());
        for (std::size_t s = 0; s < kept.series->size(); ++s)
            EXPECT_TRUE(same_bits((*kept.series)[s], (*fresh.series)[s])) << "series " << s;
    }
    EXPECT_EQ(*kept.timestamps, *fresh.timestamps);
}

// The indicator's defaults with every Int moved by `shift` and every
// Double scaled by 1 + shift / 10.
std::vector<WasmParameter> parameters_of(const tbc::IndicatorMetadata& metadata, int shift) {
    std::vector<WasmParameter> out;
    for (const auto& p : metadata.parameters) {
        tbc::ParamValue v = p.default_value;
        if (v.index() == 0) v = tbc::ParamValue(std::in_place_index<0>, std::get<0>(v) + shift);
        if (v.index() == 1) v = tbc::ParamValue(std::in_place_index<1>, std::get<1>(v) * (1 + shift / 10.0));
        out.push_back({p.name, v});
    }
    return out;
}

TEST(KeptInstance, AnswersWhatAFreshInstanceAnswers) {
    IndicatorRuntime runtime;
    struct Step {
        const char* indicator;
        std::size_t n;
        unsigned seed;
        int shift;
    };
    // Longer and shorter series in turn, chunk edges (8192), one candle,
    // another series of the same length, other parameters, interleaved
    // modules.
    const std::vector<Step> steps = {
        {"SMA", 20000, 1, 0},     {"SMA", 50, 1, 0},       {"SMA", 20000, 1, 5},   {"EMA", 20000, 1, 0},
        {"SMA", 8193, 1, 0},      {"SMA", 8192, 1, -10},   {"SMA", 1, 1, 0},       {"SMA", 30000, 2, 0},
        {"SMA", 20000, 1, 0},     {"RSI", 30000, 2, 0},    {"RSI", 100, 3, 3},     {"RSI", 30000, 2, 0},
        {"MACD", 20000, 1, 0},    {"MACD", 20, 1, 2},      {"MACD", 20000, 4, 0},  {"Bollinger", 30000, 2, 0},
        {"Bollinger", 40, 2, 4},  {"Bollinger", 30000, 2, 0}, {"EMA", 8193, 1, 7}, {"Bollinger", 0, 1, 0},
        {"EMA", 20000, 1, 0},
    };
    std::map<unsigned, std::vector<OHLCV>> series;
    for (const auto& s : steps) series.try_emplace(s.seed, walk(40000, s.seed));
    for (const auto& s : steps) (void)test::suite_indicator(s.indicator);  // built here, not on the threads

    auto run = [&](const Step& s) {
        const auto& built = test::suite_indicator(s.indicator);
        const auto candles = std::span<const OHLCV>(series.at(s.seed)).first(s.n);
        return runtime.run_calculate(built.module, candles, parameters_of(built.metadata, s.shift), "KEEP", "M1", 0, "",
                             built.metadata.return_type);
    };
    std::vector<CalculateOutput> fresh;
    for (const auto& s : steps) {
        on_fresh_thread([&] {
            auto out = run(s);
            ASSERT_TRUE(out) << out.error();
            fresh.push_back(std::move(*out));
        });
    }
    ASSERT_EQ(fresh.size(), steps.size());

    on_fresh_thread([&] {
        for (std::size_t k = 0; k < steps.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << k << ": " << steps[k].indicator << " over " << steps[k].n);
            auto out = run(steps[k]);
            ASSERT_TRUE(out) << out.error();
            expect_same(*out, fresh[k]);
        }
        // One instance per module served every call.
        EXPECT_EQ(runtime.this_thread_engine_counts().created_instances, 5u);
        EXPECT_EQ(runtime.this_thread_engine_counts().kept_instances, 5u);
    });
}

TEST(KeptInstance, HoldsItsSeriesAndRewritesOnlyChangedChunks) {
    IndicatorRuntime runtime;
    on_fresh_thread([&] {
        const auto module = wasm_fixture("column");
        auto candles = ramp(20000 + 2 * kSeriesChunk);  // prefixes of it: 20000 candles are three chunks
        auto run = [&](int which, std::span<const OHLCV> series) {
            auto out = runtime.run_calculate(module, series, {{"which", which}}, "HOLD", "M1", 0, "", single());
            EXPECT_TRUE(out) << out.error();
            return out ? out->values : std::vector<double>{};
        };
        auto expect_column = [&](const std::vector<double>& got, std::span<const OHLCV> series, double OHLCV::*field) {
            ASSERT_EQ(got.size(), series.size());
            for (std::size_t i = 0; i < series.size(); ++i) ASSERT_EQ(got[i], series[i].*field) << i;
        };
        struct Step {
            const char* what;
            std::function<void()> change;
            std::size_t n;
            std::size_t written;  // column chunks the call writes
        };
        const std::vector<Step> steps = {
            {"first call", [] {}, 20000, 3},
            {"the same series again", [] {}, 20000, 0},
            {"one candle appended", [] {}, 20001, 1},
            {"an early candle changed", [&] { candles[100].close = -1; }, 20001, 1},
            {"the forming candle changed", [&] { candles[20000].close += 1; }, 20001, 1},
            {"a shorter series", [] {}, 10000, 1},
            {"the longer one again", [] {}, 20001, 2},
            // Columns of more pages than before: laid out again, all written.
            {"a longer series than ever", [] {}, 20000 + 2 * kSeriesChunk, 5},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.what);
            s.change();
            const auto series = std::span<const OHLCV>(candles).first(s.n);
            const auto before = runtime.written_column_chunk_count();
            expect_column(run(0, series), series, &OHLCV::close);
            EXPECT_EQ(runtime.written_column_chunk_count() - before, s.written);
            // Another parameter over the same series writes nothing and
            // reads every column where it lies.
            expect_column(run(4, series), series, &OHLCV::volume);
            expect_column(run(3, series), series, &OHLCV::open);
            EXPECT_EQ(runtime.written_column_chunk_count() - before, s.written);
        }
        EXPECT_EQ(runtime.this_thread_engine_counts().created_instances, 1u);
    });
}

// A series of the same length and last candle as the one an instance holds,
// or one that differs from it at its end, is run over the held columns
// (its end written first) while it is digested: when the digest shows
// another change, the call runs again over the new columns, and when the
// first run trapped on the old ones, a fresh instance runs it. A trap over
// the series itself still fails the call.
TEST(KeptInstance, ASeriesChangedInPlaceIsRunAgainOverItsOwnColumns) {
    IndicatorRuntime runtime;
    on_fresh_thread([&] {
        const auto module = wasm_fixture("traps_above");
        auto held = ramp(20000);  // closes 1000, 1001, ...
        auto changed = held;
        changed[0].close = 1;
        changed[15000].close = -7;
        auto run = [&](const std::vector<OHLCV>& series, int limit) {
            return runtime.run_calculate(module, series, {{"limit", limit}}, "GUESS", "M1", 0, "", single());
        };
        auto closes = [](const std::vector<OHLCV>& series) {
            std::vector<double> out;
            for (const auto& c : series) out.push_back(c.close);
            return out;
        };

        auto first = run(held, 5000);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(first->values, closes(held));
        // The held columns (first close 1000) trap under this limit; the changed ones do not.
        const auto before = runtime.written_column_chunk_count();
        auto second = run(changed, 100);
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(second->values, closes(changed));
        EXPECT_EQ(runtime.this_thread_engine_counts().created_instances, 2u);
        // The two changed chunks into the kept instance, then the fresh instance's three.
        EXPECT_EQ(runtime.written_column_chunk_count() - before, 5u);
        // Changed again in place, without a trap: the kept instance reruns it.
        changed[15000].close = -8;
        auto third = run(changed, 100);
        ASSERT_TRUE(third) << third.error();
        EXPECT_EQ(third->values, closes(changed));
        EXPECT_EQ(runtime.this_thread_engine_counts().created_instances, 2u);
        EXPECT_EQ(runtime.written_column_chunk_count() - before, 6u);

        // One candle appended and an early one changed at once: the end is
        // written beforehand, the early chunk once the digest shows it.
        auto longer = changed;
        longer.push_back(held.back());
        longer[10].close = 3;
        auto fourth = run(longer, 100);
        ASSERT_TRUE(fourth) << fourth.error();
        EXPECT_EQ(fourth->values, closes(longer));
        EXPECT_EQ(runtime.written_column_chunk_count() - before, 8u);

        auto trapped = run(changed, 0);
        ASSERT_FALSE(trapped);
        EXPECT_TRUE(trapped.error().starts_with("Failed to call WASM calculate function: ")) << trapped.error();
        EXPECT_EQ(runtime.this_thread_engine_counts().kept_instances, 0u);
    });
}

TEST(KeptInstance, BlocksLieWhereTheyLayAndGrowOnlyWhenTheyDoNotFit) {
    IndicatorRuntime runtime;
    on_fresh_thread([&] {
        const auto module = wasm_fixture("arguments");
        const std::vector<WasmParameter> parameters = {
            {"label", std::string("Zeta")}, {"x", tbc::ParamValue(std::in_place_index<1>, 2.5)}, {"on", true}};
        auto offsets = [&](std::size_t n) {
            auto out = runtime.run_calculate(module, ramp(n), parameters, "ARG", "M1", 0, "", single());
            EXPECT_TRUE(out) << out.error();
            std::vector<double> v;
            if (out) v.assign(out->values.begin(), out->values.begin() + 10);
            v.erase(v.begin() + 5);  // the data length
            v.erase(v.begin() + 6, v.begin() + 8);  // buffer size and start index
            return v;  // five columns, buffer, text
        };
        constexpr double page = 65536;
        const std::vector<double> first = {page, 2 * page, 3 * page, 4 * page, 5 * page, 6 * page, 7 * page};
        EXPECT_EQ(offsets(16), first);
        EXPECT_EQ(offsets(16), first);
        EXPECT_EQ(offsets(14), first) << "a shorter series fits where the longer one lay";
        // 9000 candles need two pages a column and six for the buffer: the
        // region at the end of memory grows in place.
        const std::vector<double> grown = {page, 3 * page, 5 * page, 7 * page, 9 * page, 11 * page, 17 * page};
        EXPECT_EQ(offsets(9000), grown);
        EXPECT_EQ(offsets(16), grown);
        EXPECT_EQ(runtime.this_thread_engine_counts().created_instances, 1u);
    });
}

// The "column" module over 20000 candles holds just under 2 MiB of memory.
constexpr std::size_t kMiB = std::size_t(1) << 20;

RuntimeCacheBounds kept_bound(std::size_t bytes) {
    RuntimeCacheBounds bounds;
    bounds.kept_instance_bytes = bytes;
    return bounds;
}

TEST(KeptInstance, FailedCallsAndBigMemoriesAreNotKept) {
    struct Case {
        const char* what;
        const char* module;
        std::size_t bound;  // of the kept instances
        std::size_t n;
        bool kept;
    };
    const std::size_t standard = RuntimeCacheBounds{}.kept_instance_bytes;
    const std::vector<Case> cases = {
        {"a call that traps", "traps", standard, 3, false},
        {"memory that cannot grow", "bounded_memory", standard, 3, false},
        {"a successful call", "column", standard, 3, true},
        {"memory past the bound", "column", 1 * kMiB, 20000, false},
        {"memory within the bound", "column", 2 * kMiB, 20000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IndicatorRuntime runtime(kDefaultMaxTbcBytes, kept_bound(c.bound));
        on_fresh_thread([&] {
            const std::vector<WasmParameter> which = {{"which", 0}};
            const auto module = wasm_fixture(c.module);
            const auto parameters = std::string(c.module) == "column" ? which : std::vector<WasmParameter>{};
            for (int call = 0; call < 2; ++call)
                (void)runtime.run_calculate(module, ramp(c.n), parameters, "FAIL", "M1", 0, "", single());
            const auto counts = runtime.this_thread_engine_counts();
            EXPECT_EQ(counts.kept_instances, c.kept ? 1u : 0u);
            EXPECT_EQ(counts.created_instances, c.kept ? 1u : 2u);
            EXPECT_EQ(runtime.kept_instance_bytes(), counts.kept_bytes);
            EXPECT_LE(runtime.kept_instance_bytes(), c.bound);
        });
        EXPECT_EQ(runtime.kept_instance_bytes(), 0u) << "the thread's engine ended with it";
    }
}

// A fixture with a note appended (a custom section): another module of the
// same length and behaviour for each note.
std::vector<std::uint8_t> with_note(const char* fixture, char note) {
    auto bytes = wasm_fixture(fixture);
    bytes.insert(bytes.end(), {0x00, 0x05, 0x04, 'n', 'o', 't', static_cast<std::uint8_t>(note)});
    return bytes;
}
std::vector<std::uint8_t> column_module(char note) { return with_note("column", note); }

// The instances of every thread share one bound: a thread whose keep would
// pass it gives up its own least recently used instances first, and keeps
// nothing when the other threads' keeps fill it; a thread that ends gives
// its share back.
TEST(KeptInstance, TheKeepsOfEveryThreadShareOneBound) {
    IndicatorRuntime runtime(kDefaultMaxTbcBytes, kept_bound(3 * kMiB));
    const std::vector<WasmParameter> which = {{"which", 0}};
    const auto candles = ramp(20000);
    const auto run = [&](const std::vector<std::uint8_t>& module) {
        auto out = runtime.run_calculate(module, candles, which, "SHARE", "M1", 0, "", single());
        ASSERT_TRUE(out) << out.error();
    };
    std::uint64_t one = 0;  // the bytes of one kept instance
    {
        std::promise<void> kept, done;
        std::thread first([&] {
            run(column_module('a'));
            one = runtime.this_thread_engine_counts().kept_bytes;
            kept.set_value();
            done.get_future().wait();
        });
        kept.get_future().wait();
        ASSERT_GT(one, 1 * kMiB);
        on_fresh_thread([&] {
            run(column_module('b'));
            EXPECT_EQ(runtime.this_thread_engine_counts().kept_instances, 0u) << "the first thread's keep fills it";
            EXPECT_EQ(runtime.kept_instance_bytes(), one);
        });
        done.set_value();
        first.join();
    }
    EXPECT_EQ(runtime.kept_instance_bytes(), 0u);
    on_fresh_thread([&] {
        run(column_module('a'));
        run(column_module('b'));
        auto counts = runtime.this_thread_engine_counts();
        EXPECT_EQ(counts.kept_instances, 1u) << "the older instance gave way";
        EXPECT_EQ(counts.kept_bytes, one);
        run(column_module('b'));
        EXPECT_EQ(runtime.this_thread_engine_counts().created_instances, 2u) << "the newer one was kept";
        run(column_module('a'));
        EXPECT_EQ(runtime.this_thread_engine_counts().created_instances, 3u) << "the older one was not";
        EXPECT_LE(runtime.kept_instance_bytes(), 3 * kMiB);
    });
}

// One setting bounds the runtime's memory: read when the runtime is made,
// an eighth each for the decoded files and the stored buffers, the rest for
// the kept instances; anything but a whole number of MiB from 1 to 2^20
// leaves the default of 1 GiB.
TEST(KeptInstance, OneSettingBoundsTheRuntimesMemory) {
    struct Case {
        const char* value;  // null: not set
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {nullptr, kDefaultMemoryBound}, {"64", 64 * kMiB},          {"1048576", std::size_t(1) << 40},
        {"0", kDefaultMemoryBound},     {"lots", kDefaultMemoryBound}, {"12x", kDefaultMemoryBound},
        {"-5", kDefaultMemoryBound},    {"1048577", kDefaultMemoryBound}, {"", kDefaultMemoryBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "not set");
        if (c.value) ::setenv(kMemoryBoundVariable, c.value, 1);
        else ::unsetenv(kMemoryBoundVariable);
        const auto bounds = cache_bounds_from_settings();
        EXPECT_EQ(bounds.decoded_file_bytes, c.bytes / 8);
        EXPECT_EQ(bounds.result_buffer_bytes, c.bytes / 8);
        EXPECT_EQ(bounds.decoded_file_bytes + bounds.result_buffer_bytes + bounds.kept_instance_bytes, c.bytes);
    }
    // 2 MiB: 1.5 MiB for the instances, too little for "column" over 20000
    // candles, whatever the setting says once the runtime is made.
    ::setenv(kMemoryBoundVariable, "2", 1);
    IndicatorRuntime runtime;
    ::setenv(kMemoryBoundVariable, "1024", 1);
    on_fresh_thread([&] {
        const std::vector<WasmParameter> which = {{"which", 0}};
        auto out = runtime.run_calculate(wasm_fixture("column"), ramp(20000), which, "SET", "M1", 0, "", single());
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(runtime.this_thread_engine_counts().kept_instances, 0u);
    });
    ::unsetenv(kMemoryBoundVariable);
}

// The module grows its memory above the host's blocks on every call, up to
// thirty pages: a longer series no longer fits in the kept memory, but does
// in a fresh one, which then serves the call.
TEST(KeptInstance, AFullKeptMemoryGivesWayToAFreshInstance) {
    IndicatorRuntime runtime;
    on_fresh_thread([&] {
        const auto module = wasm_fixture("grows_memory");
        auto first = runtime.run_calculate(module, ramp(16), {}, "FULL", "M1", 0, "", single());
        ASSERT_TRUE(first) << first.error();
        auto longer = runtime.run_calculate(module, ramp(9000), {}, "FULL", "M1", 0, "", single());
        ASSERT_TRUE(longer) << longer.error();
        EXPECT_EQ(longer->values.size(), 9000u);
        EXPECT_EQ(runtime.this_thread_engine_counts().created_instances, 2u);
        EXPECT_EQ(runtime.this_thread_engine_counts().kept_instances, 1u);
    });
}

// A module met again is known by its bytes: one of the same length that
// differs in a single byte is another module, with buffers of its own.
TEST(ModuleKey, SameLengthOtherBytesIsAnotherModule) {
    IndicatorRuntime runtime;
    const auto a = with_note("increment", 'a');
    const auto b = with_note("increment", 'b');
    ASSERT_EQ(a.size(), b.size());
    const std::vector<WasmParameter> period = {{"period", 7}};
    auto run = [&](const std::vector<std::uint8_t>& module, std::int32_t start) {
        auto out = runtime.run_calculate(module, ramp(2), period, "KEY", "M1", start, "key.tbc", single());
        EXPECT_TRUE(out) << out.error();
        return out ? out->values.front() : -1.0;
    };
    EXPECT_EQ(run(a, 0), 1);
    EXPECT_EQ(run(a, 5), 2) << "the same bytes find their buffer";
    EXPECT_EQ(run(b, 5), 1) << "other bytes of the same length do not";
    EXPECT_EQ(run(a, 5), 3);
}

}  // namespace
}  // namespace quintavo::runtime
