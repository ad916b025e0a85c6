// dsl_compile_and_save_rust_code as the page calls it: through the dispatcher
// on the headless backend, with Debian's rustc doing the build.

#include <algorithm>
#include <array>
#include <future>
#include <limits>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command/state.h"
#include "dsl/indicator_sources.h"
#include "dsl/runtime/candles.h"
#include "dsl/runtime/commands.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/rustengine/commands.h"
#include "dsl/rustengine/compile_pipeline.h"
#include "dsl/semantic/type_checker.h"
#include "dsl/tbc/tbc_file.h"
#include "support/command_app.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "compile_commands.h"
#include "toolchain_support.h"

namespace quintavo::rustengine {
namespace {
namespace fs = std::filesystem;
using Outcome = quintavo::testing::CommandApp::Outcome;
using quintavo::testing::read_file;
using test::LogCapture;

using test::kCommand;

class CompileCommandTest : public test::CompileCommands {};

bool logged(const LogCapture& log, std::string_view start) {
    for (const auto& line : log.lines())
        if (line.starts_with(start)) return true;
    return false;
}

// The report with its one measured time taken out.
Json without_time(Json report) {
    EXPECT_TRUE(report["stats"]["compilation_time_ms"].is_number_unsigned()) << report;
    report["stats"]["compilation_time_ms"] = 0;
    return report;
}

Json failure(std::string message, std::string code, std::array<int, 4> at, std::vector<std::string> fixes,
             int lines) {
    return Json{{"success", false},
                {"errors",
                 Json::array({Json{{"message", std::move(message)},
                                   {"severity", "Error"},
                                   {"location", {{"line", at[0]}, {"column", at[1]}, {"offset", at[2]}, {"length", at[3]}}},
                                   {"error_code", std::move(code)},
                                   {"fixes", std::move(fixes)}}})},
                {"warnings", Json::array()},
                {"stats",
                 {{"compilation_time_ms", 0},
                  {"lexing_time_ms", 0},
                  {"parsing_time_ms", 0},
                  {"semantic_time_ms", 0},
                  {"codegen_time_ms", 0},
                  {"source_lines", lines},
                  {"instruction_count", 0}}},
                {"output_file", nullptr},
                {"output_size", nullptr}};
}

TEST_F(CompileCommandTest, CompilesIntoATbcFileBesideTheSource) {
    start(real_compiler());
    fs::create_directories(workspace() / "indicators");
    LogCapture log;
    const Json report = compile(dsl::testing::kSmaSource, "indicators\\sma.tdsl");

    ASSERT_EQ(report["success"], true) << report.dump(2);
    const fs::path tbc = workspace() / "indicators" / "sma.tbc";
    EXPECT_EQ(report["output_file"], tbc.string());
    EXPECT_EQ(report["output_size"], fs::file_size(tbc));
    EXPECT_EQ(report["errors"], Json::array());
    EXPECT_EQ(report["warnings"], Json::array());
    const Json& stats = report["stats"];
    EXPECT_EQ(stats["source_lines"], count_source_lines(dsl::testing::kSmaSource));
    for (const char* zero : {"lexing_time_ms", "parsing_time_ms", "semantic_time_ms", "codegen_time_ms",
                             "instruction_count"})
        EXPECT_EQ(stats[zero], 0) << zero;
    std::vector<std::string> keys;
    for (const auto& [key, _] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "errors", "warnings", "stats", "output_file", "output_size"}));

