// The three indicator commands as the page calls them, through the
// dispatcher on the headless backend, with the strategy service in the
// application state.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "command/dispatcher.h"
#include "command/state.h"
#include "dsl/runtime/candles.h"
#include "dsl/runtime/commands.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/rustengine/service.h"
#include "dsl/tbc/tbc_file.h"
#include "framework/app.h"
#include "framework/headless_backend.h"
#include "runtime_support.h"

namespace quintavo::runtime::commands_test {
namespace {

using quintavo::testing::TempHome;
using Outcome = framework::HeadlessBackend::Outcome;

// Describes the `column` module's single parameter. The default 14 is none of the columns the
// tests ask for (0 to 4), so it is easy to recognise in the metadata answer. The in_place_index
// picks the value's alternative by position instead of leaving it to conversion from 14.
tbc::IndicatorMetadata column_metadata() {
    tbc::IndicatorMetadata m;
    m.name = "Column";
    m.parameters = {test::parameter("which", tbc::ParameterType::Int, tbc::ParamValue(std::in_place_index<0>, 14))};
    return m;
}

// Puts a complete application behind `call`: the headless backend passes each call to the
// dispatcher, which finds its services in the managed state. Every test starts with a fresh home
// holding one compiled file, indicators/col.tbc, and can reach behind the commands through
// `cache_` and `indicators_`.
class RuntimeCommandsTest : public ::testing::Test {
protected:
    RuntimeCommandsTest() : dispatcher_(std::make_shared<command::Dispatcher>(runtime_)) {
        register_runtime_commands(*dispatcher_);
        // The service gets the same test keys that the tests' compiled files are normally written
        // with; a file protected with other keys cannot be decrypted, as foreign.tbc shows below.
        const auto keys = test::test_keys();
        command::AppServices services;
        services.dsl_service = std::make_shared<command::DslService>(
            rustengine::RustEngineService(rustengine::RustCompiler{rustengine::SystemToolchain{}, {}, keys}, keys));
        // The services share these two objects with the fixture, so candles a test puts into
        // `cache_` are seen by the commands, and the read counts of `indicators_` include the
        // commands' reads.
        services.candle_cache = cache_;
        services.indicator_runtime = indicators_;
        auto state = std::make_shared<command::AppState>(std::move(services));
        auto backend = std::make_unique<framework::HeadlessBackend>();
        // The raw pointer is taken before build receives ownership of the backend. It is usable
        // only as long as `app_` lives.
        backend_ = backend.get();
        framework::Builder builder;
        builder.manage(state);
        builder.invoke_handler([d = dispatcher_](framework::Invocation call) { return (*d)(std::move(call)); });
        app_ = std::move(*builder.build(framework::AppContext{}, std::move(backend)));
        test::write_tbc(test::workspace(home), "indicators/col.tbc", test::wasm_fixture("column"), column_metadata());
    }
    ~RuntimeCommandsTest() override {
        // The application goes first, so the backend can bring in no more calls by the time the
        // runtime is stopped.
        app_.reset();
        runtime_.stop();
    }

