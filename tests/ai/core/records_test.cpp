/*
 * Pins the exact text that records turn into and the exact errors their reader gives. Most tests
 * build a record by hand, pass it through json::write and compare the dumped string, so key order
 * and null handling count as much as the values. The context reader is driven the other way: JSON
 * text goes through parse_json and deserialize_ai_context, and a success is written back so that
 * it can be compared as text too. Ids and the current time differ on each run, so they are checked
 * by shape, uniqueness and bounds. The tests share no mutable state and can run in any order.
 */
#include "ai/core/records.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace quintavo::ai {
namespace {

using namespace std::chrono;

// The parameter named seconds hides the chrono type of that name inside the body, which is why
// this one is spelled out in full while nanoseconds is not.
Timestamp at(std::int64_t seconds, std::int64_t nanos) { return Timestamp(std::chrono::seconds(seconds) + nanoseconds(nanos)); }

constexpr std::int64_t kJan31At120005 = 1'738'324'805;  // 2025-01-31T12:00:05Z

TEST(TimestampText, FractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
    struct Case {
        std::int64_t nanos;
        const char* text;
    };
    // The fraction takes the shortest of three, six or nine digits that loses nothing, keeping
    // zeros within the group: 250'000'000 ns gives .250, 120'000 ns needs six digits (.000120),
    // and 100 ns needs all nine.
    const std::vector<Case> cases = {
        {0, "2025-01-31T12:00:05Z"},
        {250'000'000, "2025-01-31T12:00:05.250Z"},
        {120'000, "2025-01-31T12:00:05.000120Z"},
        {1'000'000, "2025-01-31T12:00:05.001Z"},
        {100, "2025-01-31T12:00:05.000000100Z"},
        {999'999'999, "2025-01-31T12:00:05.999999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(at(kJan31At120005, c.nanos)), c.text) << c.nanos;
    EXPECT_EQ(format_timestamp(at(0, 0)), "1970-01-01T00:00:00Z");
    // 2000 is a leap year because it divides by 400; a calendar that applied only the 100-year
    // rule would print March 1 here.
    EXPECT_EQ(format_timestamp(at(951'782'400, 0)), "2000-02-29T00:00:00Z");
}

TEST(MessageId, FreshVersionFourIds) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant. regex_match has to cover the whole id, so uppercase digits or surrounding braces
    // fail.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = new_message_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops repeats, so a size of 100 means that no two ids were equal.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(AIContextReading, ObjectsArraysAndTheirErrors) {
    struct Case {
        const char* json;
        std::string expected;  // the context written back, or the error text
    };
    // What an object with nothing but an empty open_files reads as: absent optional fields and
    // explicit nulls both come back as null.
    const std::string none = R"({"current_symbol":null,"chart_timeframe":null,"open_files":[],"trading_mode":null,)"
                             R"("chart_data":null,"market_data":null,"portfolio":null})";
    // Expected from an object with its keys in reverse and from a positional array alike, as
    // writing follows a fixed field order and not the input's.
    const std::string full = R"({"current_symbol":"BTCUSDT","chart_timeframe":"1h","open_files":["a.tdsl","b.pine"],)"
                             R"("trading_mode":"live","chart_data":"c","market_data":"m","portfolio":"p"})";
    // In an object only open_files is required; unknown keys are skipped even when repeated, while
    // a repeated known key is an error. An array is positional and must have exactly seven
    // elements: with three, reading stops at the missing fourth and reports length 3, although
    // that field could have been left out of an object.
    const std::vector<Case> cases = {
        {R"({"open_files":[]})", none},
        {R"({"open_files":[],"unknown":{"deep":[1]},"current_symbol":null})", none},
        {R"({"portfolio":"p","market_data":"m","chart_data":"c","trading_mode":"live","open_files":["a.tdsl","b.pine"],)"
         R"("chart_timeframe":"1h","current_symbol":"BTCUSDT"})",
         full},
        {R"({"current_symbol":""})", "missing field `open_files`"},
        {R"({"open_files":[],"extra":1,"extra":2})", none},
        {R"({"open_files":[],"current_symbol":"A","current_symbol":"B"})", "duplicate field `current_symbol`"},
        {R"({"open_files":[],"open_files":[]})", "duplicate field `open_files`"},
        {R"({"open_files":[],"trading_mode":5})", "invalid type: integer `5`, expected a string"},
        {R"({"open_files":["a",7]})", "invalid type: integer `7`, expected a string"},
        {R"({"open_files":null})", "invalid type: null, expected a sequence"},
        {R"(["BTCUSDT","1h",["a.tdsl","b.pine"],"live","c","m","p"])", full},
        {R"([null,null,[],null,null,null,null])", none},
        {R"([null,null,[]])", "invalid length 3, expected struct AIContext with 7 elements"},
        {R"([])", "invalid length 0, expected struct AIContext with 7 elements"},
        {R"([null,null,[],null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
        {R"([null,null,"a.tdsl",null,null,null,null])", R"(invalid type: string "a.tdsl", expected a sequence)"},
        {R"("BTCUSDT")", R"(invalid type: string "BTCUSDT", expected struct AIContext)"},
        {R"(12)", "invalid type: integer `12`, expected struct AIContext"},
        {R"(true)", "invalid type: boolean `true`, expected struct AIContext"},
        {R"(null)", "invalid type: null, expected struct AIContext"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.json);
        // Every input is well-formed JSON, duplicate keys included, so the errors in the table
        // come from deserialize_ai_context. A parse failure ends the test here, before the result
        // is dereferenced.
        ASSERT_TRUE(parsed) << c.json;
        auto context = deserialize_ai_context(*parsed);
        // One string serves both outcomes: input wrongly accepted shows its JSON against the
        // expected error, and input wrongly refused shows its error against the expected JSON.
        EXPECT_EQ(context ? json::write(*context).dump() : context.error(), c.expected) << c.json;
    }
}

TEST(AIContextDefault, NoFilesAndPaperTrading) {
    EXPECT_EQ(json::write(default_ai_context()).dump(),
              R"({"current_symbol":null,"chart_timeframe":null,"open_files":[],"trading_mode":"paper",)"
              R"("chart_data":null,"market_data":null,"portfolio":null})");
}

TEST(AIMessageJson, KeysInOrderContextNullOrWhole) {
    AIMessage message{"id-1", "hi", "user", at(kJan31At120005, 250'000'000), std::nullopt};
    EXPECT_EQ(json::write(message).dump(),
              R"({"id":"id-1","content":"hi","role":"user","timestamp":"2025-01-31T12:00:05.250Z","context":null})");
    // A plain AIContext has no trading mode and writes null for it, unlike default_ai_context(),
    // which sets "paper".
    AIContext context;
    context.current_symbol = "EURUSD";
    message.context = context;
    EXPECT_EQ(json::write(message).dump(),
              R"({"id":"id-1","content":"hi","role":"user","timestamp":"2025-01-31T12:00:05.250Z",)"
              R"("context":{"current_symbol":"EURUSD","chart_timeframe":null,"open_files":[],"trading_mode":null,)"
              R"("chart_data":null,"market_data":null,"portfolio":null}})");
}

TEST(UserMessage, FreshIdUserRoleAndNow) {
    // The two readings bracket the call, so the message's time is checked without a fixed clock;
    // equality is allowed because readings may coincide.
    const auto before = now_timestamp();
    const auto message = make_user_message("hello", default_ai_context());
    const auto after = now_timestamp();
    EXPECT_EQ(message.id.size(), 36u);
    EXPECT_EQ(message.content, "hello");
    EXPECT_EQ(message.role, "user");
    EXPECT_LE(before, message.timestamp);
    EXPECT_LE(message.timestamp, after);
    EXPECT_EQ(message.context, default_ai_context());
    // The same text sent twice still gets two ids.
    EXPECT_NE(make_user_message("hello", std::nullopt).id, message.id);
}

TEST(AIResponseJson, KeysInOrderAndEmptyActions) {
    AIResponse response{"r-1", "done", {}, at(kJan31At120005, 0), false};
    EXPECT_EQ(json::write(response).dump(),
              R"({"id":"r-1","content":"done","actions":[],"timestamp":"2025-01-31T12:00:05Z","streaming":false})");
    // The outer braces build the AIAction, the inner ones the alternative that it holds.
    response.actions.push_back({AIAction::ShowMessage{"m"}});
    response.streaming = true;
    EXPECT_EQ(json::write(response).dump(),
              R"({"id":"r-1","content":"done","actions":[{"ShowMessage":{"message":"m"}}],)"
              R"("timestamp":"2025-01-31T12:00:05Z","streaming":true})");
}

TEST(AIActionJson, EveryVariantExternallyTaggedWithFieldsInOrder) {
    struct Case {
        AIAction action;
        // Position of the alternative in the action's variant. Reordering the alternatives leaves
        // the JSON unchanged, so only this number catches it.
        std::size_t index;
        const char* json;
    };
    // Each action is an object with one key, the variant's name, around its fields. Quotes in text
    // are escaped, UpdateUI's data stays a string even when it looks like JSON, and an empty
    // parameter map is written as {} and not left out.
    const std::vector<Case> cases = {
        {{AIAction::CreateFile{"strategies/a.pine", "x"}}, 0, R"({"CreateFile":{"path":"strategies/a.pine","content":"x"}})"},
        {{AIAction::EditFile{"a", "y"}}, 1, R"({"EditFile":{"path":"a","content":"y"}})"},
        {{AIAction::ReadFile{"a"}}, 2, R"({"ReadFile":{"path":"a"}})"},
        {{AIAction::DeleteFile{"a"}}, 3, R"({"DeleteFile":{"path":"a"}})"},
        {{AIAction::AnalyzeChart{"BTCUSDT", "1h"}}, 4, R"({"AnalyzeChart":{"symbol":"BTCUSDT","timeframe":"1h"}})"},
        {{AIAction::RunBacktest{"s.tdsl", {{"period", "14"}}}}, 5,
         R"({"RunBacktest":{"strategy_path":"s.tdsl","parameters":{"period":"14"}}})"},
        {{AIAction::RunBacktest{"s.tdsl", {}}}, 5, R"({"RunBacktest":{"strategy_path":"s.tdsl","parameters":{}}})"},
        {{AIAction::PlaceOrder{"BTCUSDT", "buy", 0.5, "market"}}, 6,
         R"({"PlaceOrder":{"symbol":"BTCUSDT","side":"buy","quantity":0.5,"order_type":"market"}})"},
        {{AIAction::ShowMessage{"hi \"there\""}}, 7, R"({"ShowMessage":{"message":"hi \"there\""}})"},
        {{AIAction::UpdateUI{"panel", "{}"}}, 8, R"({"UpdateUI":{"component":"panel","data":"{}"}})"},
        {{AIAction::StreamResponse{"ch"}}, 9, R"({"StreamResponse":{"chunk":"ch"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.action.value.index(), c.index) << c.json;
        EXPECT_EQ(json::write(c.action).dump(), c.json);
    }
}

TEST(AIActionJson, BacktestParametersAreAllWritten) {
    const AIAction action{AIAction::RunBacktest{"s", {{"a", "1"}, {"b", "2"}, {"c", "3"}}}};
    const Json written = json::write(action);
    // Refers into written, which therefore has to be a named variable that outlives it.
    const Json& parameters = written["RunBacktest"]["parameters"];
    ASSERT_TRUE(parameters.is_object());
    EXPECT_EQ(parameters.size(), 3u);
    // Looking entries up by key passes whatever order they are written in; the table above has at
    // most one parameter per action, so its text comparison does not depend on that order either.
    for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(parameters.contains(key)) << key;
    // The value stays a string; a number 2 would not compare equal.
    EXPECT_EQ(parameters["b"], "2");
}

}  // namespace
}  // namespace quintavo::ai