    // The file reads back through the executor's keys to the module and metadata.
    const std::string bytes = read_file(tbc);
    auto container =
        tbc::decode_secure_tbc_file(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(container) << container.error();
    auto payload = tbc::unprotect_native_module(tbc::tbc_keys_from_settings(), *container);
    ASSERT_TRUE(payload) << payload.error().to_string();
    auto bytecode = tbc::decode_indicator_bytecode(*payload);
    ASSERT_TRUE(bytecode) << bytecode.error();
    EXPECT_EQ(bytecode->metadata.name, "SMA");
    ASSERT_GE(bytecode->module_bytes.size(), 4u);
    EXPECT_EQ(std::string(bytecode->module_bytes.begin(), bytecode->module_bytes.begin() + 4), std::string("\0asm", 4));

    // The generated code stays for the user to read, for the user alone.
    const fs::path copy = home.tmp() / "generated_tdsl_code.rs";
    EXPECT_NE(read_file(copy).find("pub extern \"C\" fn calculate("), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<std::string> expected_lines = {
        "🔍 RustCompiler: Successfully analyzed TDSL, found 1 items",
        "✅ RustCompiler: Successfully extracted metadata for indicator 'SMA'",
        "🔧 RustCompiler: Found 1 parameters",
        "   - period: Int = Int(14)",
        "✅ WASM Compiler: Saved generated Rust code to: " + copy.string(),
        "🔧 WASM Compiler: Compiling Rust code to WebAssembly",
        "✅ WASM Compiler: Compilation successful",
        "✅ Native Compiler: Successfully saved secure encrypted TBC file: " + tbc.string(),
    };
    const auto lines = log.lines();
    auto at = lines.begin();
    for (const auto& line : expected_lines) {
        at = std::find(at, lines.end(), line);
        EXPECT_NE(at, lines.end()) << "missing or out of order: " << line;
    }

    // Compiling again replaces the file; an absolute path inside the workspace is taken as it is.
    const Json again = compile(dsl::testing::kEmaSource, (workspace() / "indicators" / "sma.tdsl").string());
    ASSERT_EQ(again["success"], true) << again.dump(2);
    EXPECT_EQ(again["output_file"], tbc.string());
    EXPECT_EQ(again["output_size"], fs::file_size(tbc));
    EXPECT_NE(read_file(tbc), bytes);
    EXPECT_EQ(tbc_files(), std::vector<std::string>{tbc.string()});
}

// Failures before the build answer at once, each with its step's code,
// location and advice, and write nothing.
TEST_F(CompileCommandTest, EarlyFailuresAnswerTheirStepsReport) {
    const fs::path toolchains = home.local_data() / "Programs" / "Halvoryn" / "app" / "toolchains";
    start(RustCompiler{EmbeddedToolchain{toolchains}, dsl::build_keyword_table(), tbc::tbc_keys_from_settings()});
    {
        LogCapture log;
        const Json bad = without_time(compile("indicator \"Broken\" {\n  calculate() { return ; \n", "broken.tdsl"));
        ASSERT_EQ(bad["errors"].size(), 1u) << bad;
        const std::string message = bad["errors"][0]["message"];
        EXPECT_TRUE(message.starts_with("TDSL analysis failed: ParserError(\"")) << message;
        EXPECT_EQ(bad, failure(message, "ANALYSIS_FAILED", {1, 1, 0, 1}, {"Check TDSL syntax and semantics"}, 2));
        // The pipeline prints nothing of its own for a source the front end rejects.
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("Compiler: "), std::string::npos) << line;
    }

    LogCapture log;
    EXPECT_EQ(without_time(compile("int x = 1;\nx = x + 1;\n", "plain.tdsl")),
              failure("Metadata extraction failed: No indicator found in typed program", "METADATA_EXTRACTION_FAILED",
                      {0, 0, 0, 0}, {"Check indicator structure and parameters"}, 2));

    // Under the program's own toolchain folder the report names the folder,
    // and the build's own text is only in the log.
    EXPECT_EQ(without_time(compile(dsl::testing::kSmaSource, "sma.tdsl")),
              failure("Native compilation failed: WASM compilation failed. Using embedded toolchain at " +
                          toolchains.string() + ". Please verify the embedded toolchain is properly installed.",
                      "NATIVE_COMPILATION_FAILED", {1, 1, 0, 1}, {"Check generated Rust code", "Ensure rustc is available"},
                      static_cast<int>(count_source_lines(dsl::testing::kSmaSource))));
    EXPECT_TRUE(logged(log, "❌ WASM Compiler: Compilation failed: WASM support is not available with the current "
                            "toolchain configuration."));
    EXPECT_TRUE(tbc_files().empty());
}

// Long flat chains are no nesting: a ladder of else-if steps ending in a
// long sum goes through every stage and the build.
TEST_F(CompileCommandTest, LongChainsCompile) {
    start(real_compiler());
    fs::create_directories(workspace());
    std::string source = "indicator \"Ladder\" {\n    calculate() {\n        double prices[] = close();\n"
                         "        double n = length(prices);\n        double result[] = create_array(n);\n"
                         "        for (int i = 0; i < n; i += 1) {\n            if (i == 0) { result[i] = 0; }";
    // One line: an if statement ends at its line break.
    for (int step = 1; step < 300; ++step)
        source += " else if (i == " + std::to_string(step) + ") { result[i] = " + std::to_string(step) + "; }";
    source += " else { result[i] = prices[i] + 0 * (1";
    for (int term = 0; term < 600; ++term) source += " + 1";
    source += "); }\n        }\n        return result;\n    }\n}\n";
    const Json report = compile(source, "ladder.tdsl");
    EXPECT_EQ(report["success"], true) << report.dump(2);
}

// A chain of assignments is flat too: 300 targets in one expression build,
// and the module hands the value down the whole chain.
TEST_F(CompileCommandTest, ChainedAssignmentsCompile) {
    start(real_compiler());
    fs::create_directories(workspace());
    std::string source = "indicator \"Chain\" {\n    calculate() {\n        double prices[] = close();\n";
    for (int k = 0; k < 300; ++k) source += "        double v" + std::to_string(k) + " = 0;\n";
    source += "        ";
    for (int k = 0; k < 300; ++k) source += "v" + std::to_string(k) + " = ";
    source += "prices[0] + 1;\n        return v0 + v299;\n    }\n}\n";
    const Json report = compile(source, "chain.tdsl");
    ASSERT_EQ(report["success"], true) << report.dump(2);

    const std::string candles = runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}, {2, 20, 21, 19, 20.5, 200}});
    const Outcome run = commands_.call("execute_indicator_with_params", {{"tbcPath", "chain.tbc"},
                                                                        {"userParameters", Json::object()},
                                                                        {"symbol", "CHAIN"},
                                                                        {"timeframe", "M1"},
                                                                        {"ohlcvData", candles}});
    ASSERT_TRUE(run.ok && run.value.is_string()) << run.value;
    const Json record = Json::parse(run.value.get<std::string>());
    EXPECT_EQ(record["values"].dump(), "[23.0,23.0]") << record.dump(2);  // the first close plus one, twice
}