    // Runs one command and waits up to 60 seconds. A missing answer marks the test as failed but
    // still returns a failed Outcome, so callers can read `ok` and `value` without a check of
    // their own.
    Outcome call(const std::string& name, Json args) {
        auto outcome = backend_->invoke_and_wait(name, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(outcome) << name << " did not answer";
        return outcome ? *outcome : Outcome{false, "no answer"};
    }
    // Asks for `which` 3, the opens, and leaves out userDisplaySettings. The candles travel as
    // JSON text inside a string, not as a JSON array.
    Json execute_args(std::string symbol, std::string timeframe, std::string ohlcv) {
        return Json{{"tbcPath", "indicators/col.tbc"}, {"userParameters", {{"which", 3}}},
                    {"symbol", symbol},              {"timeframe", timeframe},
                    {"ohlcvData", ohlcv}};
    }

    // Compiled files settle a tenth of a second after their last change.
    static RuntimeCacheBounds short_settle() {
        // Starts from the configured bounds and changes just the settle time, so that a test can
        // outwait it with a short sleep.
        auto bounds = cache_bounds_from_settings();
        bounds.file_settle_time = std::chrono::milliseconds(100);
        return bounds;
    }

    TempHome home;
    std::shared_ptr<IndicatorRuntime> indicators_ = std::make_shared<IndicatorRuntime>(kDefaultMaxTbcBytes, short_settle());
    std::shared_ptr<GlobalCandleCache> cache_ = std::make_shared<GlobalCandleCache>();
    // Has to stay declared above `dispatcher_`: members are initialised in declaration order, and
    // the dispatcher is constructed from this runtime.
    async::Runtime runtime_{2};
    std::shared_ptr<command::Dispatcher> dispatcher_;
    framework::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
    // Every column has its own values, so a result tells which one was read: `which` 0 gives
    // closes 10.5 and 20.5, 1 highs 11 and 21, 2 lows 9 and 19, 3 opens 10 and 20, 4 volumes 100
    // and 200.
    const std::string candles_text = serialize_candle({{1, 10, 11, 9, 10.5, 100}, {2, 20, 21, 19, 20.5, 200}});
};

TEST_F(RuntimeCommandsTest, MetadataComesBackWithSortedKeys) {
    auto got = call("extract_indicator_metadata", {{"tbcPath", "indicators/col.tbc"}});
    ASSERT_TRUE(got.ok) << got.value;
    // The 22 characters reach just past the quote that opens the first nested key, so this also
    // shows that display_settings is a non-empty object.
    EXPECT_EQ(got.value.dump().substr(0, 22), R"({"display_settings":{")");
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"display_settings", "name", "parameters", "return_type"}));
    EXPECT_EQ(got.value["parameters"][0]["default_value"].dump(), R"({"Int":14})");

