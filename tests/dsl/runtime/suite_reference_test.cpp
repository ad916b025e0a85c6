// The suite's indicators, built by the real toolchain and run from their
// compiled files over a fixture of candles, against the values of R's TTR
// package for the same candles (fixtures/write_reference_fixture.R).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "dsl/runtime/execution.h"
#include "dsl/runtime/indicator_runtime.h"
#include "runtime_support.h"
#include "suite_build.h"

namespace quintavo::runtime {
namespace {

// Row i of the file fills candles[i] and element i of each column, so indicator output can be
// compared by index.
struct Reference {
    std::vector<OHLCV> candles;
    std::map<std::string, std::vector<double>> columns;  // NaN where TTR has NA
};

// Parses the CSV once per process. The header gives the names; cell 0 is the timestamp, cells 1 to
// 5 are open, high, low, close and volume, and cells from 6 on go to the column named at the same
// header position.
const Reference& reference() {
    static const Reference ref = [] {
        Reference r;
        std::ifstream in(test::fixtures_dir() / "reference_candles.csv");
        std::string line;
        std::getline(in, line);
        std::vector<std::string> names;
        for (std::stringstream header(line); std::getline(header, line, ',');) names.push_back(line);
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            // The stream holds its own copy of the row, so line can be reused for the single
            // cells.
            for (std::stringstream row(line); std::getline(row, line, ',');) cells.push_back(line);
            auto num = [&](std::size_t i) { return cells[i] == "NA" ? std::nan("") : std::stod(cells[i]); };
            r.candles.push_back({std::stoull(cells[0]), num(1), num(2), num(3), num(4), num(5)});
            for (std::size_t i = 6; i < cells.size(); ++i) r.columns[names[i]].push_back(num(i));
        }
        return r;
    }();
    return ref;
}

// Equal to 1e-9 of the reference's magnitude (at least 1: the oscillators
// cross zero) wherever the reference has a value.
void expect_matches(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    // Equal lengths make the indexing below valid. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) continue;
        ++compared;
        // A reference of 4000 allows a difference of 4e-6, one of 0.002 allows 1e-9. A NaN in got
        // fails here, since no comparison with NaN holds.
        EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(std::abs(want[i]), 1.0)) << what << " at " << i;
    }
    // Keeps a column of mostly NaN from passing with little checked: of 400 rows at least 201 must
    // have been compared.
    EXPECT_GT(compared, want.size() / 2) << what;
}

class SuiteReferenceTest : public ::testing::Test {
protected:
    // Goes through a file on disk: write_tbc protects the module with test_keys by default, and
    // the load needs the same keys. The empty parameter set leaves the indicator's defaults in
    // force. After a failure the caller receives an empty result, which its own checks must cope
    // with.
    IndicatorExecutionResult run(const std::string& name) {
        const auto& built = test::suite_indicator(name);
        test::write_tbc(test::workspace(home), "indicators/" + name + ".tbc", built.module, built.metadata);
        auto r = runtime.load_and_execute_tbc(test::test_keys(), "indicators/" + name + ".tbc", {}, std::nullopt, "REF",
                                              "M1", reference().candles, std::nullopt);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : IndicatorExecutionResult{};
    }
    // at() throws for a column the CSV lacks instead of quietly adding an empty one.
    const std::vector<double>& ref(const std::string& column) { return reference().columns.at(column); }

    quintavo::testing::TempHome home;
    IndicatorRuntime runtime;
};

// The parameter test below indexes up to 399 and so relies on the 400 rows. The nine columns are
// three single series, three for MACD and three for Bollinger.
TEST_F(SuiteReferenceTest, FixtureHoldsTheSeries) {
    ASSERT_EQ(reference().candles.size(), 400u);
    EXPECT_EQ(reference().columns.size(), 9u);
}

TEST_F(SuiteReferenceTest, SingleSeriesIndicatorsMatchTtr) {
    for (const auto& [name, column] : std::vector<std::pair<std::string, std::string>>{
             {"SMA", "sma"}, {"EMA", "ema"}, {"RSI", "rsi"}}) {
        SCOPED_TRACE(name);
        const auto r = run(name);
        EXPECT_FALSE(r.is_multi_series);
        expect_matches(r.values, ref(column), name.c_str());
    }
}

TEST_F(SuiteReferenceTest, MacdMatchesTtrInThreeNamedSeries) {
    const auto r = run("MACD");
    ASSERT_TRUE(r.is_multi_series);
    // Stops the test before the optional series is dereferenced and indexed below.
    ASSERT_TRUE(r.series && r.series->size() == 3);
    EXPECT_EQ(*r.series_names, (std::vector<std::string>{"Middle", "Upper", "Lower"}));
    EXPECT_EQ(*r.series_colors, (std::vector<std::string>{"blue", "orange", "gray"}));
    // Series are matched by position: the one labelled Middle holds the MACD line, Upper the
    // signal and Lower the histogram.
    expect_matches((*r.series)[0], ref("macd"), "macd");
    expect_matches((*r.series)[1], ref("signal"), "signal");
    expect_matches((*r.series)[2], ref("histogram"), "histogram");
}

TEST_F(SuiteReferenceTest, BollingerBandsMatchTtr) {
    const auto r = run("Bollinger");
    ASSERT_TRUE(r.is_multi_series);
    ASSERT_TRUE(r.series && r.series->size() == 3);
    expect_matches((*r.series)[0], ref("bb_middle"), "middle");
    expect_matches((*r.series)[1], ref("bb_upper"), "upper");
    expect_matches((*r.series)[2], ref("bb_lower"), "lower");
    EXPECT_EQ(r.chart_config.display_type, "bands");
}

// Checks against a plain mean of closes, not the TTR column, because the period differs from the
// default. With period 3 the first full window ends at index 2 (closes 0 to 2) and the last at 399
// (closes 397 to 399).
TEST_F(SuiteReferenceTest, ParametersFromThePageReachTheModule) {
    const auto& built = test::suite_indicator("SMA");
    test::write_tbc(test::workspace(home), "sma.tbc", built.module, built.metadata);
    auto r = runtime.load_and_execute_tbc(test::test_keys(), "sma.tbc", {{"period", 3}}, std::nullopt, "REF", "M1",
                                  reference().candles, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    const auto& c = reference().candles;
    EXPECT_NEAR(r->values[2], (c[0].close + c[1].close + c[2].close) / 3, 1e-12);
    EXPECT_NEAR(r->values[399], (c[397].close + c[398].close + c[399].close) / 3, 1e-12);
}

}  // namespace
}  // namespace quintavo::runtime
