// Running compiled files: path resolution inside the workspace, the file's
// checks, parameter conversion, colours, the result record and its JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsl/runtime/execution.h"
#include "dsl/runtime/indicator_runtime.h"
#include "runtime_support.h"

namespace quintavo::runtime::execution_test {
namespace {

using quintavo::testing::TempHome;
using test::ramp;
using test::wasm_fixture;

// Declares one Int parameter whose value picks the candle field that the "column" module returns:
// in these tests 0 gives the closes, 1 the highs and 3 the opens. The stored name "Column" differs
// from the file names on purpose of the checks below, which expect a result named after its file.
tbc::IndicatorMetadata column_metadata() {
    tbc::IndicatorMetadata m;
    m.name = "Column";
    // The index names the alternative to build: 0 holds an integer, 1 a double, 2 a string and 3 a
    // boolean. A bare value would leave that choice to conversion rules.
    m.parameters = {test::parameter("which", tbc::ParameterType::Int, tbc::ParamValue(std::in_place_index<0>, 0))};
    m.return_type = tbc::return_type_info(false, 1);
    return m;
}

// GoogleTest builds a new fixture for each test, so a test starts with its own workspace and a
// runtime that has decoded no file yet.
class ExecutionTest : public ::testing::Test {
protected:
    // Calls go through the fixture's one runtime, so a second call in the same test may be
    // answered from a decoded file the first one left behind. Failures come back as the error
    // text, not as exceptions.
    tl::expected<IndicatorExecutionResult, std::string> run(const std::string& path, UserParameters user = {},
                                                            std::optional<Json> display = std::nullopt) {
        return runtime.load_and_execute_tbc(test::test_keys(), path, std::move(user), std::move(display), "EURUSD",
                                            "1m", candles, std::nullopt);
    }
    // Passes no keys, so write_tbc uses its default ones, and run() opens the result with
    // test_keys(). Writing to a path already in use replaces the file there.
    std::filesystem::path write(const std::string& relative, const std::string& module, tbc::IndicatorMetadata m) {
        return test::write_tbc(root, relative, wasm_fixture(module), m);
    }

    // The workspace path is computed from this member, so it has to be declared first. Members are
    // destroyed in reverse order, so it also outlives the runtime.
    TempHome home;
    std::filesystem::path root = test::workspace(home);
    // Four candles whose opens count up from 1000, while the highs start at 2000 and the closes at
    // 4000. The first value of a result therefore tells which column was read.
    std::vector<OHLCV> candles = ramp(4);
    IndicatorRuntime runtime;
};

TEST_F(ExecutionTest, RelativeAndAbsolutePathsInsideTheWorkspaceRun) {
    const auto file = write("indicators/rsi.tbc", "column", column_metadata());
    // One file is reached by three spellings: backslashes as on Windows, forward slashes, and the
    // absolute path. All must give the same name and values.
    for (const std::string& path : std::vector<std::string>{"indicators\\rsi.tbc", "indicators/rsi.tbc", file.string()}) {
        SCOPED_TRACE(path);
        auto r = run(path, {{"which", 3}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->indicator_name, "rsi");
        EXPECT_EQ(r->name, "rsi");
        EXPECT_EQ(r->values, (std::vector<double>{1000, 1001, 1002, 1003}));
        EXPECT_EQ(r->timeframe, "1m");
    }
}

// Each path gets one step further or fails for another reason, and the error text tells which step
// refused it.
TEST_F(ExecutionTest, PathsThatNameNothingUsableFailWithTheirStep) {
    write("ok.tbc", "column", column_metadata());
    // A directory with the right extension does exist, so it passes the lookup and fails only when
    // it is read.
    std::filesystem::create_directories(root / "folder.tbc");
    const auto outside = home.root() / "outside.tbc";
    // This file would run if it lay in the workspace, so its refusal can only come from where it
    // is.
    test::write_tbc(home.root(), "outside.tbc", wasm_fixture("column"), column_metadata());
    struct Case {
        std::string path;
        std::string error;
    };
    // The texts are built here because the workspace's absolute path is known only at run time.
    const std::vector<Case> cases = {
        {"missing.tbc", "TBC file not found: " + (root / "missing.tbc").string()},
        {"folder.tbc", "Failed to read TBC file: Is a directory"},
        {outside.string(), "Invalid path: " + outside.string() + " lies outside the workspace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = run(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    auto climbing = run("../outside.tbc");
    ASSERT_FALSE(climbing);
    // The exact wording is left open. What matters is that the path is refused before the file is
    // opened, since a read failure would mean it had passed the checks.
    EXPECT_FALSE(climbing.error().starts_with("Failed to read")) << climbing.error();
}

// The bound on compiled files is the runtime's own setting: a file one byte
// over it is refused unread by the execution and the metadata read alike.
TEST_F(ExecutionTest, CompiledFilesAreReadUpToTheRuntimesBound) {
    const auto file = write("indicators/sized.tbc", "column", column_metadata());
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(file));
    // The bound is inclusive: a file of exactly this many bytes is read, and a bound one byte
    // lower refuses it. The size is taken from the file just written, so the test does not depend
    // on how large the container happens to be.
    IndicatorRuntime exact(size), smaller(size - 1);
    EXPECT_TRUE(exact.load_and_execute_tbc(test::test_keys(), "indicators/sized.tbc", {}, std::nullopt, "EURUSD", "1m",
                                           candles, std::nullopt));
    EXPECT_TRUE(exact.extract_tbc_metadata_sync(test::test_keys(), "indicators/sized.tbc"));
    // The message names the bound and not the file's own size.
    const std::string refused = "Failed to read TBC file: the file is larger than " + std::to_string(size - 1) + " bytes";
    auto run = smaller.load_and_execute_tbc(test::test_keys(), "indicators/sized.tbc", {}, std::nullopt, "EURUSD", "1m",
                                            candles, std::nullopt);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), refused);
    auto metadata = smaller.extract_tbc_metadata_sync(test::test_keys(), "indicators/sized.tbc");
    ASSERT_FALSE(metadata);
    EXPECT_EQ(metadata.error(), refused);
}

// Damages the file in ways that get past successive stages: parsing the container, decrypting it,
// then decoding the bytecode inside. The prefix of the error tells which stage stopped it.
TEST_F(ExecutionTest, DamagedFilesFailAtTheCheckThatCatchesThem) {
    const auto file = write("a.tbc", "column", column_metadata());
    auto bytes = test::read_bytes(file);
    // Truncation matters when the new content is shorter, as no old tail may remain. The temporary
    // stream closes at the end of the statement, so the bytes are on file before the next run
    // reads them.
    auto rewrite = [&](const std::vector<std::uint8_t>& b) {
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };

    // Twenty bytes are too few for the container, so parsing fails before any decryption.
    rewrite({bytes.begin(), bytes.begin() + 20});
    auto cut = run("a.tbc");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("Failed to deserialize TBC file: ")) << cut.error();

