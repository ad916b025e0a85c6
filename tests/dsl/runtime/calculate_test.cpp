// run_calculate against hand-written modules: what the host places where,
// how the buffer is decoded, what each broken module answers, and the
// caches that outlive a call.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "dsl/runtime/calculate.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/runtime/wasm_module_shape.h"
#include "runtime_support.h"

namespace quintavo::runtime {
namespace {

using test::multi;
using test::ramp;
using test::single;
using test::wasm_fixture;

constexpr double kPage = 65536;

std::vector<WasmParameter> params(std::initializer_list<tbc::ParamValue> values) {
    std::vector<WasmParameter> out;
    int i = 0;
    for (const auto& v : values) out.push_back({"p" + std::to_string(i++), v});
    return out;
}

TEST(RunCalculate, FailuresOfBrokenModulesNameTheirStep) {
    IndicatorRuntime runtime;
    struct Case {
        const char* module;
        std::vector<WasmParameter> parameters;
        std::string prefix;  // the whole text when it has no engine message after it
        bool exact;
    };
    const std::vector<Case> cases = {
        {"no_memory", {}, "WASM module doesn't export memory", true},
        {"shared_memory", {}, "WASM module doesn't export memory", true},
        {"no_calculate", {}, "WASM module doesn't export calculate function", true},
        {"imports_function", {}, "Failed to instantiate WASM module: ", false},
        {"start_traps", {}, "Failed to instantiate WASM module: ", false},
        {"bounded_memory", {}, "Failed to grow WASM memory: ", false},
        {"one_parameter_short",
         {},
         "Failed to call WASM calculate function: signature mismatch: the module's calculate is (i32, i32, i32, i32, "
         "i32, i32, i32, i32) -> (), the call is (i32, i32, i32, i32, i32, i32, i32, i32, i32) -> ()",
         true},
        {"returns_i32", {}, "Failed to call WASM calculate function: signature mismatch: ", false},
        // The right count of the wrong types fails as well.
        {"column", params({tbc::ParamValue(std::in_place_index<1>, 1.0)}),
         "Failed to call WASM calculate function: signature mismatch: ", false},
        {"traps", {}, "Failed to call WASM calculate function: RuntimeError: ", false},
    };
    const auto candles = ramp(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        auto out = runtime.run_calculate(wasm_fixture(c.module), candles, c.parameters, "T", "M1", 0, "", single());
        ASSERT_FALSE(out);
        if (c.exact) {
            EXPECT_EQ(out.error(), c.prefix);
        } else {
            EXPECT_TRUE(out.error().starts_with(c.prefix)) << out.error();
            EXPECT_GT(out.error().size(), c.prefix.size()) << "the engine's message follows";
        }
    }
}

TEST(RunCalculate, BytesThatAreNoModuleFailToCompileEveryTime) {
    IndicatorRuntime runtime;
    const std::vector<std::uint8_t> junk = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFF};
    for (int i = 0; i < 2; ++i) {
        auto out = runtime.run_calculate(junk, ramp(2), {}, "T", "M1", 0, "", single());
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().starts_with("Failed to compile WASM module: ")) << out.error();
    }
    // A good module afterwards is unaffected.
    EXPECT_TRUE(runtime.run_calculate(wasm_fixture("increment"), ramp(2), params({0}), "T", "M1", 0, "", single()));
}

TEST(RunCalculate, EachColumnArrivesInItsOwnBlock) {
    IndicatorRuntime runtime;
    const auto candles = ramp(5);
    const double first[] = {4000, 2000, 3000, 1000, 5000};  // closes, highs, lows, opens, volumes
    for (int which = 0; which < 5; ++which) {
        SCOPED_TRACE(which);
        auto out = runtime.run_calculate(wasm_fixture("column"), candles, params({which}), "COL", "M1", 0, "", single());
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->values.size(), 5u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(out->values[i], first[which] + i);
        EXPECT_FALSE(out->is_multi_series);
        EXPECT_FALSE(out->series);
        EXPECT_EQ(out->timestamps->front(), candles.front().timestamp);
        EXPECT_EQ(out->timestamps->size(), 5u);
    }
}

