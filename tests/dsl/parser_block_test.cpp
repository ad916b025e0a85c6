#include <gtest/gtest.h>

#include "parse_support.h"
#include "support/log_capture.h"

namespace quintavo::dsl {
namespace {

using testing::at;
using testing::parse;

struct Case {
    std::string_view source;
    std::string expected;  // the printed item, or "error: " and the first error
};

void expect_items(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto parsed = parse(c.source);
        EXPECT_EQ(parsed.errors.empty() ? parsed.tree : "error: " + parsed.errors.front(), c.expected)
            << "source: " << c.source;
    }
}

const std::string kNoDisplay = "(display Line)";

TEST(ParserStrategy, Sections) {
    expect_items({
        {"strategy \"S\" { version: \"1.0\" author: \"me\" }",
         "(strategy \"S\" version:\"1.0\" author:\"me\" description:_ [])"},
        {"strategy \"S\" {\n version: \"1\"\n version: \"2\"\n description: \"d\"\n}",
         "(strategy \"S\" version:\"2\" author:_ description:\"d\" [])"},
        {"strategy \"S\" { process_bar() { x = 1; } }",
         "(strategy \"S\" version:_ author:_ description:_ [] (processbar ProcessBar {(Assign x 1.0)}))"},
        {"strategy \"\" { initialize() { } process_tick() { } shutdown() { } process_timer() { } initialize() { } }",
         "(strategy \"\" version:_ author:_ description:_ [] (initialize Initialize {}) (processtick ProcessTick {}) "
         "(shutdown Shutdown {}) (processtimer ProcessTimer {}) (initialize Initialize {}))"},
        {"strategy \"S\" { parameters { int fast = 12; double slow; } parameters { bool on = true; } }",
         "(strategy \"S\" version:_ author:_ description:_ [(Int fast 12.0) (Double slow) (Bool on true)])"},
    });
}

TEST(ParserStrategy, Errors) {
    expect_items({
        {"strategy \"S\" { version: \"1.0\"; }",
         "error: InvalidTradingSyntax { message: \"Unexpected token in strategy block\", position: " + at(1, 30, 29) +
             " }"},
        {"strategy \"S\" {\n// note\n}",
         "error: InvalidTradingSyntax { message: \"Unexpected token in strategy block\", position: " + at(2, 1, 15) +
             " }"},
        {"strategy \"S\" { foo: 1 }",
         "error: InvalidTradingSyntax { message: \"Unexpected field 'foo' in strategy block\", position: " +
             at(1, 16, 15) + " }"},
        {"strategy S { }",
         "error: InvalidTradingSyntax { message: \"Expected strategy name as string literal\", position: " +
             at(1, 10, 9) + " }"},
        {"strategy \"S\" { author: me }",
         "error: InvalidTradingSyntax { message: \"Expected string literal for author\", position: " + at(1, 24, 23) +
             " }"},
        {"strategy \"S\" { version \"1\" }",
         "error: UnexpectedToken { expected: [Colon], found: StringLiteral(\"1\"), position: " + at(1, 24, 23) + " }"},
        {"strategy \"S\" { parameters { int 5; } }",
         "error: InvalidTradingSyntax { message: \"Expected parameter name\", position: " + at(1, 33, 32) + " }"},
        {"strategy \"S\" {", "error: UnexpectedToken { expected: [RightBrace], found: EOF, position: " +
                                 at(1, 15, 14) + " }"},
    });
}

TEST(ParserIndicator, Sections) {
    expect_items({
        {"indicator \"I\" { }", "(indicator \"I\" [] " + kNoDisplay + " [] {})"},
        {"indicator \"I\" { foo bar 1 2; calculate() { } }", "(indicator \"I\" [] " + kNoDisplay + " [] {})"},
        {"indicator \"I\" {\n// note\n; 5 calculate() { return 1; } }",
         "(indicator \"I\" [] " + kNoDisplay + " [] {(return 1.0)})"},
        {"indicator \"I\" { calculate() { return 1; } calculate() { return 2; } }",
         "(indicator \"I\" [] " + kNoDisplay + " [] {(return 2.0)})"},
        {"indicator \"I\" { state { int a; } state { double b = 1; } }",
         "(indicator \"I\" [] " + kNoDisplay + " [(Double b 1.0)] {})"},
        {"indicator \"I\" { parameters { int p = 14; } parameters { double k = 2; } }",
         "(indicator \"I\" [(Int p 14.0) (Double k 2.0)] " + kNoDisplay + " [] {})"},
        {"indicator \"I\" { display { color: \"red\" } display { outputs: 3 } }",
         "(indicator \"I\" [] (display Line color:\"red\" outputs:3) [] {})"},
    });
}

TEST(ParserIndicator, StateSection) {
    quintavo::testing::LogCapture log;
    expect_items({
        {"indicator \"I\" { state { persistent double total = 0; int n; Point p; } }",
         "(indicator \"I\" [] " + kNoDisplay + " [(persistent Double total 0.0) (Int n) (UserDefined(\"Point\") p)] {})"},
    });
    const auto lines = log.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"✅ Parser: Parsed state variable: total (persistent: true)",
                                               "✅ Parser: Parsed state variable: n (persistent: false)",
                                               "✅ Parser: Parsed state variable: p (persistent: false)"}));
    expect_items({
        {"indicator \"I\" { state { 5 x; } }",
         "error: InvalidVariableDeclaration { message: \"Expected type name for state variable\", position: " +
             at(1, 25, 24) + " }"},
        {"indicator \"I\" { state { int 5; } }",
         "error: InvalidTradingSyntax { message: \"Expected state variable name\", position: " + at(1, 29, 28) +
             " }"},
    });
}