// Values the module is never given (it has the five candle columns and the
// parameters only) are refused at analysis, naming what is missing, instead
// of compiling to zeros; so are a member of a value without members and an
// element written to a name no variable holds. Nothing is written.
TEST_F(CompileCommandTest, ValuesTheModuleIsNotGivenAreAnalysisFailures) {
    start(real_compiler());
    fs::create_directories(workspace());
    struct Case {
        std::string body;
        std::string message;  // a part of the analysis failure's text
    };
    const auto builtin = [](std::string_view name) {
        return fmt::format("InvalidOperation {{ operation: \\\"{0}\\\", reason: \\\"Built-in '{0}' is not available "
                           "in an indicator\\\"",
                           name);
    };
    const std::vector<Case> cases = {
        {"return position_size;", builtin("position_size")},
        {"return position_profit;", builtin("position_profit")},
        {"return account_balance;", builtin("account_balance")},
        {"return account_equity;", builtin("account_equity")},
        {"return current_time;", builtin("current_time")},
        {"double t = bar_time;\n        return t;", builtin("bar_time")},
        {"double d = 1;\n        return d.b;", "Member 'b' of 'd', which is not a struct"},
        {"double d = 1;\n        d.b = 2;\n        return d;", "Member 'b' of 'd', which is not a struct"},
        {"x[0] = 1;\n        return 1;", "UndefinedSymbol { name: \\\"x\\\""},
        // A plain write to a name no variable holds would be lost too (a typo).
        {"x = 5;\n        return 1;", "UndefinedSymbol { name: \\\"x\\\""},
        {"double total = 0;\n        for (int i = 0; i < 2; i += 1) { totl = total + close(i); }\n        return total;",
         "UndefinedSymbol { name: \\\"totl\\\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string source = "indicator \"Refused\" {\n    calculate() {\n        " + c.body + "\n    }\n}\n";
        const Json report = compile(source, "refused.tdsl");
        ASSERT_EQ(report["success"], false) << report.dump(2);
        ASSERT_EQ(report["errors"].size(), 1u) << report.dump(2);
        EXPECT_EQ(report["errors"][0]["error_code"], "ANALYSIS_FAILED") << report.dump(2);
        const std::string message = report["errors"][0]["message"];
        EXPECT_TRUE(message.starts_with("TDSL analysis failed: SemanticError(")) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_TRUE(tbc_files().empty());
}

// What a value is when there is none: an int remainder by zero and an index
// that is NaN give NaN, as a price the candles do not have (null, which is
// how a NaN price is written, or a text) does. A return of six series
// compiles with a warning naming the two a result has no room for.
TEST_F(CompileCommandTest, MissingValuesAreNaNAndDroppedSeriesAreNamed) {
    start(real_compiler());
    fs::create_directories(workspace());
    const std::string gaps = R"(indicator "Gaps" {
    calculate() {
        double p[] = close();
        int zero = 0;
        double nan = zero / zero;
        double sig[] = p;
        double hist[] = p;
        return [7 % nan, p[nan], p, 1 + 6 % nan, sig, hist];
    }
}
)";
    // The warning points at the return that drops the series.
    const auto return_at = gaps.find("return [");
    const Json report = compile(gaps, "gaps.tdsl");
    ASSERT_EQ(report["success"], true) << report.dump(2);
    ASSERT_EQ(report["warnings"].size(), 1u) << report.dump(2);
    EXPECT_EQ(report["warnings"][0],
              (Json{{"message",
                     "Indicator 'Gaps' returns 6 series; a result holds 4, so series 5 'sig' and series 6 'hist' are "
                     "dropped"},
                    {"location", {{"line", 8}, {"column", 9}, {"offset", return_at}, {"length", 1}}},
                    {"warning_code", "SERIES_DROPPED"}}));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::string candles;
        std::string closes;  // the third series
    };
    const std::vector<Case> cases = {
        {"a NaN price as the program writes it",
         runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}, {2, 20, 21, 19, nan, 200}}), "[10.5,null]"},
        {"a null price", R"([{"timestamp":1,"close":null},{"timestamp":2,"close":3}])", "[null,3.0]"},
        {"a price as text", R"([{"timestamp":1,"close":"10.5"},{"timestamp":2,"close":false}])", "[null,null]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json record = record_of(execute("gaps.tbc", Json::object(), c.candles, c.name));
        EXPECT_EQ(record["series_names"].dump(), R"(["Middle","Upper","Lower","Signal"])") << record.dump(2);
        EXPECT_EQ(record["series"].dump(), "[[null,null],[null,null]," + c.closes + ",[null,null]]") << record.dump(2);
    }
}