TEST(RunCalculate, BlocksLieOnFreshPagesInPlacementOrderAndParametersFollow) {
    IndicatorRuntime runtime;
    const auto candles = ramp(16);
    std::vector<WasmParameter> parameters = {
        {"label", std::string("Zeta")}, {"x", tbc::ParamValue(std::in_place_index<1>, 2.5)}, {"on", true}};
    auto out = runtime.run_calculate(wasm_fixture("arguments"), candles, parameters, "ARG", "M1", -3, "", single());
    ASSERT_TRUE(out) << out.error();
    const auto& v = out->values;
    // One page of the module's own, then one page per block (each under 64 KiB).
    for (int block = 0; block < 5; ++block) EXPECT_EQ(v[block], kPage * (1 + block)) << block;
    EXPECT_EQ(v[5], 16);                // data length
    EXPECT_EQ(v[6], kPage * 6);         // output buffer after the columns
    EXPECT_EQ(v[7], 80);                // 5 x N slots
    EXPECT_EQ(v[8], -3);                // the start index, unchanged
    EXPECT_EQ(v[9], kPage * 7);         // the text after the buffer
    EXPECT_EQ(v[10], 4);
    EXPECT_EQ(v[11], 'Z');
    EXPECT_EQ(v[12], 2.5);
    EXPECT_EQ(v[13], 1);
}

TEST(RunCalculate, EmptyTextAndEmptySeriesPlaceNothing) {
    IndicatorRuntime runtime;
    std::vector<WasmParameter> parameters = {
        {"label", std::string()}, {"x", tbc::ParamValue(std::in_place_index<1>, 0.0)}, {"on", false}};
    // With N = 0 nothing comes back, but the call itself ran.
    auto none = runtime.run_calculate(wasm_fixture("arguments"), {}, parameters, "ARG", "M1", 0, "", single());
    ASSERT_FALSE(none) << "the module writes 14 slots into a buffer of none";
    EXPECT_TRUE(none.error().starts_with("Failed to call WASM calculate function: ")) << none.error();

    auto empty = runtime.run_calculate(wasm_fixture("increment"), {}, params({0}), "E", "M1", 0, "", single());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->values.empty());
    EXPECT_TRUE(empty->timestamps->empty());
    EXPECT_FALSE(empty->is_multi_series);

    auto text = runtime.run_calculate(wasm_fixture("arguments"), ramp(14), parameters, "ARG", "M1", 0, "", single());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->values[9], kPage * 7);  // the memory's size: nothing was placed
    EXPECT_EQ(text->values[10], 0);
    EXPECT_EQ(text->values[11], -1);
}

