// Batches: outcomes in request order whatever fails, the forming candle of
// the first request, and many requests over many modules on a small pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>

#include "dsl/runtime/batch.h"
#include "dsl/runtime/indicator_runtime.h"
#include "runtime_support.h"

namespace quintavo::runtime {
namespace {

using quintavo::testing::TempHome;

// The one parameter, "which", selects the column that the module copies to its output.
// in_place_index<0> picks the integer alternative of ParamValue, to go with ParameterType::Int.
tbc::IndicatorMetadata column_metadata() {
    tbc::IndicatorMetadata m;
    m.name = "Column";
    m.parameters = {test::parameter("which", tbc::ParameterType::Int, tbc::ParamValue(std::in_place_index<0>, 0))};
    return m;
}

// The values of "which" from 0 to 4 stand for closes, highs, lows, opens and volumes. In a ramp
// these start at 4000, 2000, 3000, 1000 and 5000 and rise by 1 with each candle, so a result tells
// which request produced it.
BatchIndicatorRequest request(std::string path, int which) {
    BatchIndicatorRequest r;
    r.tbc_path = std::move(path);
    r.parameters = {{"which", which}};
    return r;
}

// The column module with a custom section named after `variant`: other bytes, the same code.
std::vector<std::uint8_t> column_variant(int variant) {
    // A custom section is the id 0, the section's size, the name's length and the name. "variant3"
    // has 8 characters, so 00 09 08 precedes it. Both sizes are LEB128 numbers written as one
    // byte, which works up to 127, so the name must not exceed 126 characters. Modules are
    // compiled once per content, so each variant costs a compilation of its own.
    auto bytes = test::wasm_fixture("column");
    const std::string name = "variant" + std::to_string(variant);
    bytes.push_back(0x00);
    bytes.push_back(static_cast<std::uint8_t>(name.size() + 1));
    bytes.push_back(static_cast<std::uint8_t>(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
    return bytes;
}

TEST(Batch, OutcomesKeepRequestOrderWithFailuresAmongThem) {
    TempHome home;
    test::write_tbc(test::workspace(home), "col.tbc", test::wasm_fixture("column"), column_metadata());
    const auto candles = test::ramp(3);
    // The missing file stands between two good requests, so an outcome that was dropped or moved
    // would show in the slot after it.
    std::vector<BatchIndicatorRequest> requests = {request("col.tbc", 0), request("missing.tbc", 0),
                                                   request("col.tbc", 4)};
    IndicatorRuntime runtime;
    const auto outcomes = runtime.run_batch(test::test_keys(), requests, "B", "M1", candles, 2);
    ASSERT_EQ(outcomes.size(), 3u);
    ASSERT_TRUE(outcomes[0]);
    EXPECT_EQ(outcomes[0]->values.front(), 4000);
    ASSERT_FALSE(outcomes[1]);
    EXPECT_EQ(outcomes[1].error(), "TBC file not found: " + (test::workspace(home) / "missing.tbc").string());
    ASSERT_TRUE(outcomes[2]);
    EXPECT_EQ(outcomes[2]->values.front(), 5000);

    // Each outcome becomes an object with a single key, Ok or Err.
    const auto answer = batch_to_json(outcomes);
    EXPECT_EQ(answer[0].begin().key(), "Ok");
    // The expected message goes through Json as well, so that quotes or backslashes in the path
    // are escaped the same way on both sides.
    EXPECT_EQ(answer[1].dump(), "{\"Err\":" + Json(outcomes[1].error()).dump() + "}");
    EXPECT_EQ(answer[2]["Ok"]["values"][0], 5000.0);
    // An empty batch is an empty array, not null.
    EXPECT_EQ(batch_to_json({}).dump(), "[]");
}

// A request whose run throws (out of memory, say) fails alone.
TEST(Batch, AnExceptionOfOneRequestBecomesItsError) {
    TempHome home;
    test::write_tbc(test::workspace(home), "col.tbc", test::wasm_fixture("column"), column_metadata());
    const auto keys = test::test_keys();
    const auto candles = test::ramp(3);
    std::vector<BatchIndicatorRequest> requests = {request("col.tbc", 0), request("col.tbc", 1),
                                                   request("col.tbc", 2), request("col.tbc", 4)};
    IndicatorRuntime runtime;
    std::vector<BatchOutcome> outcomes;
    // run_each is called directly so that the callable can throw on chosen requests; run_batch
    // offers no such hook. Nothing may escape to the caller, and the requests before and after the
    // throwing ones must still give their values.
    ASSERT_NO_THROW(outcomes = run_each(
                        requests,
                        [&](BatchIndicatorRequest& r) -> BatchOutcome {
                            if (r.parameters.at("which") == 1) throw std::bad_alloc();
                            // An int does not derive from std::exception, so it has no message to
                            // pass on and ends as "unknown error".
                            if (r.parameters.at("which") == 2) throw 42;
                            return runtime.load_and_execute_tbc(keys, r.tbc_path, r.parameters, r.display_settings,
                                                                "THROW", "M1", candles, r.start_index);
                        },
                        2));
    ASSERT_EQ(outcomes.size(), 4u);
    ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
    EXPECT_EQ(outcomes[0]->values.front(), 4000);
    ASSERT_FALSE(outcomes[1]);
    // The part after the colon is what() of the exception, whose wording is up to the standard
    // library.
    EXPECT_EQ(outcomes[1].error(), "Execution failed: std::bad_alloc");
    ASSERT_FALSE(outcomes[2]);
    EXPECT_EQ(outcomes[2].error(), "Execution failed: unknown error");
    ASSERT_TRUE(outcomes[3]) << outcomes[3].error();
    EXPECT_EQ(outcomes[3]->values.front(), 5000);
}

// Files not yet seen first, then the slower; equal ones in request order.
TEST(Batch, RequestsAreTakenUpLongestFirst) {
    const auto named = [](std::vector<std::string> paths) {
        std::vector<BatchIndicatorRequest> requests;
        for (auto& p : paths) requests.push_back(request(std::move(p), 0));
        return requests;
    };
    BatchCosts costs;
    // With no cost recorded every file counts as unseen, so the request order stands.
    EXPECT_EQ(costs.longest_first(named({"a", "b", "c"})), (std::vector<std::size_t>{0, 1, 2}));
    costs.record("a", 1);
    costs.record("b", 9);
    costs.record("c", 3);
    costs.record("c", 5);  // the latest stands
    // "new" (3) has no cost and goes first, then both "b" at 9 (1, 4), "c" at 5 (2) and both "a"
    // at 1 (0, 5).
    EXPECT_EQ(costs.longest_first(named({"a", "b", "c", "new", "b", "a"})),
              (std::vector<std::size_t>{3, 1, 4, 2, 0, 5}));
    EXPECT_TRUE(costs.longest_first({}).empty());
}

// Each request runs once whatever order it is taken up in, and its outcome
// lands in its own slot.
TEST(Batch, OutcomesKeepRequestOrderWhenTakenUpInAnother) {
    std::vector<BatchIndicatorRequest> requests;
    for (int i = 0; i < 9; ++i) requests.push_back(request("r" + std::to_string(i), i));
    // A permutation of 0 to 8: each index has to occur exactly once, since this list alone says
    // which requests are run.
    const std::vector<std::size_t> order = {8, 0, 7, 1, 6, 2, 5, 3, 4};
    // Atomic because the callable runs on several threads. The vector gets its full size here, as
    // atomics can be neither copied nor moved and it could not grow later.
    std::vector<std::atomic<int>> runs(requests.size());
    const auto outcomes = run_each(
        requests,
        [&](BatchIndicatorRequest& r) -> BatchOutcome {
            const int which = r.parameters.at("which").get<int>();
            ++runs[static_cast<std::size_t>(which)];
            // Requests 0, 3 and 6 fail, so errors and results both have to find their slots. Each
            // carries its own path, which gives a misplaced one away.
            if (which % 3 == 0) return tl::make_unexpected("failed " + r.tbc_path);
            IndicatorExecutionResult result;
            result.name = r.tbc_path;
            return result;
        },
        3, order);
    ASSERT_EQ(outcomes.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(runs[i], 1) << i;
        const auto path = "r" + std::to_string(i);
        if (i % 3 == 0) EXPECT_EQ(outcomes[i].error(), "failed " + path);
        else EXPECT_EQ(outcomes[i]->name, path);
    }
}

TEST(Batch, SixtyFourRequestsOverEightModulesOnTwoThreadsFinish) {
    TempHome home;
    for (int m = 0; m < 8; ++m)
        test::write_tbc(test::workspace(home), "m" + std::to_string(m) + ".tbc", column_variant(m), column_metadata());
    std::vector<BatchIndicatorRequest> requests;
    // Each file is asked for eight times, with changing columns, so the two threads keep meeting
    // on the same modules.
    for (int i = 0; i < 64; ++i) requests.push_back(request("m" + std::to_string(i % 8) + ".tbc", i % 5));
    const auto candles = test::ramp(2000);
    IndicatorRuntime runtime;
    // The batch runs on a thread of its own so that this one can watch the clock.
    auto running = std::async(std::launch::async, [&] {
        return runtime.run_batch(test::test_keys(), requests, "DEADLOCK", "M1", candles, 2);
    });
    if (running.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the batch did not finish";
        // Leaving the test normally would destroy the future, and the destructor of a future from
        // std::async waits for its task. _Exit runs no destructors, so the process ends with
        // status 1 instead of hanging.
        std::_Exit(1);  // a stuck pool cannot be joined
    }
    const auto outcomes = running.get();
    ASSERT_EQ(outcomes.size(), 64u);
    // The first value of each column, indexed by "which". The last of 2000 candles adds 1999:
    // request 7 reads column 2 and must end at 3000 + 1999 = 4999.
    const double first[] = {4000, 2000, 3000, 1000, 5000};
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(outcomes[i]) << i << ": " << outcomes[i].error();
        EXPECT_EQ(outcomes[i]->values[1999], first[i % 5] + 1999) << i;
    }
}

TEST(Batch, FirstRequestsFormingCandleJoinsTheSeries) {
    auto with = [](std::optional<OHLCV> first, std::optional<OHLCV> second = std::nullopt) {
        std::vector<BatchIndicatorRequest> requests(2);
        requests[0].current_candle = first;
        requests[1].current_candle = second;
        return requests;
    };
    // The first field is the time. The others repeat one number per candle, so the expected list
    // shows which candle was kept.
    const OHLCV last{120, 1, 1, 1, 1, 1};
    struct Case {
        const char* what;
        std::vector<OHLCV> candles;
        std::vector<BatchIndicatorRequest> requests;
        std::vector<OHLCV> expected;
    };
    const OHLCV same{120, 2, 2, 2, 2, 2}, newer{180, 3, 3, 3, 3, 3}, older{60, 4, 4, 4, 4, 4};
    const std::vector<Case> cases = {
        {"same time replaces", {last}, with(same), {same}},
        {"newer appends", {last}, with(newer), {last, newer}},
        {"older is ignored", {last}, with(older), {last}},
        {"empty list takes it", {}, with(older), {older}},
        {"only the first request counts", {last}, with(std::nullopt, newer), {last}},
        {"no requests", {last}, {}, {last}},
    };
    // Each case is copied because merge_current_candle changes the candle list in place and the
    // table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        merge_current_candle(c.candles, c.requests);
        EXPECT_EQ(c.candles, c.expected);
    }
}

TEST(Batch, RequestsDecodeAsObjectsOrRowsOfFive) {
    // In a row the position decides the field: start_index is the fourth. All five elements must
    // be there, with null for an optional one that is not set.
    auto row = json::read<BatchIndicatorRequest>(*parse_json(R"(["a.tbc", {"p": 1}, null, 3, null])"));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->start_index, 3);
    struct Case {
        const char* text;
        std::string error;
    };
    // A fraction is the wrong type for start_index, while 3000000000 is an integer beyond the i32
    // maximum of 2147483647 and so has the wrong value. The two get different messages, and
    // neither is rounded or wrapped.
    const std::vector<Case> cases = {
        {R"(["a.tbc", {}, null, 3])", "invalid length 4, expected struct BatchIndicatorRequest with 5 elements"},
        {R"({"tbc_path": "a.tbc"})", "missing field `parameters`"},
        {R"({"tbc_path": "a.tbc", "parameters": {}, "start_index": 2.5})",
         "invalid type: floating point `2.5`, expected i32"},
        {R"({"tbc_path": "a.tbc", "parameters": {}, "start_index": 3000000000})",
         "invalid value: integer `3000000000`, expected i32"},
    };
    for (const auto& c : cases) {
        auto r = json::read<BatchIndicatorRequest>(*parse_json(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace quintavo::runtime