    auto altered = bytes;
    // XOR with a nonzero value is sure to change the byte while the length stays the same. The
    // container still parses, and decryption is what notices.
    altered[altered.size() / 2] ^= 0x55;
    rewrite(altered);
    auto tampered = run("a.tbc");
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(tampered.error().starts_with("Failed to decrypt TBC file: ")) << tampered.error();

    // A file written under another master key gets past the decryption stage here and fails one
    // stage later, when the bytecode is decoded.
    auto other_master = test::test_keys();
    other_master.master_key[0] ^= 0xFF;
    test::write_tbc(root, "a.tbc", wasm_fixture("column"), column_metadata(), other_master);
    auto foreign = run("a.tbc");
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().starts_with("Failed to deserialize IndicatorBytecode: ")) << foreign.error();

    // Extra bytes after the container are ignored.
    bytes.insert(bytes.end(), {1, 2, 3});
    // The vector still holds the first file's content under the test keys, now with three bytes
    // added, so this also replaces the file written under the other key.
    rewrite(bytes);
    EXPECT_TRUE(run("a.tbc"));
}

// A decoded file is kept for the next call when its bytes and module fit the
// runtime's bound, else decoded again at every call.
TEST_F(ExecutionTest, DecodedFilesAreKeptUpToTheRuntimesByteBound) {
    const auto file = write("w.tbc", "column", column_metadata());
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    struct Case {
        std::size_t bound;
        std::uint64_t hits, misses;
    };
    // A bound equal to the file's size leaves no room for the module, so three calls miss three
    // times. With 128 MiB the first call misses and the other two hit.
    for (const auto& c : {Case{size, 0, 3}, Case{std::size_t(128) << 20, 2, 1}}) {
        SCOPED_TRACE(c.bound);
        // The bound for kept instances is not named, so it keeps its default.
        IndicatorRuntime bounded(kDefaultMaxTbcBytes, {.decoded_file_bytes = c.bound, .result_buffer_bytes = 0});
        for (int i = 0; i < 3; ++i) {
            auto out = bounded.load_and_execute_tbc(test::test_keys(), "w.tbc", {}, std::nullopt, "EURUSD", "1m",
                                                    candles, std::nullopt);
            ASSERT_TRUE(out) << out.error();
            // The bound changes how often the file is decoded, not the answer.
            EXPECT_EQ(out->values.front(), 4000);
        }
        EXPECT_EQ(bounded.cache_counts().decoded_files.hits, c.hits);
        EXPECT_EQ(bounded.cache_counts().decoded_files.misses, c.misses);
    }
}