TEST(RunCalculate, TheFileDecidesBetweenOneSeriesAndSeveral) {
    IndicatorRuntime runtime;
    const auto candles = ramp(4);  // 20 slots; series s starts at slot 1 + 4s
    // A count as a file records it, without names.
    const auto claimed = [](std::uint64_t count) {
        OutputShape shape;
        shape.is_multi_return = true;
        shape.return_count = count;
        return shape;
    };
    struct Case {
        double slot0;
        OutputShape shape;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        // One series whose first value looks like a count stays one series.
        {2.0, single(), {}},
        {3.7, single(), {}},
        {2.0, multi(2), {"Middle", "Upper"}},
        {3.0, multi(3), {"Middle", "Upper", "Lower"}},
        // Only four series fit behind the count cell.
        {5.0, multi(5), {"Middle", "Upper", "Lower", "Signal"}},
        // A count no compiler writes (a damaged or forged file) ends at once.
        {5.0, claimed(std::uint64_t(1) << 63), {"Middle", "Upper", "Lower", "Signal"}},
        {5.0, claimed(std::numeric_limits<std::uint64_t>::max()), {"Middle", "Upper", "Lower", "Signal"}},
        // The count cell's value plays no part.
        {1000.5, multi(2), {"Middle", "Upper"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot0);
        auto out = runtime.run_calculate(wasm_fixture("series"), candles, {{"first", c.slot0}}, "S", "M1", 0, "", c.shape);
        ASSERT_TRUE(out) << out.error();
        if (c.names.empty()) {
            EXPECT_FALSE(out->is_multi_series);
            EXPECT_EQ(out->values, (std::vector<double>{c.slot0, 101, 102, 103}));
            EXPECT_FALSE(out->series_names);
            continue;
        }
        EXPECT_TRUE(out->is_multi_series);
        ASSERT_TRUE(out->series && out->series_names);
        EXPECT_EQ(*out->series_names, c.names);
        for (std::size_t s = 0; s < c.names.size(); ++s) {
            const double start = 101 + 4.0 * s;
            EXPECT_EQ((*out->series)[s], (std::vector<double>{start, start + 1, start + 2, start + 3})) << s;
        }
        EXPECT_EQ(out->values, out->series->front());
    }
}

TEST(RunCalculate, RecordedNamesNameTheSeries) {
    IndicatorRuntime runtime;
    OutputShape shape = multi(2);
    shape.return_names = std::vector<std::string>{"Fast"};
    auto out = runtime.run_calculate(wasm_fixture("series"), ramp(3), {{"first", 2.0}}, "S", "M1", 0, "", shape);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out->series_names, (std::vector<std::string>{"Fast", "Upper"}));
}

TEST(RunCalculate, NonFiniteValuesPassUnchanged) {
    IndicatorRuntime runtime;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto out = runtime.run_calculate(wasm_fixture("series"), ramp(2), {{"first", nan}}, "S", "M1", 0, "", single());
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(std::isnan(out->values[0]));
    EXPECT_EQ(out->values[1], 101);
}

TEST(RunCalculate, StoredBufferIsFoundOnlyByALaterIncrementalRunOfTheSameKey) {
    IndicatorRuntime runtime;
    const auto module = wasm_fixture("increment");
    const auto candles = ramp(2);  // 10 slots
    auto run = [&](std::int32_t start, const std::string& path, std::int32_t period, std::size_t n = 2) {
        auto out = runtime.run_calculate(module, ramp(n), params({period}), "INC", "M1", start, path, single());
        EXPECT_TRUE(out) << out.error();
        return out ? out->values.front() : -1.0;
    };
    EXPECT_EQ(run(0, "inc.tbc", 7), 1);  // stores
    EXPECT_EQ(run(5, "inc.tbc", 7), 2);  // finds the 1s
    EXPECT_EQ(run(5, "inc.tbc", 7), 3);
    EXPECT_EQ(run(0, "inc.tbc", 7), 1);  // start 0 never pre-loads, but stores
    EXPECT_EQ(run(-1, "inc.tbc", 7), 1);
    EXPECT_EQ(run(5, "inc.tbc", 8), 1);  // other parameter values
    EXPECT_EQ(run(5, "", 7), 1);         // no path: no key
    // A longer series finds the stored buffer truncated or zero-padded.
    EXPECT_EQ(run(3, "inc.tbc", 7, 5), 2);

    // The same path with different module bytes never finds the old buffer.
    auto other = wasm_fixture("increment");
    other.insert(other.end(), {0x00, 0x05, 0x04, 0x6E, 0x6F, 0x74, 0x65});  // a custom section "note"
    auto out = runtime.run_calculate(other, candles, params({7}), "INC", "M1", 5, "inc.tbc", single());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->values.front(), 1);
}