// An int result outside the int's range fails the call, naming the
// operation, as the loop budget's end does with its own message: never a
// wrapped value. One module, the case chosen by its parameter.
TEST_F(CompileCommandTest, IntOverflowAndTheStepBudgetFailTheCallWithTheirReason) {
    start(real_compiler());
    fs::create_directories(workspace());
    const Json report = compile(R"(indicator "Stops" {
    parameters { int which = 0; }
    calculate() {
        int top = 2147483647;
        int bottom = -2147483647 - 1;
        int n = 0;
        if (which == 0) { n = top + 1; }
        if (which == 1) { n = bottom - 1; }
        if (which == 2) { n = 65536 * 65536; }
        if (which == 3) { n = top; n += 1; }
        if (which == 4) { n = -bottom; }
        if (which == 5) { n = bottom; n -= 1; }
        if (which == 6) { double s = 0; for (int i = 0; i < 2000000000.0; i += 1) { s += 1; } }
        if (which == 7) { n = top - 1 + 1; }
        double p[] = close();
        double s = 0;
        if (which == 8) { for (int i = 0; i < 2; i += 1) { s += p[i + top]; } }
        if (which == 9) { for (int i = 0; i < 2; i += 1) { s += p[bottom - i]; } }
        if (which == 10) { for (int i = 0; i < 2; i += 1) { for (int j = 0; j < 2; j += 1) { s += p[j - bottom]; } } }
        return n;
    }
}
)",
                                "stops.tdsl");
    ASSERT_EQ(report["success"], true) << report.dump(2);
    const std::string candles = runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}, {2, 20, 21, 19, 20.5, 200}});
    const std::string failed = "Execution failed: Failed to call WASM calculate function: ";
    const std::string range = " left the range -2147483648 to 2147483647";
    const std::string budget = "Step budget exhausted: the indicator's loops ran more than 1000000000 steps";
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Integer overflow: an int addition" + range},       {1, "Integer overflow: an int subtraction" + range},
        {2, "Integer overflow: an int multiplication" + range}, {3, "Integer overflow: an int addition" + range},
        {4, "Integer overflow: an int negation" + range},       {5, "Integer overflow: an int subtraction" + range},
        {6, budget},
        // In a counted loop whose indices the entry checks once: an index
        // past the int's range leaves the array, so the checked copy runs.
        {8, "Integer overflow: an int addition" + range},       {9, "Integer overflow: an int subtraction" + range},
        {10, "Integer overflow: an int subtraction" + range},
    };
    for (const auto& [which, reason] : cases) {
        SCOPED_TRACE(which);
        const Outcome run = execute("stops.tbc", {{"which", which}}, candles);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.value, failed + reason);
    }
    // At the edge of the range nothing stops.
    EXPECT_EQ(record_of(execute("stops.tbc", {{"which", 7}}, candles))["values"].dump(), "[2147483647.0,2147483647.0]");
}

// What is stored into an int is an int or the call stops with its reason,
// as an overflow does: never a clamped, truncated-to-zero or made-up value.
// An int remainder of ints stays an int, and by zero has none. One module,
// the case chosen by its parameter.
TEST_F(CompileCommandTest, ValuesStoredIntoIntsAreIntsOrStopTheCall) {
    start(real_compiler());
    fs::create_directories(workspace());
    const Json report = compile(R"(indicator "Ints" {
    parameters { int which = 0; int m = 0; }
    calculate() {
        double p[] = close();
        double n = length(p);
        double out[] = create_array(n);
        for (int i = 0; i < n; i += 1) {
            int v = 0;
            if (which == 0) { int r = (i % 7 + 1) * 1000000000; v = r; }
            if (which == 1) { v = close(i) * 1000000000000.0; }
            if (which == 2) { v = 0 / 0; }
            if (which == 3) { int phase = i % m; v = phase; }
            if (which == 4) { v = -1 / 0; }
            if (which == 5) { v = 2147483647.9; }
            if (which == 6) { v = -2147483648.9; }
            if (which == 7) { v = 2147483648.0; }
            if (which == 8) { v = close(i) * 0.5; }
            if (which == 9) { v = (i - 1) % 2 * 1000000000; v += i % -2; }
            if (which == 10) { v = 5; v /= m; }
            out[i] = v;
        }
        return out;
    }
}
)",
                                "ints.tdsl");
    ASSERT_EQ(report["success"], true) << report.dump(2);
    const std::string candles =
        runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}, {2, 20, 21, 19, -20.5, 200}, {3, 1, 2, 0.5, 3.25, 300}});
    const std::string failed = "Execution failed: Failed to call WASM calculate function: ";
    const std::string range = " left the range -2147483648 to 2147483647";
    struct Case {
        int which;
        int m;
        std::string answer;  // the values, or the reason the call stopped
    };
    const std::vector<Case> cases = {
        {0, 0, "Integer overflow: an int multiplication" + range},  // 2000000000 on the second bar
        {1, 0, "Integer overflow: a value stored into an int" + range},
        {2, 0, "Invalid int value: a value that is not a number (NaN) was stored into an int"},
        {3, 0, "Integer remainder by zero: an int remainder's divisor was 0"},
        {3, 2, "[0.0,1.0,0.0]"},
        {4, 0, "Invalid int value: an infinite value was stored into an int"},
        {5, 0, "[2147483647.0,2147483647.0,2147483647.0]"},  // the whole part is in range
        {6, 0, "[-2147483648.0,-2147483648.0,-2147483648.0]"},
        {7, 0, "Integer overflow: a value stored into an int" + range},
        {8, 0, "[5.0,-10.0,1.0]"},                             // toward zero
        {9, 0, "[-1000000000.0,1.0,1000000000.0]"},  // truncated remainders, of ints
        {10, 2, "[2.0,2.0,2.0]"},
        {10, 0, "Invalid int value: an infinite value was stored into an int"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("which {} m {}", c.which, c.m));
        const Outcome run = execute("ints.tbc", {{"which", c.which}, {"m", c.m}}, candles);
        if (c.answer.starts_with("[")) {
            EXPECT_EQ(record_of(run)["values"].dump(), c.answer);
        } else {
            EXPECT_FALSE(run.ok) << run.value;
            EXPECT_EQ(run.value, failed + c.answer);
        }
    }
}