    auto missing = call("extract_indicator_metadata", {{"tbcPath", "gone.tbc"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Failed to extract metadata: TBC file not found: " +
                                 (test::workspace(home) / "gone.tbc").string());
}

// A file that opens but holds no indicator, and one written with other keys.
TEST_F(RuntimeCommandsTest, MetadataOfFilesItCannotReadNamesTheCause) {
    const auto root = test::workspace(home);
    // These bytes are protected with the right keys, so decryption succeeds and the failure comes
    // from the content, which is no indicator. That separates this case from foreign.tbc, which
    // fails at decryption.
    const std::vector<std::uint8_t> junk = {1, 2, 3};
    auto secured = tbc::protect_native_module(test::test_keys(), junk);
    ASSERT_TRUE(secured);
    const auto bytes = tbc::encode_secure_tbc_file(*secured);
    quintavo::testing::write_file(root / "old.tbc", std::string(bytes.begin(), bytes.end()));
    auto other_keys = test::test_keys();
    // Flipping one bit in each key gives different keys of the same length.
    for (auto* key : {&other_keys.master_key, &other_keys.signing_key, &other_keys.verification_key}) (*key)[0] ^= 1;
    test::write_tbc(root, "foreign.tbc", test::wasm_fixture("column"), column_metadata(), other_keys);

    struct Case {
        const char* path;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"old.tbc",
         "Failed to extract metadata: Invalid .tbc file format. Please recompile your TDSL file to generate a new "
         ".tbc with metadata. Error: "},
        {"foreign.tbc", "Failed to extract metadata: Failed to decrypt TBC file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = call("extract_indicator_metadata", {{"tbcPath", c.path}});
        ASSERT_FALSE(got.ok) << got.value;
        const std::string text = got.value.get<std::string>();
        EXPECT_TRUE(text.starts_with(c.prefix)) << text;
        // Only the fixed beginning of the message is compared; the cause after it may change its
        // wording but must not be empty.
        EXPECT_GT(text.size(), c.prefix.size()) << "the cause follows";
    }
}

TEST_F(RuntimeCommandsTest, ExecuteAnswersTheRecordAsJsonText) {
    auto got = call("execute_indicator_with_params", execute_args("EXE", "1m", candles_text));
    ASSERT_TRUE(got.ok) << got.value;
    ASSERT_TRUE(got.value.is_string());
    auto record = parse_json(got.value.get<std::string>());
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["values"].dump(), "[10.0,20.0]");  // the opens
    EXPECT_EQ((*record)["timestamps"].dump(), "[1,2]");
    EXPECT_EQ((*record)["timeframe"], "1m");
    // The record is named after the file col.tbc; the metadata's own name is `Column`.
    EXPECT_EQ((*record)["indicator_name"], "col");

    auto with_null_display = execute_args("EXE", "1m", candles_text);
    // An explicit null must act like the missing key in the first call. The run time differs
    // between runs, so it is copied over before the two records are compared.
    with_null_display["userDisplaySettings"] = nullptr;
    auto again = call("execute_indicator_with_params", with_null_display);
    ASSERT_TRUE(again.ok);
    auto second = *parse_json(again.value.get<std::string>());
    second["execution_time_ms"] = (*record)["execution_time_ms"];
    EXPECT_EQ(second, *record);
}

TEST_F(RuntimeCommandsTest, ExecuteTakesCachedCandlesUnderTheLadderNameFirst) {
    // The two entries differ in length and values, which makes the choice visible: a request for
    // 1m answers [7.0] from M1, where the 1m entry would give [8.0,9.0].
    cache_->update_global_cache("CMDBTC", "M1", {{1, 7, 7, 7, 7, 7}});
    cache_->update_global_cache("CMDBTC", "1m", {{1, 8, 8, 8, 8, 8}, {2, 9, 9, 9, 9, 9}});
    for (const char* empty : {"", "[]"}) {
        auto got = call("execute_indicator_with_params", execute_args("CMDBTC", "1m", empty));
        ASSERT_TRUE(got.ok) << got.value;
        EXPECT_EQ((*parse_json(got.value.get<std::string>()))["values"].dump(), "[7.0]");
    }
    struct Case {
        Json args;
        std::string error;
    };
    // A miss names the timeframe as requested. The text `[ ]` is not one of the two spellings that
    // mean "use the cache": it is parsed and refused for holding no candles, although CMDBTC has
    // cached ones. A fractional value is refused for an Int parameter, not rounded.
    const std::vector<Case> cases = {
        {execute_args("CMDBTC", "2h", ""), "Cache miss for data: CMDBTC_2h"},
        {execute_args("NOSUCH", "1m", ""), "Cache miss for data: NOSUCH_1m"},
        {execute_args("CMDBTC", "1m", "[ ]"), "No valid OHLCV data found in JSON"},
        {Json{{"tbcPath", "indicators/col.tbc"}, {"userParameters", {{"which", 1.5}}}, {"symbol", "S"},
              {"timeframe", "1m"}, {"ohlcvData", candles_text}},
         "Invalid integer for parameter 'which'"},
        {Json{{"tbcPath", "indicators/col.tbc"}, {"userParameters", "x"}, {"symbol", "S"}, {"timeframe", "1m"},
              {"ohlcvData", candles_text}},
         invalid_args("userParameters", "execute_indicator_with_params", "invalid type: string \"x\", expected a map")},
        {Json{{"tbcPath", "indicators/col.tbc"}, {"userParameters", Json::object()}, {"timeframe", "1m"},
              {"ohlcvData", candles_text}},
         invalid_args("symbol", "execute_indicator_with_params",
                      "command execute_indicator_with_params missing required key symbol")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto got = call("execute_indicator_with_params", c.args);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.value, c.error);
    }
}

TEST_F(RuntimeCommandsTest, BatchAnswersOneOutcomePerRequest) {
    // Two requests are objects and the third is a row, whose five elements are given by position.
    // The second names a file that does not exist; its failure must stay in its own slot as Err
    // while the batch as a whole succeeds.
    Json requests = Json::array({Json{{"tbc_path", "indicators/col.tbc"}, {"parameters", {{"which", 0}}}},
                                 Json{{"tbc_path", "nope.tbc"}, {"parameters", Json::object()}},
                                 Json::array({"indicators/col.tbc", {{"which", 4}}, nullptr, nullptr,
                                              {{"timestamp", 3}, {"open", 1}, {"high", 1}, {"low", 1},
                                               {"close", 1}, {"volume", 1}}})});
    auto got = call("batch_execute_indicators",
                    {{"requests", requests}, {"symbol", "BAT"}, {"timeframe", "M1"}, {"ohlcvData", candles_text}});
    ASSERT_TRUE(got.ok) << got.value;
    ASSERT_EQ(got.value.size(), 3u);
    // The first request carries no forming candle: the third one's is ignored.
    EXPECT_EQ(got.value[0]["Ok"]["values"].dump(), "[10.5,20.5]");
    EXPECT_TRUE(got.value[1]["Err"].get<std::string>().starts_with("TBC file not found: "));
    EXPECT_EQ(got.value[2]["Ok"]["values"].dump(), "[100.0,200.0]");
}

// The second batch takes up its requests by what they took in the first
// (the failing one, the quickest, last): the answer is the same, in request
// order.
TEST_F(RuntimeCommandsTest, BatchAnswersInRequestOrderWhateverOrderItsRequestsRan) {
    Json requests = Json::array();
    requests.push_back(Json{{"tbc_path", "nope.tbc"}, {"parameters", Json::object()}});
    // This order matches `values` below: closes, volumes, highs, opens, lows. Every request has a
    // different result, so a swapped slot would show.
    for (int which : {0, 4, 1, 3, 2})
        requests.push_back(Json{{"tbc_path", "indicators/col.tbc"}, {"parameters", {{"which", which}}}});
    const Json args{{"requests", requests}, {"symbol", "ORDER"}, {"timeframe", "M1"}, {"ohlcvData", candles_text}};
    // Works on its own copy of the answer and removes the one field that varies between runs. Err
    // outcomes have no such field and stay as they are.
    const auto without_times = [](Json answer) {
        for (auto& outcome : answer)
            if (outcome.contains("Ok")) outcome["Ok"].erase("execution_time_ms");
        return answer;
    };
    auto first = call("batch_execute_indicators", args);
    ASSERT_TRUE(first.ok) << first.value;
    ASSERT_EQ(first.value.size(), 6u);
    EXPECT_TRUE(first.value[0]["Err"].get<std::string>().starts_with("TBC file not found: "));
    const char* values[] = {"[10.5,20.5]", "[100.0,200.0]", "[11.0,21.0]", "[10.0,20.0]", "[9.0,19.0]"};
    // Slot 0 belongs to the failing request, so the columns start at slot 1.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(first.value[i + 1]["Ok"]["values"].dump(), values[i]) << i;
    for (int round = 0; round < 2; ++round) {
        auto again = call("batch_execute_indicators", args);
        ASSERT_TRUE(again.ok) << again.value;
        EXPECT_EQ(without_times(again.value).dump(), without_times(first.value).dump());
    }
}

TEST_F(RuntimeCommandsTest, BatchResolvesItsCandlesBeforeAnyRequest) {
    cache_->update_global_cache("BATBTC", "M1", {{1, 7, 7, 7, 7, 7}});
    struct Case {
        Json args;
        bool ok;
        std::string answer;
    };
    const Json none = Json::array();
    // With no requests a cache hit answers an empty list, yet a cache miss or malformed candle
    // text still fails the batch. In the last two cases the arguments are refused while being
    // read, so it does not matter that a.tbc does not exist.
    const std::vector<Case> cases = {
        {{{"requests", none}, {"symbol", "BATBTC"}, {"timeframe", "M1"}, {"ohlcvData", ""}}, true, "[]"},
        // No ladder name here: the 1m key is looked up as it is.
        {{{"requests", none}, {"symbol", "BATBTC"}, {"timeframe", "1m"}, {"ohlcvData", "[]"}}, false,
         "Batch cache miss for data: BATBTC_1m"},
        {{{"requests", none}, {"symbol", "BATBTC"}, {"timeframe", "M1"}, {"ohlcvData", "{"}}, false, ""},
        {{{"requests", Json::array({Json::array({"a.tbc", Json::object(), nullptr, nullptr})})},
          {"symbol", "BATBTC"}, {"timeframe", "M1"}, {"ohlcvData", ""}},
         false,
         invalid_args("requests", "batch_execute_indicators",
                      "invalid length 4, expected struct BatchIndicatorRequest with 5 elements")},
        {{{"requests", Json::array({Json{{"tbc_path", "a.tbc"}, {"parameters", Json::object()}, {"start_index", 2.5}}})},
          {"symbol", "BATBTC"}, {"timeframe", "M1"}, {"ohlcvData", ""}},
         false,
         invalid_args("requests", "batch_execute_indicators", "invalid type: floating point `2.5`, expected i32")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto got = call("batch_execute_indicators", c.args);
        EXPECT_EQ(got.ok, c.ok);
        // An empty `answer` stands for a parse failure, of which just the fixed prefix is checked
        // because the parser's own words follow it.
        if (c.answer.empty()) EXPECT_TRUE(got.value.get<std::string>().starts_with("Failed to parse OHLCV JSON: "));
        else if (c.ok) EXPECT_EQ(got.value.dump(), c.answer);
        else EXPECT_EQ(got.value, c.answer);
    }
}

// A compiled file whose last change has settled is known again by its
// stamp, unread; a file rewritten in place (same size, its modification
// time put back), or another file put in its place, is read again and its
// own module runs, never the one decoded before.
TEST_F(RuntimeCommandsTest, BatchKnowsASettledFileByItsStampAndReadsAChangedOneAgain) {
    const auto file = test::workspace(home) / "indicators" / "col.tbc";
    const auto size = std::filesystem::file_size(file);
    const auto mtime = std::filesystem::last_write_time(file);
    // The same module with one operand changed: `which` 0 reads the highs.
    auto highs = test::wasm_fixture("column");
    const std::vector<std::uint8_t> operands = {0x20, 0x00, 0x20, 0x01, 0x20, 0x02};
    // The search locates the bytes to patch, and the assertion stops the test if the fixture no
    // longer contains them. Changing a byte in place keeps the module's length, which the equal
    // file size below depends on.
    const auto at = std::search(highs.begin(), highs.end(), operands.begin(), operands.end());
    ASSERT_NE(at, highs.end());
    at[1] = 0x01;
    // Rewrites the file with another module, then restores its modification time. With the size
    // checked to be equal as well, neither of the two can give the change away.
    const auto write_in_place = [&](const std::vector<std::uint8_t>& module) {
        test::write_tbc(test::workspace(home), "indicators/col.tbc", module, column_metadata());
        ASSERT_EQ(std::filesystem::file_size(file), size);
        std::filesystem::last_write_time(file, mtime);
    };
    // The 150 ms exceed the fixture's settle time of 100 ms.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    // Returns the values as text, or the error text if the call failed, so a mismatch prints what
    // came back.
    const auto batch = [&] {
        const Json requests = Json::array({Json{{"tbc_path", "indicators/col.tbc"}, {"parameters", {{"which", 0}}}}});
        auto got = call("batch_execute_indicators",
                        {{"requests", requests}, {"symbol", "STAMP"}, {"timeframe", "M1"}, {"ohlcvData", candles_text}});
        EXPECT_TRUE(got.ok) << got.value;
        return got.ok ? got.value[0]["Ok"]["values"].dump() : got.value.dump();
    };
    const auto reads = [&] { return indicators_->cache_counts().file_reads; };
    const std::string closes = "[10.5,20.5]", high_values = "[11.0,21.0]";

    // The constructor has only just written the file, so its stamp must settle before the first
    // batch; otherwise the second batch could not rely on it, and the count might not stay at 1.
    settle();
    EXPECT_EQ(batch(), closes);
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(batch(), closes);
    EXPECT_EQ(reads(), 1u);  // known by its stamp

    write_in_place(highs);
    EXPECT_EQ(batch(), high_values);
    // The second read happens although size and modification time are as before, so the stamp must
    // rest on more than those two.
    EXPECT_EQ(reads(), 2u);
    // Changed again before its stamp settled: only its bytes can tell.
    write_in_place(test::wasm_fixture("column"));
    EXPECT_EQ(batch(), closes);
    EXPECT_EQ(batch(), closes);

    settle();
    EXPECT_EQ(batch(), closes);
    // The count is taken after one batch on the settled file, because that batch may still have to
    // read it. From here on an unchanged file must add no reads.
    const auto settled_reads = reads();
    EXPECT_EQ(batch(), closes);
    EXPECT_EQ(reads(), settled_reads);

    // Another file renamed into its place.
    test::write_tbc(test::workspace(home), "indicators/col.next", highs, column_metadata());
    std::filesystem::last_write_time(file.parent_path() / "col.next", mtime);
    std::filesystem::rename(file.parent_path() / "col.next", file);
    settle();
    EXPECT_EQ(batch(), high_values);
    EXPECT_EQ(batch(), high_values);
    // Two batches cost exactly one read: the first notices the other file, the second knows it by
    // its stamp.
    EXPECT_EQ(reads(), settled_reads + 1);
}

}  // namespace
}  // namespace quintavo::runtime::commands_test