// One series over two candles stores two slots, 16 bytes: a bound below that
// keeps none, and each incremental run misses; at 16 the second run finds
// the first's.
TEST(RunCalculate, StoredBuffersAreKeptUpToTheRuntimesByteBound) {
    const auto module = wasm_fixture("increment");
    struct Case {
        std::size_t bound;
        double second;
        std::uint64_t hits, misses;
    };
    for (const auto& c : {Case{15, 1, 0, 2}, Case{16, 2, 2, 0}, Case{std::size_t(128) << 20, 2, 2, 0}}) {
        SCOPED_TRACE(c.bound);
        IndicatorRuntime runtime(kDefaultMaxTbcBytes, {.decoded_file_bytes = 0, .result_buffer_bytes = c.bound});
        auto run = [&](std::int32_t start) {
            auto out = runtime.run_calculate(module, ramp(2), params({7}), "W", "M1", start, "w.tbc", single());
            EXPECT_TRUE(out) << out.error();
            return out ? out->values.front() : -1.0;
        };
        EXPECT_EQ(run(0), 1);
        EXPECT_EQ(run(5), c.second);
        EXPECT_EQ(run(5), c.second + (c.second == 1 ? 0 : 1));
        EXPECT_EQ(runtime.cache_counts().result_buffers.hits, c.hits);
        EXPECT_EQ(runtime.cache_counts().result_buffers.misses, c.misses);
    }
}

TEST(RunCalculate, ParameterOrderKeysTheBufferApart) {
    const std::vector<WasmParameter> ab = {{"a", 1}, {"b", 2}};
    const std::vector<WasmParameter> ba = {{"b", 2}, {"a", 1}};
    EXPECT_NE(result_buffer_key("x.tbc", "S", "M1", "m", ab), result_buffer_key("x.tbc", "S", "M1", "m", ba));
    EXPECT_EQ(result_buffer_key("x.tbc", "S", "M1", "m", ab), result_buffer_key("x.tbc", "S", "M1", "m", ab));
    const std::vector<WasmParameter> as_double = {{"a", tbc::ParamValue(std::in_place_index<1>, 1.0)}, {"b", 2}};
    EXPECT_NE(result_buffer_key("x.tbc", "S", "M1", "m", ab), result_buffer_key("x.tbc", "S", "M1", "m", as_double));
}

TEST(ExtractionCache, KeyCoversTheWholeSeries) {
    IndicatorRuntime runtime;
    const auto base = ramp(3);
    EXPECT_EQ(extraction_key("EURUSD", "M1", {}), "EURUSD_M1_0");
    EXPECT_TRUE(extraction_key("EURUSD", "M1", base).starts_with("EURUSD_M1_3_1700000120000_4002_"));

    auto earlier_change = base;
    earlier_change[0].open += 1;  // same length, same last bar
    EXPECT_NE(extraction_key("EURUSD", "M1", base), extraction_key("EURUSD", "M1", earlier_change));
    auto live_update = base;
    live_update.back().close += 0.5;
    EXPECT_NE(extraction_key("EURUSD", "M1", base), extraction_key("EURUSD", "M1", live_update));

    // The slot serves the same series again and is replaced by another.
    const auto key = extraction_key("EURUSD", "M1", base);
    auto first = runtime.extract_columns(base, key);
    EXPECT_EQ(runtime.extract_columns(base, key), first);
    auto other = runtime.extract_columns(earlier_change, extraction_key("EURUSD", "M1", earlier_change));
    EXPECT_NE(other, first);
    EXPECT_EQ(other->opens[0], 1001);
    EXPECT_NE(runtime.extract_columns(base, key), first);
}

TEST(ExtractionCache, ChangedSeriesIsNeverServedStaleColumns) {
    IndicatorRuntime runtime;
    auto candles = ramp(4);
    auto before = runtime.run_calculate(wasm_fixture("column"), candles, params({3}), "LIVE", "M1", 0, "", single());
    candles[0].open = -7;  // a merged earlier bar
    auto after = runtime.run_calculate(wasm_fixture("column"), candles, params({3}), "LIVE", "M1", 0, "", single());
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->values[0], 1000);
    EXPECT_EQ(after->values[0], -7);
}

