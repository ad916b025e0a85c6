// analyze_tdsl from source text: the stage that fails first is the one
// reported, the suite's indicators analyse cleanly, and a broken copy of each
// fails with the expected error.
#include <thread>

#include <gtest/gtest.h>

#include "dsl/indicator_sources.h"
#include "dsl/semantic/analysis.h"
#include "dsl/semantic/check_support.h"

namespace quintavo::dsl {
namespace {

using Kind = TdslPipelineError::Kind;

// Puts both outcomes into one string, so that a single comparison checks success or the full error
// text. On success only the number of items shows, not their content.
std::string analysed(std::string_view source) {
    auto result = analyze_tdsl(testing::keywords(), source);
    return result ? "ok, items: " + std::to_string(result->items.size()) : to_string(result.error());
}

// Each source holds faults for more than one stage or a fault for one particular stage, and the
// expected text shows which stage spoke. The lexer's position is a plain offset from 0: '@' is the
// fifth character of its source, so 4.
TEST(AnalyzeTdsl, FirstFailingStageIsReported) {
    // A lexical error hides the syntax error after it.
    EXPECT_EQ(analysed("x = @; y = ;"), "LexerError(\"UnexpectedCharacter { character: '@', position: 4 }\")");

    auto parse_failure = analyze_tdsl(testing::keywords(), "int 5;\ny = ;\nfoo(1);");
    ASSERT_FALSE(parse_failure);
    EXPECT_EQ(parse_failure.error().kind, Kind::ParserError);
    EXPECT_EQ(parse_failure.error().message,
              "[InvalidVariableDeclaration { message: \"Expected variable name after type\", position: "
              "TokenPosition { line: 1, column: 5, offset: 4 } }, InvalidExpression { message: \"Unexpected token: "
              "Semicolon\", position: TokenPosition { line: 2, column: 5, offset: 11 } }]");

    EXPECT_EQ(analysed("indicator \"I\" { calculate() { return foo(1); } }"),
              "SemanticError(\"UndefinedFunction { name: \\\"foo\\\", position: Some(TokenPosition { line: 1, "
              "column: 31, offset: 30 }) }\")");  // the return that calls it
    // A parameter of a type outside the basic four is refused with no position, unlike the
    // undefined function above.
    EXPECT_EQ(analysed("indicator \"I\" { parameters { void v; } calculate() { return 1; } }"),
              "SemanticError(\"InvalidIndicatorParameter { indicator: \\\"I\\\", parameter: \\\"v\\\", value: "
              "\\\"Void\\\", reason: \\\"Indicator parameters must be basic types (int, double, bool, string)\\\", "
              "position: None }\")");

    // Unchecked items analyse too: a top-level statement becomes an empty block.
    EXPECT_EQ(analysed("x = undefined_name;"), "ok, items: 1");
    // An empty source is a program of no items, not an error.
    EXPECT_EQ(analysed(""), "ok, items: 0");
}

// A parser message already quotes the tokens it names, and the pipeline error's text form quotes
// that message again. The test runs the lexer and parser by hand to get the text after one round
// of escaping, then compares it with the message and with the final text.
TEST(AnalyzeTdsl, TextsAreEscapedOnceMore) {
    const std::string_view source = "indicator \"I\" { calculate() { return 1 \"a\\\"b\\n\"; } }";
    auto tokens = tokenize(testing::keywords(), source);
    ASSERT_TRUE(tokens);
    auto parsed = parse_program(std::move(*tokens));
    ASSERT_FALSE(parsed);
    std::string inner;
    // Joined with commas, and later put in brackets, to rebuild the list form the pipeline gives
    // its parser errors.
    for (const auto& error : parsed.error()) inner += (inner.empty() ? "" : ", ") + to_string(error);
    ASSERT_NE(inner.find("StringLiteral(\"a\\\"b\\n\")"), std::string::npos) << inner;

    auto result = analyze_tdsl(testing::keywords(), source);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "[" + inner + "]");
    const std::string text = to_string(result.error());
    EXPECT_EQ(text.rfind("ParserError(\"[", 0), 0u) << text;
    // In the second round each backslash and each quote gains a backslash: the inner \" becomes
    // \\\" and the inner \n becomes \\n.
    EXPECT_NE(text.find("StringLiteral(\\\"a\\\\\\\"b\\\\n\\\")"), std::string::npos) << text;
}

TEST(AnalyzeTdsl, PipelineErrorTextForms) {
    // The errors are built directly, so the text form is tested for kinds that no source in these
    // tests produces. The nul case passes its length, 9, because a string made from the bare
    // literal would end at the nul and hold only the first three characters. The bell has no short
    // escape here and is written by its code.
    const std::pair<TdslPipelineError, std::string> cases[] = {
        {{Kind::CompilerError, "plain"}, "CompilerError(\"plain\")"},
        {{Kind::CodeGenError, "tab\tquote\" back\\"}, "CodeGenError(\"tab\\tquote\\\" back\\\\\")"},
        {{Kind::RuntimeError, std::string("nul\0bell\a", 9)}, "RuntimeError(\"nul\\0bell\\u{7}\")"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

TEST(AnalyzeTdsl, SuiteIndicatorsAnalyse) {
    const std::pair<std::string_view, std::string_view> indicators[] = {
        {testing::kSmaSource, "SMA"},
        {testing::kEmaSource, "EMA"},
        {testing::kRsiSource, "RSI"},
        {testing::kMacdSource, "MACD"},
        {testing::kBollingerSource, "Bollinger Bands"},
    };
    // The asserts come before each access they protect: items[0] needs an item, and as() gives a
    // null pointer when the item is of another kind. The return type is Double for every
    // indicator, even for MACD, whose calculate returns three series, so this field does not
    // describe what the body returns.
    for (const auto& [source, name] : indicators) {
        auto result = analyze_tdsl(testing::keywords(), source);
        ASSERT_TRUE(result) << name << ": " << to_string(result.error());
        ASSERT_EQ(result->items.size(), 1u);
        const auto* indicator = result->items[0].as<TypedIndicator>();
        ASSERT_NE(indicator, nullptr);
        EXPECT_EQ(indicator->name, name);
        EXPECT_EQ(indicator->return_type, TdslType::Kind::Double);
    }
}

// Pins the whole typed tree of one real indicator. Mixed operands stay as they are, such as i:Int
// compared with n:Double or total:Double divided by period:Int, with no conversion node put
// between them. Numbers are held as doubles, so the Int default 14 prints as 14.0:Int.
TEST(AnalyzeTdsl, SmaTypedBody) {
    auto result = analyze_tdsl(testing::keywords(), testing::kSmaSource);
    ASSERT_TRUE(result) << to_string(result.error());
    const auto& indicator = *result->items[0].as<TypedIndicator>();
    ASSERT_EQ(indicator.parameters.size(), 1u);
    EXPECT_EQ(indicator.parameters[0].name, "period");
    EXPECT_EQ(testing::print(*indicator.parameters[0].default_value), "14.0:Int");
    std::vector<std::string> statements;
    for (const auto& statement : indicator.calculate) statements.push_back(testing::print(statement));
    EXPECT_EQ(statements,
              (std::vector<std::string>{
                  "(var prices Array(Double) (call close):Array(Double))",
                  "(var n Double (call length prices:Array(Double)):Double)",
                  "(var result Array(Double) (call create_array n:Double):Array(Double))",
                  "(for (var i Int (Subtract period:Int 1.0:Int):Int) (Less i:Int n:Double):Bool "
                  "(= i (Add i:Int 1.0:Int):Int):Int {(var total Double 0.0:Double) "
                  "(for (var j Int 0.0:Int) (Less j:Int period:Int):Bool (= j (Add j:Int 1.0:Int):Int):Int "
                  "{(= total (Add total:Double (index prices:Array(Double) (Subtract i:Int j:Int):Int):Double)"
                  ":Double):Double}) "
                  "(= result[i:Int] (Divide total:Double period:Int):Double):Double})",
                  "(return result:Array(Double))",
              }));
}

TEST(AnalyzeTdsl, MacdReturnsThreeSeries) {
    auto result = analyze_tdsl(testing::keywords(), testing::kMacdSource);
    ASSERT_TRUE(result) << to_string(result.error());
    const auto& calculate = result->items[0].as<TypedIndicator>()->calculate;
    ASSERT_FALSE(calculate.empty());
    // Several returned values give the statement a Tuple type with one entry for each value, in
    // order.
    EXPECT_EQ(testing::print(calculate.back()),
              "(return [macd:Array(Double) signal_line:Array(Double) histogram:Array(Double)] "
              "Tuple([Array(Double), Array(Double), Array(Double)]))");
}

// Each case swaps one snippet of a working indicator for a faulty one, so the error can come only
// from that change. Together they cover a wrong argument count, a parameter whose type is left to
// auto and so is Unknown, an unknown function, an unknown variable and an initializer of the wrong
// type.
TEST(AnalyzeTdsl, BrokenCopiesOfTheSuiteIndicatorsFail) {
    struct Mutation {
        std::string_view source;
        std::string_view from;
        std::string_view to;
        std::string error;  // the semantic error's text form
    };
    const Mutation mutations[] = {
        {testing::kSmaSource, "length(prices)", "length(prices, 1)",
         "ArgumentCountMismatch { function_name: \"length\", expected: 1, found: 2, position: Some(TokenPosition { "
         "line: 11, column: 9, offset: 190 }) }"},
        {testing::kEmaSource, "int period = 20;", "auto period = 20;",
         "InvalidIndicatorParameter { indicator: \"EMA\", parameter: \"period\", value: \"Unknown\", reason: "
         "\"Indicator parameters must be basic types (int, double, bool, string)\", position: None }"},
        {testing::kRsiSource, "max_of(change, 0)", "maximum(change, 0)",
         "UndefinedFunction { name: \"maximum\", position: Some(TokenPosition { line: 18, column: 13, offset: 454 }) }"},
        {testing::kMacdSource, "2.0 / (fast + 1)", "2.0 / (last_signal + 1)",
         "UndefinedSymbol { name: \"last_signal\", position: Some(TokenPosition { line: 25, column: 9, offset: 719 }) }"},
        {testing::kBollingerSource, "double spread =", "bool spread =",
         "TypeMismatch { expected: Bool, found: Double, position: Some(TokenPosition { line: 30, column: 13, offset: "
         "992 }), context: \"Variable 'spread' initialization\" }"},
    };
    for (const auto& m : mutations) {
        std::string source(m.source);
        const auto at = source.find(m.from);
        // If a suite source is edited and no longer holds the snippet, the test stops here and
        // names it, before replace() is given an invalid position.
        ASSERT_NE(at, std::string::npos) << m.from;
        source.replace(at, m.from.size(), m.to);
        auto result = analyze_tdsl(testing::keywords(), source);
        ASSERT_FALSE(result) << m.to;
        EXPECT_EQ(result.error().kind, Kind::SemanticError) << m.to;
        EXPECT_EQ(result.error().message, m.error) << m.to;
    }
}

// Both sources use x, but only the good one declares it. A symbol left over from the good run
// would make the bad one succeed, and the repeated runs below give such a leak the chance to show,
// since the first two calls run the bad source before the good one.
TEST(AnalyzeTdsl, AnalysesDoNotAffectEachOther) {
    const std::string bad = "indicator \"I\" { calculate() { return x; } }";
    const std::string good = "indicator \"I\" { parameters { int x = 1; } calculate() { return x; } }";
    const std::string bad_result = analysed(bad);
    const std::string good_result = analysed(good);
    EXPECT_EQ(bad_result, "SemanticError(\"UndefinedSymbol { name: \\\"x\\\", position: Some(TokenPosition { "
                          "line: 1, column: 31, offset: 30 }) }\")");
    EXPECT_EQ(good_result, "ok, items: 1");

    // The same keyword table, two threads, different sources.
    const auto repeat = [](const std::string& source, const std::string& expected, bool& same) {
        // Once a result differs, the && stops further analyses and the flag stays false.
        for (int i = 0; i < 25; ++i) same = same && analysed(source) == expected;
    };
    bool bad_same = true;
    bool good_same = true;
    // std::thread copies its arguments, so the references are wrapped explicitly. Each thread
    // writes a flag of its own, and the strings they share are only read.
    std::thread first(repeat, std::cref(bad), std::cref(bad_result), std::ref(bad_same));
    std::thread second(repeat, std::cref(good), std::cref(good_result), std::ref(good_same));
    // Both joins come before the flags are read, so the threads' writes are complete and visible.
    first.join();
    second.join();
    EXPECT_TRUE(bad_same);
    EXPECT_TRUE(good_same);
}

}  // namespace
}  // namespace quintavo::dsl
