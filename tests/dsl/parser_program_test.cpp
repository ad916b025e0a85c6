#include <gtest/gtest.h>

#include "parse_support.h"
#include "support/log_capture.h"

namespace quintavo::dsl {
namespace {

using testing::at;
using testing::parse;

// Captures the parser's progress lines for the life of the scope.
TEST(ParserProgram, EmptySourcesGiveAnEmptyProgram) {
    for (const std::string_view source : {"", "\n\n", "// only a comment\n/* and another */\r\n"}) {
        const auto parsed = parse(source);
        EXPECT_TRUE(parsed.errors.empty()) << source;
        EXPECT_EQ(parsed.tree, "") << source;
    }
}

TEST(ParserProgram, TopLevelStatementsBecomeWrapperFunctions) {
    quintavo::testing::LogCapture log;
    EXPECT_EQ(parse("x = 1;").tree, "(function temp_function Void [] {(Assign x 1.0)})");
    EXPECT_TRUE(log.lines().empty());
}

TEST(ParserProgram, FunctionsWithRecursionAndOverloadSignatures) {
    struct Case {
        std::string_view source;
        std::string tree;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"double f(int a, double b) { return f(a, b); }",
         "(function f Double [(Int a) (Double b)] recursive f_int_double {(return (call f a b))})",
         "✅ Parser: Parsed custom function declaration with type: f (recursive: true, overload: "
         "Some(\"f_int_double\"))"},
        {"double g() { return h(1); }", "(function g Double [] {(return (call h 1.0))})",
         "✅ Parser: Parsed custom function declaration with type: g (recursive: false, overload: None)"},
        {"double f() { double x = f(); return x; }",
         "(function f Double [] {(var x Double (call f)) (return x)})",
         "✅ Parser: Parsed custom function declaration with type: f (recursive: false, overload: None)"},
        {"double f(Point a) { return a.f(); }", "(function f Double [(UserDefined(\"Point\") a)] f_unknown {(return "
                                                "(call (. a f)))})",
         "✅ Parser: Parsed custom function declaration with type: f (recursive: false, overload: "
         "Some(\"f_unknown\"))"},
        {"void f(bool b = true, string s = \"x\") { if (b) { f(false); } }",
         "(function f Void [(Bool b true) (String s \"x\")] recursive f_bool_string {(if b {(call f false)})})",
         "✅ Parser: Parsed custom function declaration with type: f (recursive: true, overload: "
         "Some(\"f_bool_string\"))"},
        {"int f(int n) { for (; n > 0; n = f(n)) { } return 0; }",
         "(function f Int [(Int n)] recursive f_int {(for _ (Greater n 0.0) (Assign n (call f n)) {}) (return 0.0)})",
         "✅ Parser: Parsed custom function declaration with type: f (recursive: true, overload: Some(\"f_int\"))"},
        {"int f() { g(-f()); }", "(function f Int [] recursive {(call g (Minus (call f)))})",
         "✅ Parser: Parsed custom function declaration with type: f (recursive: true, overload: None)"},
        {"int f() { f = 1; }", "(function f Int [] {(Assign f 1.0)})",
         "✅ Parser: Parsed custom function declaration with type: f (recursive: false, overload: None)"},
    };
    for (const auto& c : cases) {
        quintavo::testing::LogCapture log;
        EXPECT_EQ(parse(c.source).tree, c.tree) << c.source;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.source;
    }
}

TEST(ParserProgram, Structures) {
    quintavo::testing::LogCapture log;
    EXPECT_EQ(parse("struct P { private double x = 1; int y; }").tree,
              "(struct P [(Private Double x 1.0) (Public Int y)] [])");
    EXPECT_EQ(parse("struct Q {\n  protected Point origin;\n\n}").tree, "(struct Q [(Protected UserDefined(\"Point\") "
                                                                         "origin)] [])");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"✅ Parser: Parsed struct declaration: P with 2 fields and 0 methods",
                                                   "✅ Parser: Parsed struct declaration: Q with 1 fields and 0 methods"}));
}

TEST(ParserProgram, DeclarationErrors) {
    struct Case {
        std::string_view source;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"struct P { int x;", {"UnexpectedToken { expected: [RightBrace], found: EOF, position: " + at(1, 18, 17) + " }"}},
        {"struct P {\n// note\n}",
         {"InvalidVariableDeclaration { message: \"Expected type keyword, found Comment(\\\" note\\\")\", position: " +
          at(2, 1, 11) + " }"}},
        {"struct 5 { }",
         {"InvalidTradingSyntax { message: \"Expected struct name after 'struct'\", position: " + at(1, 8, 7) + " }"}},
        {"struct P { int 5; }",
         {"InvalidTradingSyntax { message: \"Expected field name after type\", position: " + at(1, 16, 15) + " }",
          // Recovery stops after the semicolon: the closing brace is an item of its own.
          "InvalidExpression { message: \"Unexpected token: RightBrace\", position: " + at(1, 19, 18) + " }"}},
        {"double f(int a,) { }",
         {"InvalidVariableDeclaration { message: \"Expected type keyword, found RightParen\", position: " +
          at(1, 16, 15) + " }"}},
        {"double f(int) { }",
         {"InvalidTradingSyntax { message: \"Expected parameter name after type\", position: " + at(1, 13, 12) +
          " }"}},
        {"double f(int a", {"UnexpectedToken { expected: [RightParen], found: EOF, position: " + at(1, 15, 14) + " }"}},
        {"double f(", {"UnexpectedEOF { expected: [Int, Double, Bool, String], position: " + at(1, 10, 9) + " }"}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.source);
        EXPECT_EQ(parsed.tree, "") << c.source;
        EXPECT_EQ(parsed.errors, c.errors) << c.source;
    }
}

TEST(ParserProgram, RecoveryReportsEveryErrorInOrder) {
    // The error is recorded, the parser skips past the semicolon, and the next
    // item parses normally; any error at all means no program.
    const auto one = parse(";\nx = 1;");
    EXPECT_EQ(one.tree, "");
    EXPECT_EQ(one.errors, (std::vector<std::string>{"InvalidExpression { message: \"Unexpected token: Semicolon\", "
                                                    "position: " + at(1, 1, 0) + " }"}));

    const auto two = parse("int 5;\ny = ;\nz = 1;\nreturn");
    EXPECT_EQ(two.errors,
              (std::vector<std::string>{
                  "InvalidVariableDeclaration { message: \"Expected variable name after type\", position: " +
                      at(1, 5, 4) + " }",
                  "InvalidExpression { message: \"Unexpected token: Semicolon\", position: " + at(2, 5, 11) + " }",
                  "InvalidExpression { message: \"Unexpected token: EOF\", position: " + at(4, 7, 26) + " }"}));

    // Synchronisation stops at statement keywords and blocks, so an error
    // inside one item does not swallow the next.
    const auto keyword = parse("x = (1 + \nif (a) { b = ; }\nindicator \"I\" { calculate() { return 1; } }");
    EXPECT_EQ(keyword.errors,
              (std::vector<std::string>{
                  "InvalidExpression { message: \"Unexpected token: Newline\", position: " + at(1, 10, 9) + " }",
                  "InvalidExpression { message: \"Unexpected token: Semicolon\", position: " + at(2, 14, 23) + " }",
                  "InvalidExpression { message: \"Unexpected token: RightBrace\", position: " + at(2, 16, 25) + " }"}));
}

}  // namespace
}  // namespace quintavo::dsl