TEST(ModuleCache, OneCompilationPerContentPerThread) {
    // A fresh thread starts with an empty cache of its own.
    IndicatorRuntime runtime;
    std::thread([&] {
        const auto module = wasm_fixture("increment");
        ASSERT_EQ(runtime.this_thread_engine_counts().compiled_modules, 0u);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(runtime.run_calculate(module, ramp(2), params({1}), "MC", "M1", 0, "", single()));
        EXPECT_EQ(runtime.this_thread_engine_counts().compiled_modules, 1u);
        ASSERT_TRUE(runtime.run_calculate(wasm_fixture("column"), ramp(2), params({1}), "MC", "M1", 0, "", single()));
        EXPECT_EQ(runtime.this_thread_engine_counts().compiled_modules, 2u);
    }).join();
}

// Two runtimes share nothing, on one thread or several: neither sees the
// other's stored buffers or compiled modules, a thread's engine ends with
// the thread, and one runtime's engines end with it while their threads
// still run.
TEST(IndicatorRuntime, EachRuntimeOwnsItsCachesAndEngines) {
    const auto module = wasm_fixture("increment");
    auto run = [&](IndicatorRuntime& runtime, std::int32_t start) {
        auto out = runtime.run_calculate(module, ramp(2), params({7}), "OWN", "M1", start, "own.tbc", single());
        EXPECT_TRUE(out) << out.error();
        return out ? out->values.front() : -1.0;
    };
    IndicatorRuntime a;
    EXPECT_EQ(run(a, 0), 1);
    EXPECT_EQ(run(a, 5), 2);
    {
        IndicatorRuntime b;
        EXPECT_EQ(b.this_thread_engine_counts().compiled_modules, 0u);
        EXPECT_EQ(run(b, 5), 1) << "another runtime's stored buffer";
        EXPECT_EQ(b.this_thread_engine_counts().compiled_modules, 1u);
    }
    EXPECT_EQ(run(a, 5), 3);
    EXPECT_EQ(a.this_thread_engine_counts().compiled_modules, 1u);
    std::thread([&] {
        EXPECT_EQ(run(a, 5), 4) << "the buffers are the runtime's, not the thread's";
        EXPECT_EQ(a.this_thread_engine_counts().created_instances, 1u);
    }).join();

    auto c = std::make_unique<IndicatorRuntime>();
    std::promise<void> ran, ended;
    std::thread held([&] {
        EXPECT_EQ(run(*c, 0), 1);
        ran.set_value();
        ended.get_future().wait();
    });
    ran.get_future().wait();
    c.reset();  // with the engine of a thread that still runs
    ended.set_value();
    held.join();
    EXPECT_EQ(run(a, 5), 5);
}

TEST(ModuleShape, ReadsExportsImportsAndTheCalculateSignature) {
    auto shape = inspect_wasm_module(wasm_fixture("arguments"));
    ASSERT_TRUE(shape) << shape.error();
    EXPECT_TRUE(shape->exports_plain_memory);
    EXPECT_EQ(shape->import_count, 0u);
    ASSERT_TRUE(shape->calculate);
    EXPECT_EQ(to_string(*shape->calculate),
              "(i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, i32, f64, i32) -> ()");

    auto imports = inspect_wasm_module(wasm_fixture("imports_function"));
    ASSERT_TRUE(imports);
    EXPECT_EQ(imports->import_count, 1u);
    // The imported function counts first in the index space.
    EXPECT_EQ(imports->calculate->params.size(), 9u);

    EXPECT_FALSE(inspect_wasm_module(wasm_fixture("shared_memory"))->exports_plain_memory);
    EXPECT_FALSE(inspect_wasm_module(wasm_fixture("no_calculate"))->calculate);

    auto cut = wasm_fixture("arguments");
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(inspect_wasm_module(cut));
    EXPECT_FALSE(inspect_wasm_module(std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace quintavo::runtime