// if_then_else is a call: both values run, in source order, whichever is
// chosen.
TEST_F(CompileCommandTest, IfThenElseRunsBothArgumentsInOrder) {
    start(real_compiler());
    fs::create_directories(workspace());
    const Json report = compile(R"(indicator "Both" {
    calculate() {
        double e[] = create_array(1);
        e[0] = 5;
        double chosen = if_then_else(e[0] > 1, e[0] += 10, e[0] -= 10);
        double f[] = create_array(1);
        double other = if_then_else(f[0] > 1, f[0] += 10, f[0] *= 3);
        return [chosen, e[0], other, f[0]];
    }
}
)",
                                "both.tdsl");
    ASSERT_EQ(report["success"], true) << report.dump(2);
    const Json record = record_of(
        execute("both.tbc", Json::object(), runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}})));
    // e[0]: 5 + 10, then 15 - 10; the first value is chosen. f[0]: 0 + 10, then 10 * 3.
    EXPECT_EQ(record["series"].dump(), "[[15.0],[5.0],[30.0],[30.0]]") << record.dump(2);
}

// '=' where a comparison is read is refused at its line, naming '=='.
TEST_F(CompileCommandTest, AnAssignmentAsAConditionIsRefusedAtItsLine) {
    start(real_compiler());
    fs::create_directories(workspace());
    struct Case {
        std::string body;
        std::string reason;
        int line;  // of the operator, counted in the whole source
        int column;
    };
    const std::string assigns = "'=' in a condition assigns to 'trend' instead of comparing; to compare, write '=='";
    const std::vector<Case> cases = {
        {"if (trend = 1) { sig[0] = 1; }", assigns, 5, 19},
        {"while (trend = 1) { sig[0] = 1; }", assigns, 5, 22},
        {"for (int i = 0; trend = 1; i += 1) { sig[0] = 1; }", assigns, 5, 31},
        {"if (sig[0] > 0 && (trend = 2)) { sig[0] = 1; }", assigns, 5, 34},
        {"sig[0] = trend > 0 || (trend = 2);", "'=' in a condition assigns to 'trend' instead of comparing; to "
                                                "compare, write '=='", 5, 38},
        {"if (!(trend += 1)) { sig[0] = 1; }", "'+=' in a condition assigns to 'trend' instead of comparing; to "
                                               "compare, write '=='", 5, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string source = "indicator \"Typo\" {\n    calculate() {\n        double sig[] = create_array(5);\n"
                                   "        int trend = 0;\n        " + c.body + "\n        return sig;\n    }\n}\n";
        const Json report = compile(source, "typo.tdsl");
        ASSERT_EQ(report["success"], false) << report.dump(2);
        const Json& error = report["errors"][0];
        const std::string message = error["message"];
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(message.find(fmt::format("line: {}, column: {}", c.line, c.column)), std::string::npos) << message;
        EXPECT_EQ(error["location"]["line"], c.line) << error.dump();
        EXPECT_EQ(error["location"]["column"], c.column) << error.dump();
    }
    EXPECT_TRUE(tbc_files().empty());
    // The comparison itself compiles.
    const Json fixed = compile("indicator \"Typo\" {\n    calculate() {\n        int trend = 1;\n"
                               "        if (trend == 1) { return 1; }\n        return 0;\n    }\n}\n",
                               "fixed.tdsl");
    EXPECT_EQ(fixed["success"], true) << fixed.dump(2);
}

// Edges of the math and memory built-ins give no invented value: the
// poles of gamma are NaN, erf(0) is 0, and an array past the memory bound
// stops the call with that reason. One module, the value chosen by its
// parameter.
TEST_F(CompileCommandTest, BuiltInEdgesGiveNoInventedValues) {
    start(real_compiler());
    fs::create_directories(workspace());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string call;
        double expected;  // NaN: no value
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"gamma(-1)", nan, 0},
        {"gamma(-2)", nan, 0},
        {"gamma(0)", nan, 0},
        {"gamma(-0.5)", std::tgamma(-0.5), 1e-12},
        {"gamma(5)", 24.0, 1e-9},
        {"erf(0)", 0.0, 0},
        {"erf(0.001)", std::erf(0.001), 1e-18},
        {"erf(1)", std::erf(1.0), 1e-15},
        {"erf(-2)", std::erf(-2.0), 1e-15},
        {"erf(3)", std::erf(3.0), 2e-7},
    };
    std::string body;
    for (std::size_t k = 0; k < cases.size(); ++k)
        body += fmt::format("        if (which == {}) {{ return {}; }}\n", k, cases[k].call);
    const Json report = compile(R"(indicator "Edges" {
    parameters { int which = 0; }
    calculate() {
)" + body + R"(        if (which == 100) { double big[] = create_array(1000000000000.0); return length(big); }
        if (which == 101) { double big[] = create_array(300000000); return length(big); }
        if (which == 102) { double fixed[3000000000]; return length(fixed); }
        if (which == 103) { double fine[] = create_array(1000); return length(fine); }
        return 0;
    }
}
)",
                                "edges.tdsl");
    ASSERT_EQ(report["success"], true) << report.dump(2);
    const std::string candles = runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}});
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].call);
        const Json v = record_of(execute("edges.tbc", {{"which", k}}, candles))["values"][0];
        if (std::isnan(cases[k].expected)) {
            EXPECT_TRUE(v.is_null()) << v;
        } else {
            ASSERT_TRUE(v.is_number()) << v;
            EXPECT_NEAR(v.get<double>(), cases[k].expected, cases[k].tolerance);
            if (cases[k].expected == 0) EXPECT_EQ(v.get<double>(), 0.0);
        }
    }
    const std::string failed = "Execution failed: Failed to call WASM calculate function: ";
    const std::string bound = "Memory bound exceeded: the indicator asked for more memory than its bound: ";
    for (const int which : {100, 101, 102}) {
        SCOPED_TRACE(which);
        const Outcome run = execute("edges.tbc", {{"which", which}}, candles);
        EXPECT_FALSE(run.ok) << run.value;
        EXPECT_EQ(run.value, failed + bound + "an array of more than 2 GiB (268435455 doubles)");
    }
    EXPECT_EQ(record_of(execute("edges.tbc", {{"which", 103}}, candles))["values"].dump(), "[1000.0]");
}