// Decoded files are kept between calls: a kept one must never answer for
// other bytes or other keys, even when size and modification time match.
TEST_F(ExecutionTest, AKeptDecodedFileAnswersOnlyForTheSameBytesAndKeys) {
    const auto file = write("k.tbc", "column", column_metadata());
    // Fills the cache, so that the calls after it have a kept decoded file to be wrongly answered
    // from.
    auto first = run("k.tbc");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->values.front(), 4000);  // the default 0: the closes
    const auto bytes = test::read_bytes(file);
    const auto mtime = std::filesystem::last_write_time(file);
    // The modification time is put back after the stream has closed, since closing it writes to
    // the file and would move the time again.
    auto rewrite = [&](const std::vector<std::uint8_t>& b) {
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        std::filesystem::last_write_time(file, mtime);
    };

    auto altered = bytes;
    altered[altered.size() / 2] ^= 0x55;
    rewrite(altered);
    auto tampered = run("k.tbc");
    // A cache that trusted path, size and time would succeed here with the old module.
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(tampered.error().starts_with("Failed to decrypt TBC file: ")) << tampered.error();

    rewrite(bytes);
    auto restored = run("k.tbc");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->values, first->values);

    // The bytes on disk are the ones already decoded, and only the keys differ. The call must fail
    // just as it would with nothing kept.
    auto other_keys = test::test_keys();
    other_keys.master_key[0] ^= 0xFF;
    auto foreign = runtime.load_and_execute_tbc(other_keys, "k.tbc", {}, std::nullopt, "EURUSD", "1m", candles, std::nullopt);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().starts_with("Failed to deserialize IndicatorBytecode: ")) << foreign.error();

    // Another valid file at the same path: its own default gives its own answer.
    auto m = column_metadata();
    // Default 1 selects the highs, so the first value becomes 2000, where a stale decoded file
    // would give 4000.
    m.parameters[0].default_value = tbc::ParamValue(std::in_place_index<0>, 1);
    write("k.tbc", "column", m);
    std::filesystem::last_write_time(file, mtime);
    auto replaced = run("k.tbc");
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->values.front(), 2000);
}

TEST_F(ExecutionTest, RunFailuresCarryTheCallsText) {
    write("nomem.tbc", "no_memory", column_metadata());
    auto r = run("nomem.tbc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Execution failed: WASM module doesn't export memory");

    // A stored default of another kind is passed as it is; the signature check decides.
    auto m = column_metadata();
    // Declared Bool but stored as the double 1.0. Defaults are not converted to the declared type,
    // so the module's function receives a double it does not accept.
    m.parameters[0] = test::parameter("which", tbc::ParameterType::Bool, tbc::ParamValue(std::in_place_index<1>, 1.0));
    write("mismatch.tbc", "column", m);
    auto mismatch = run("mismatch.tbc");
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().starts_with("Execution failed: Failed to call WASM calculate function: signature"))
        << mismatch.error();
    // A user's value is converted by the declared type, so it replaces the ill-typed default and
    // the call goes through.
    auto given = run("mismatch.tbc", {{"which", true}});
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(given->values.front(), 2000);  // true is 1: the highs
}