TEST(ParserIndicator, DisplaySection) {
    const std::string head = "(indicator \"I\" [] ";
    expect_items({
        {"indicator \"I\" { display { type: \"histogram\"; color: \"red\"; levels: [30, 70]; outputs: 2.9; "
         "separate_window: true } }",
         head + "(display Histogram color:\"red\" levels:[30.0 70.0] outputs:2 separate) [] {})"},
        {"indicator \"I\" { display { type: \"area\" } }", head + kNoDisplay + " [] {})"},
        {"indicator \"I\" { display { type: \"dots\" type: 3 } }", head + "(display Dots) [] {})"},
        {"indicator \"I\" { display { levels: [1, 2 } }", head + kNoDisplay + " [] {})"},
        {"indicator \"I\" { display { levels: [10, 20] levels: [1, 2 } }",
         head + "(display Line levels:[10.0 20.0]) [] {})"},
        {"indicator \"I\" { display { levels: [] } }", head + kNoDisplay + " [] {})"},
        // Levels below zero, as oscillators have them.
        {"indicator \"I\" { display { levels: [-100, 0, 100] } }",
         head + "(display Line levels:[-100.0 0.0 100.0]) [] {})"},
        {"indicator \"I\" { display { levels: [-0.5,-2] } }", head + "(display Line levels:[-0.5 -2.0]) [] {})"},
        // A minus before anything else ends the list, which is then dropped.
        {"indicator \"I\" { display { levels: [1, - -2] } }", head + kNoDisplay + " [] {})"},
        {"indicator \"I\" { display { outputs: 5000000000; } }", head + "(display Line outputs:2147483647) [] {})"},
        // The unknown key takes the brace as its value; the section goes on
        // over what follows and ends at the block's own brace.
        {"indicator \"I\" { display { foo: } color: \"red\" } }", head + "(display Line color:\"red\") [] {})"},
        {"indicator \"I\" { display { color \"red\" } }",
         "error: UnexpectedToken { expected: [Colon], found: StringLiteral(\"red\"), position: " + at(1, 33, 32) +
             " }"},
    });
}

TEST(ParserIndicator, Buffers) {
    const std::string head = "(indicator \"I\" [] (display Line ";
    expect_items({
        {"indicator \"I\" { display { buffer[2] { } } }",
         head + "(buffer 2 \"Buffer 2\" \"blue\" 1.0 Line)) [] {})"},
        {"indicator \"I\" { display { buffer[1] { color: \"red\", width: 2, } } }",
         head + "(buffer 1 \"Buffer 1\" \"red\" 2.0 Line)) [] {})"},
        {"indicator \"I\" { display {\n buffer[0] {\n  name: \"Upper\";\n  type: \"dots\";\n  style: 4;\n }\n} }",
         "(indicator \"I\" [] (display Line (buffer 0 \"Upper\" \"blue\" 1.0 Dots)) [] {})"},
        {"indicator \"I\" { display { buffer[2.9] { ; } buffer[5000000000] { } } }",
         head + "(buffer 2 \"Buffer 2\" \"blue\" 1.0 Line) (buffer 2147483647 \"Buffer 2147483647\" \"blue\" 1.0 "
                "Line)) [] {})"},
        {"indicator \"I\" { display { buffer[1] { color: \"red\" } } }",
         "error: InvalidExpression { message: \"Expected ';' or ',' after buffer property\", position: " +
             at(1, 52, 51) + " }"},
        {"indicator \"I\" { display { buffer[\"a\"] { } } }",
         "error: InvalidExpression { message: \"Expected buffer index number\", position: " + at(1, 34, 33) + " }"},
        {"indicator \"I\" { display { buffer[-1] { } } }",
         "error: InvalidExpression { message: \"Expected buffer index number\", position: " + at(1, 34, 33) + " }"},
        {"indicator \"I\" { display { buffer[1] { ", "error: UnexpectedToken { expected: [RightBrace], found: EOF, "
                                                    "position: " + at(1, 39, 38) + " }"},
    });
}

TEST(ParserIndicator, Errors) {
    expect_items({
        {"indicator I { }",
         "error: InvalidTradingSyntax { message: \"Expected indicator name as string literal\", position: " +
             at(1, 11, 10) + " }"},
        {"indicator \"I\" { calculate { } }",
         "error: UnexpectedToken { expected: [LeftParen], found: LeftBrace, position: " + at(1, 27, 26) + " }"},
        {"indicator \"I\" { calculate() { return 1 } }",
         "error: UnexpectedToken { expected: [Semicolon], found: RightBrace, position: " + at(1, 40, 39) + " }"},
    });
}

}  // namespace
}  // namespace quintavo::dsl