// A semantic error stands at its line: the operator it names, else the
// innermost statement that failed; the report's location is that token.
TEST_F(CompileCommandTest, SemanticErrorsNameTheirLine) {
    start(real_compiler());
    fs::create_directories(workspace());
    struct Case {
        std::string body;  // from line 4, indented by 8
        std::string error;
        int line;
        int column;
    };
    const std::vector<Case> cases = {
        {"double x = y + 1;", "UndefinedSymbol { name: \\\"y\\\"", 4, 9},
        {"double a = 1;\n        foo(a);", "UndefinedFunction { name: \\\"foo\\\"", 5, 9},
        {"if (close(0) > 1) {\n            double b = 2;\n            b = pow(2);\n        }",
         "ArgumentCountMismatch { function_name: \\\"pow\\\"", 6, 13},
        {"double s = 1;\n        s = \"a\" - 1;", "TypeMismatch { expected: Double, found: String", 5, 17},
        {"break;", "InvalidOperation { operation: \\\"break\\\"", 4, 9},
        {"int k = 2.5;", "TypeMismatch { expected: Int, found: Double", 4, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string source = "indicator \"Lines\" {\n    calculate() {\n        double p[] = close();\n        " +
                                   c.body + "\n        return p;\n    }\n}\n";
        const Json report = compile(source, "lines.tdsl");
        ASSERT_EQ(report["success"], false) << report.dump(2);
        const Json& error = report["errors"][0];
        const std::string message = error["message"];
        EXPECT_NE(message.find(c.error), std::string::npos) << message;
        EXPECT_NE(message.find(fmt::format("Some(TokenPosition {{ line: {}, column: {},", c.line, c.column)),
                  std::string::npos)
            << message;
        EXPECT_EQ(error["location"]["line"], c.line) << error.dump();
        EXPECT_EQ(error["location"]["column"], c.column) << error.dump();
    }
}

// An index or an argument that changes the array it goes with: the index is
// evaluated first and the element read after it, the values before a
// changing argument or returned value are taken before it runs (left to
// right), and rustc is never shown a borrow it refuses.
TEST_F(CompileCommandTest, AnIndexThatChangesItsArrayCompilesAndRunsInSourceOrder) {
    start(real_compiler());
    fs::create_directories(workspace());
    const Json report = compile(R"(indicator "Order" {
    calculate() {
        double a[] = create_array(3);
        a[1] = 7;
        double x = a[a[0] += 1];
        double b[] = create_array(3);
        b[2] = 1;
        double y = index_of(b, b[0] += 1);
        return [x, y, a, a[2] += 1];
    }
}
)",
                                "order.tdsl");
    ASSERT_EQ(report["success"], true) << report.dump(2);
    const Json record =
        record_of(execute("order.tbc", Json::object(),
                          runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}, {2, 20, 21, 19, 20.5, 200}})));
    // x reads a[1] after a[0] became 1; y looks for 1 in b as it was before
    // b[0] became 1; a is returned as it was before a[2] became 1.
    EXPECT_EQ(record["series"].dump(), "[[7.0,7.0],[2.0,2.0],[1.0,7.0],[1.0,1.0]]") << record.dump(2);
}