TEST(ConvertParameters, UserValuesByDeclaredTypeDefaultsAsStored) {
    using P = tbc::ParameterType;
    // The order counts: results come out in it, and the first parameter here with a wrong value is
    // the one reported.
    const std::vector<tbc::ParameterDefinition> defs = {
        test::parameter("period", P::Int, tbc::ParamValue(std::in_place_index<0>, 14)),
        test::parameter("mult", P::Double, tbc::ParamValue(std::in_place_index<1>, 2.0)),
        test::parameter("label", P::String, tbc::ParamValue(std::in_place_index<2>, "x")),
        test::parameter("on", P::Bool, tbc::ParamValue(std::in_place_index<3>, false)),
    };
    struct Case {
        const char* user;
        std::string expected;  // the values' text forms, or the error
    };
    // Names match by exact case, so "Period" is ignored like any unknown name. An Int refuses 14.0
    // although it is whole, while a Double accepts the integer 2. 2147483647 is the largest Int
    // that passes, and -2147483649 lies one below the smallest.
    const std::vector<Case> cases = {
        {"{}", "Int(14) Double(2.0) String(\"x\") Bool(false)"},
        {R"({"unknown":1,"Period":3})", "Int(14) Double(2.0) String(\"x\") Bool(false)"},
        {R"({"period":-7,"mult":2,"label":"fast","on":true})", "Int(-7) Double(2.0) String(\"fast\") Bool(true)"},
        {R"({"period":2147483647})", "Int(2147483647) Double(2.0) String(\"x\") Bool(false)"},
        {R"({"period":14.0})", "Invalid integer for parameter 'period'"},
        {R"({"period":"14"})", "Invalid integer for parameter 'period'"},
        // Beyond 32 bits the module would see another number.
        {R"({"period":3000000000})", "Invalid integer for parameter 'period'"},
        {R"({"period":-2147483649})", "Invalid integer for parameter 'period'"},
        {R"({"mult":"2"})", "Invalid double for parameter 'mult'"},
        {R"({"label":5})", "Invalid string for parameter 'label'"},
        {R"({"on":1})", "Invalid boolean for parameter 'on'"},
        // The first wrong value in the file's order is named.
        {R"({"on":1,"period":1.5})", "Invalid integer for parameter 'period'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto user = json::read<UserParameters>(*parse_json(c.user));
        ASSERT_TRUE(user);
        auto converted = convert_parameters(defs, *user);
        std::string text;
        // Values and errors end up in one string, so a single comparison covers both outcomes and
        // a case that wrongly succeeds shows its values.
        if (!converted) text = converted.error();
        else
            for (const auto& p : *converted) text += (text.empty() ? "" : " ") + tbc::to_string(p.value);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(LineStyle, OverridesReplaceTheFilesColours) {
    tbc::IndicatorDisplaySettings stored;
    for (const char* color : {"A", "B", "C"}) {
        tbc::BufferDefinition b;
        b.color = color;
        stored.buffers.push_back(b);
    }
    struct Case {
        std::optional<const char*> display;
        std::vector<std::string> colors;
        double width;
    };
    // An override replaces the stored colours as a whole and is not merged with them. A buffer
    // without a colour adds none but can still set the width: G with 3 followed by a bare 5 gives
    // 5, while two coloured buffers with 3 and 5 give 3.
    const std::vector<Case> cases = {
        {std::nullopt, {"A", "B", "C"}, 2.0},
        {R"({"buffers":[{"color":"G","width":3}]})", {"G"}, 3.0},
        {R"({"buffers":[{"color":"G","width":3},{"width":5}]})", {"G"}, 5.0},
        {R"({"buffers":[{"color":"G","width":3},{"color":"H","width":5}]})", {"G", "H"}, 3.0},
        {R"({"buffers":[{"color":"G"}]})", {"G"}, 2.0},
        {R"({"buffers":[]})", {"#FF6B35"}, 2.0},
        {R"({"buffers":"red"})", {"#FF6B35"}, 2.0},
        {R"({"color":"red"})", {"#FF6B35"}, 2.0},
        {"7", {"#FF6B35"}, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.value_or("none"));
        // Stays empty for the first case. No override keeps the stored colours, whereas one that
        // is present but yields no colour falls back to the default colour and not to the stored
        // ones.
        std::optional<Json> display;
        if (c.display) display = *parse_json(*c.display);
        const auto style = resolve_line_style(display, stored);
        EXPECT_EQ(style.colors, c.colors);
        EXPECT_EQ(style.line_width, c.width);
    }
    EXPECT_EQ(resolve_line_style(std::nullopt, {}).colors, std::vector<std::string>{"#FF6B35"});
}

TEST(IndicatorName, FileNameWithoutItsExtension) {
    // Both kinds of slash separate folders, and only the last extension is dropped, so
    // "my.sma.tbc" gives "my.sma". A leading dot starts a name, not an extension, and a path with
    // no last part gives "Unknown".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"indicators\\rsi.tbc", "rsi"}, {"/a/b/my.sma.tbc", "my.sma"}, {"plain", "plain"},
        {".hidden", ".hidden"},         {"dir/", "Unknown"},           {"", "Unknown"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(indicator_name_of(path), name) << path;
}

TEST(ParseOhlcvJson, ObjectsOnlyWithZerosForWhatIsAbsentAndNaNForWhatIsNoNumber) {
    EXPECT_EQ(parse_ohlcv_json("[]").error(), "No valid OHLCV data found in JSON");
    EXPECT_EQ(parse_ohlcv_json("[[1,2,3,4,5,6]]").error(), "No valid OHLCV data found in JSON");
    // A lone object is valid JSON but not an array of candles, so it gets the same error as an
    // empty array and not a parse error.
    EXPECT_EQ(parse_ohlcv_json(R"({"timestamp":1})").error(), "No valid OHLCV data found in JSON");
    EXPECT_TRUE(parse_ohlcv_json("[1,").error().starts_with("Failed to parse OHLCV JSON: "));

    auto zeros = parse_ohlcv_json("[{}]");
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->front(), OHLCV{});
    // The bare 5 is skipped, which leaves two candles. Timestamps that are negative or fractional
    // become 0, and the close given as the string "7" becomes NaN and is not parsed.
    auto odd = parse_ohlcv_json(
        R"([{"timestamp":-5,"close":"7"},5,{"timestamp":2.5,"open":1,"high":2,"low":0.5,"close":1.5,"volume":9}])");
    ASSERT_TRUE(odd);
    ASSERT_EQ(odd->size(), 2u);
    // NaN never equals itself, so it is checked on its own and then set to 0 before the whole
    // record is compared.
    EXPECT_TRUE(std::isnan((*odd)[0].close));
    (*odd)[0].close = 0;
    EXPECT_EQ((*odd)[0], OHLCV{});
    EXPECT_EQ((*odd)[1], (OHLCV{0, 1, 2, 0.5, 1.5, 9}));
    // Milliseconds since 1970 do not fit in 32 bits, so this value shows that the timestamp is
    // kept at full width.
    EXPECT_EQ(parse_ohlcv_json(R"([{"timestamp":1700000000000,"close":3}])")->front().timestamp, 1700000000000u);
    // A null counts as present: it gives NaN, while a key left out gives 0.
    auto missing = parse_ohlcv_json(R"([{"open":null,"high":true,"low":[1],"close":{},"volume":null}])");
    ASSERT_TRUE(missing);
    for (double v : {missing->front().open, missing->front().high, missing->front().low, missing->front().close,
                     missing->front().volume})
        EXPECT_TRUE(std::isnan(v)) << v;
}

TEST(ExecutionResult, RecordAndItsJsonForm) {
    CalculateOutput single;
    // JSON has no form for NaN or infinity, so both must come out as null and keep their place
    // beside their timestamps.
    single.values = {1.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    single.timestamps = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1, 2, 3});
    single.compile_time_ms = 0.4;
    single.call_time_ms = 0.5;
    auto r = build_execution_result(single, "BTCUSDT", "1m", "sma", {{"#123456"}, 3.0}, true);
    // The two times are added and the fraction dropped: 0.4 + 0.5 is 0.9, which becomes 0 and is
    // not rounded to 1.
    EXPECT_EQ(r.execution_time_ms, 0u);
    // Comparing the dumped text pins the order of the keys and the number format as well as the
    // values.
    EXPECT_EQ(to_json(r).dump(),
              R"({"success":true,"values":[1.5,null,null],"series":null,"series_names":null,"series_colors":null,)"
              R"("is_multi_series":false,"timestamps":[1,2,3],"execution_time_ms":0,"symbol":"BTCUSDT",)"
              R"("timeframe":"1m","indicator_name":"sma","chart_config":{"display_type":"line","color":"#123456",)"
              R"("line_width":3.0,"separate_window":true},"metadata":{"compilation_type":"WASM",)"
              R"("performance_level":"High","estimated_speedup":10.0,"uses_simd":true,"memory_efficient":true},)"
              R"("name":"sma","display_type":"line","color":"#123456","line_width":3.0,"separate_window":true})");

    CalculateOutput bands;
    bands.values = {1};
    bands.series = std::vector<std::vector<double>>{{1}, {2}};
    bands.series_names = std::vector<std::string>{"Middle", "Upper"};
    bands.is_multi_series = true;
    // The arguments are a count and a value: one timestamp equal to 7.
    bands.timestamps = std::make_shared<const std::vector<std::uint64_t>>(1, 7);
    bands.compile_time_ms = 10.2;
    bands.call_time_ms = 2.5;
    auto m = build_execution_result(bands, "S", "M1", "bb", {{"blue"}, 2.0}, false);
    // 10.2 + 2.5 is 12.7, cut to 12.
    EXPECT_EQ(m.execution_time_ms, 12u);
    // Two series but one colour: the series left without one gets black.
    EXPECT_EQ(*m.series_colors, (std::vector<std::string>{"blue", "#000000"}));
    const auto j = to_json(m);
    // Only the nested chart settings switch to "bands" for this result, and the top-level field
    // stays "line".
    EXPECT_EQ(j["chart_config"]["display_type"], "bands");
    EXPECT_EQ(j["display_type"], "line");
    EXPECT_EQ(j["series"].dump(), "[[1.0],[2.0]]");
}

}  // namespace
}  // namespace quintavo::runtime::execution_test