// Chains of assignments nest in the generated code, which rustc builds up to
// about 900 levels (800 built, 900 crashed it, by hand): the checker takes
// them up to its bound, refuses them past it with its own message, and the
// parser's tree bound stays beyond.
TEST_F(CompileCommandTest, AssignmentChainsAreBoundWhereTheyStillBuild) {
    start(real_compiler());
    fs::create_directories(workspace());
    const auto chain = [](std::size_t length) {
        std::string source = "indicator \"Chain\" {\n    calculate() {\n        double prices[] = close();\n";
        for (std::size_t k = 0; k < length; ++k) source += fmt::format("        double v{} = 0;\n", k);
        source += "        ";
        for (std::size_t k = 0; k < length; ++k) source += fmt::format("v{} = ", k);
        return source + fmt::format("prices[0] + 1;\n        return v0 + v{};\n    }}\n}}\n", length - 1);
    };
    const std::string refused = "InvalidOperation { operation: \\\"assignment\\\", reason: \\\"Assignments nested "
                                "deeper than 512 levels (a = b = ... chains among them) cannot be compiled\\\"";
    struct Case {
        std::size_t length;
        std::string message;  // empty: it builds
    };
    const std::vector<Case> cases = {
        {dsl::kMaxAssignmentNesting, ""},
        {dsl::kMaxAssignmentNesting + 1, refused},
        {900, refused},
        {1100, "Operator or else-if chains deeper than 1024 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Json report = compile(chain(c.length), "chain.tdsl");
        if (c.message.empty()) {
            ASSERT_EQ(report["success"], true) << report.dump(2);
            const Json record =
                record_of(execute("chain.tbc", Json::object(),
                                  runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}, {2, 20, 21, 19, 20.5, 200}})));
            EXPECT_EQ(record["values"].dump(), "[23.0,23.0]");
            continue;
        }
        ASSERT_EQ(report["success"], false) << report.dump(2);
        EXPECT_EQ(report["errors"][0]["error_code"], "ANALYSIS_FAILED");
        const std::string message = report["errors"][0]["message"];
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// No compiler at start-up (none there yet, or one too slow to answer its
// first query) is looked for again at each compile until one is found.
TEST_F(CompileCommandTest, FailedDetectionIsTriedAgainAtTheNextCompile) {
    const fs::path bin = home.root() / "late-bin";
    fs::create_directories(bin);
    ToolchainSearch search{bin.string(), home.local_data(), std::nullopt};
    search.probe_timeout = std::chrono::seconds(3);
    RustCompiler compiler = create_compiler_service(search);
    ASSERT_TRUE(compiler.failed_search);
    start(std::move(compiler));
    fs::create_directories(workspace());
    const auto not_built = [&](const Json& report) {
        EXPECT_EQ(report["errors"][0]["error_code"], "NATIVE_COMPILATION_FAILED") << report.dump(2);
    };

    {
        LogCapture log;
        not_built(compile(dsl::testing::kSmaSource, "sma.tdsl"));
        EXPECT_TRUE(logged(log, "⚠️ Toolchain detection failed again: Embedded Rust toolchain not found, staying "
                                "with embedded"));
    }
    // A compiler whose first start outlasts the query, then answers.
    test::fake_rustc(bin, "if [ ! -e \"$0.warm\" ]; then touch \"$0.warm\"; exec sleep 30; fi\n"
                          "exec /usr/bin/rustc \"$@\"");
    not_built(compile(dsl::testing::kSmaSource, "sma.tdsl"));
    {
        LogCapture log;
        const Json report = compile(dsl::testing::kSmaSource, "sma.tdsl");
        EXPECT_EQ(report["success"], true) << report.dump(2);
        EXPECT_TRUE(logged(log, "🔧 RustCompiler: Toolchain detected: System { rust_path: \"" + (bin / "rustc").string() +
                                    "\", has_wasm: true }"));
    }
    // Found once, it stays.
    LogCapture log;
    EXPECT_EQ(compile(dsl::testing::kSmaSource, "sma.tdsl")["success"], true);
    EXPECT_FALSE(logged(log, "🔧 RustCompiler: Toolchain detected: "));
    EXPECT_FALSE(logged(log, "⚠️ System: "));
}

// Compiles hold the strategy service exclusively: a second compile and an
// execution sent while a build runs wait for it to end.
TEST_F(CompileCommandTest, CompilesRunOneAtATimeAndExecutionsWaitForThem) {
    // The real compiler behind a gate: a build notes its start and end and
    // waits for the release file before it runs.
    const fs::path bin = home.root() / "gated-bin";
    const fs::path gate_log = home.root() / "builds.log";
    const fs::path release = home.root() / "release";
    fs::create_directories(bin);
    test::fake_rustc(bin, "case \"$*\" in *--target*)\n"
                          "  echo start >> '" + gate_log.string() + "'\n"
                          "  while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done\n"
                          "  /usr/bin/rustc \"$@\"; status=$?\n"
                          "  echo end >> '" + gate_log.string() + "'\n"
                          "  exit $status;;\n"
                          "esac\n"
                          "exec /usr/bin/rustc \"$@\"");
    start(
        RustCompiler{SystemToolchain{bin / "rustc", true}, dsl::build_keyword_table(), tbc::tbc_keys_from_settings()});
    fs::create_directories(workspace());
    quintavo::testing::write_file(release, "");
    ASSERT_EQ(compile(dsl::testing::kSmaSource, "sma.tdsl")["success"], true);
    fs::remove(release);
    fs::remove(gate_log);

    LogCapture log;
    auto first = send(std::string(kCommand), {{"source", dsl::testing::kEmaSource}, {"filePath", "ema.tdsl"}});
    ASSERT_TRUE(quintavo::testing::eventually([&] { return fs::exists(gate_log); }, std::chrono::minutes(1)));
    const std::string candles = runtime::serialize_candle({{1, 10, 11, 9, 10.5, 100}, {2, 20, 21, 19, 20.5, 200}});
    auto execution = send("execute_indicator_with_params", {{"tbcPath", "sma.tbc"},
                                                            {"userParameters", {{"period", 1}}},
                                                            {"symbol", "GATE"},
                                                            {"timeframe", "M1"},
                                                            {"ohlcvData", candles}});
    auto second = send(std::string(kCommand), {{"source", dsl::testing::kSmaSource}, {"filePath", "sma2.tdsl"}});
    // Room for either to start early, which the lock must prevent.
    EXPECT_FALSE(log.wait_for("🚀 RustExecutor: Executing indicator", 1, std::chrono::milliseconds(500)));
    EXPECT_EQ(read_file(gate_log), "start\n");
    quintavo::testing::write_file(release, "");

    for (auto* answer : {&first, &execution, &second})
        ASSERT_EQ(answer->wait_for(std::chrono::minutes(3)), std::future_status::ready);
    const Outcome done = execution.get();
    EXPECT_TRUE(done.ok) << done.value;
    EXPECT_EQ(first.get().value["success"], true);
    EXPECT_EQ(second.get().value["success"], true);
    EXPECT_EQ(read_file(gate_log), "start\nend\nstart\nend\n");
    // The execution ran after the build it arrived during had been saved.
    const auto lines = log.lines();
    const auto saved = std::find(lines.begin(), lines.end(),
                                 "✅ Native Compiler: Successfully saved secure encrypted TBC file: " +
                                     (workspace() / "ema.tbc").string());
    const auto executed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("🚀 RustExecutor: Executing indicator");
    });
    ASSERT_NE(saved, lines.end());
    ASSERT_NE(executed, lines.end());
    EXPECT_LT(saved - lines.begin(), executed - lines.begin());
}

TEST_F(CompileCommandTest, ArgumentsAreTheOnlyFailuresOfTheCommand) {
    start(real_compiler());
    const auto missing = call({{"source", "x"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `filePath` for command `dsl_compile_and_save_rust_code`: "
              "command dsl_compile_and_save_rust_code missing required key filePath");
    const auto mistyped = call({{"source", 5}, {"filePath", "a.tdsl"}});
    EXPECT_FALSE(mistyped.ok);
    EXPECT_TRUE(mistyped.value.get<std::string>().starts_with(
        "invalid args `source` for command `dsl_compile_and_save_rust_code`: "))
        << mistyped.value;
}

// A path the page gives that leaves the workspace is refused after the
// build, as the output path step; nothing is written anywhere.
TEST_F(CompileCommandTest, PathsOutsideTheWorkspaceAreRefused) {
    start(real_compiler());
    fs::create_directories(workspace());
    const std::string escaping = (workspace() / ".." / "outside.tdsl").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../outside.tdsl", "Invalid path: ../outside.tdsl leaves its root folder"},
        {"indicators\\..\\..\\..\\outside.tdsl", "Invalid path: indicators\\..\\..\\..\\outside.tdsl leaves its root folder"},
        {(home.root() / "outside.tdsl").string(),
         "Invalid path: " + (home.root() / "outside.tdsl").string() + " lies outside the workspace"},
        {escaping, "Invalid path: " + escaping + " lies outside the workspace"},
    };
    const int lines = static_cast<int>(count_source_lines(dsl::testing::kSmaSource));
    for (const auto& [path, cause] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(without_time(compile(dsl::testing::kSmaSource, path)),
                  failure("Failed to resolve output path: " + cause, "PATH_RESOLUTION_FAILED", {0, 0, 0, 0},
                          {"Check workspace configuration and file permissions"}, lines));
    }
    EXPECT_TRUE(tbc_files().empty());
}

TEST_F(CompileCommandTest, FolderErrors) {
    start(real_compiler());
    fs::create_directories(workspace());
    // A folder that does not exist under the workspace is not created.
    EXPECT_EQ(without_time(compile(dsl::testing::kSmaSource, "missing/sma.tdsl")),
              failure("Failed to save Rust TBC file: No such file or directory", "FILE_SAVE_FAILED", {0, 0, 0, 0},
                      {"Check file permissions and disk space"},
                      static_cast<int>(count_source_lines(dsl::testing::kSmaSource))));
    EXPECT_FALSE(fs::exists(workspace() / "missing"));

    // A folder where the copy of the generated code goes: reported, and the
    // compile goes on.
    fs::remove(home.tmp() / "generated_tdsl_code.rs");
    fs::create_directories(home.tmp() / "generated_tdsl_code.rs");
    LogCapture log;
    const Json report = compile(dsl::testing::kSmaSource, "sma.tdsl");
    EXPECT_EQ(report["success"], true) << report.dump(2);
    EXPECT_TRUE(fs::is_regular_file(workspace() / "sma.tbc"));
    EXPECT_TRUE(logged(log, "⚠️ WASM Compiler: Failed to save Rust code: "));
}

TEST(CompileReport, SourceLines) {
    const std::vector<std::pair<std::string_view, std::uint32_t>> cases = {
        {"", 0}, {"a", 1}, {"a\n", 1}, {"\n", 1}, {"a\nb\n", 2}, {"a\n\nb", 3}, {"\n\n", 2},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(count_source_lines(text), lines) << text;
}

}  // namespace
}  // namespace quintavo::rustengine
