/*
 * Short TDSL sources go through the parser, and the printed tree or the error text must match to
 * the letter. Most cases are tables of source and expected text given to expect_statements; the
 * rest call parse and see the whole program, in which each top-level statement is wrapped in its
 * own temp_function. The last two tests tokenize a source, relabel some identifiers as keywords
 * and hand the list to parse_program directly. They also capture the log, because the parser
 * reports the constructs it finishes there.
 */
#include <gtest/gtest.h>

#include "parse_support.h"
#include "support/log_capture.h"

namespace quintavo::dsl {
namespace {

using testing::at;
using testing::expect_statements;
using testing::parse;

// A name followed by another name declares a variable of a user-defined type, whatever its
// capitals, while a name followed by a parenthesis is a call. The declared name goes through the
// aliases too, so "vol" is stored as "volume".
TEST(ParserStatements, Declarations) {
    // An array keeps its size only when that is a number literal: "n" and "-1" both give None. A
    // literal is cut to a whole number, 2.7 to 2, and one too large stops at the 64-bit maximum,
    // as 1e30 does. The arguments of at are line, column and offset, the first two counted from 1
    // and the offset from 0: the dot in "Point p.x;" is column 8, offset 7.
    expect_statements({
        {"double x = 1;", "(var x Double 1.0)"},
        {"int n;", "(var n Int)"},
        {"auto a = f();", "(var a Auto (call f))"},
        {"double prices[20];", "(var prices Array(Double, Some(20)))"},
        {"double buf[];", "(var buf Array(Double, None))"},
        {"double buf[n];", "(var buf Array(Double, None))"},
        {"double x[2.7];", "(var x Array(Double, Some(2)))"},
        {"double y[-1];", "(var y Array(Double, None))"},
        {"double z[1e30] = 0;", "(var z Array(Double, Some(18446744073709551615)) 0.0)"},
        {"double close = 1;", "(var close Double 1.0)"},
        {"double vol = 1;", "(var volume Double 1.0)"},
        {"MyStruct s;", "(var s UserDefined(\"MyStruct\"))"},
        {"myType x = 1;", "(var x UserDefined(\"myType\") 1.0)"},
        {"Point p.x;", "error: UnexpectedToken { expected: [Semicolon], found: Dot, position: " + at(1, 8, 7) + " }"},
        {"MyStruct(s);", "(call MyStruct s)"},
    });
    // sum x is no declaration: two expression statements on one line.
    EXPECT_EQ(parse("sum x;").tree, "(function temp_function Void [] {sum})\n(function temp_function Void [] {x})");
}

TEST(ParserStatements, ControlFlow) {
    // An omitted part of a for prints as _, and only a braced body prints inside {}. An else
    // belongs to the nearest if that has none, so in "if (a) if (b) x; else y;" the y hangs on b.
    // break and continue may end the input without a semicolon, which return with a value may not.
    expect_statements({
        {"if (a) x = 1; else x = 2;", "(if a (Assign x 1.0) (Assign x 2.0))"},
        {"if (a) { x = 1; } else { x = 2; }", "(if a {(Assign x 1.0)} {(Assign x 2.0)})"},
        {"if (a) if (b) x; else y;", "(if a (if b x y))"},
        // An else-if ladder nests each step in the one before it.
        {"if (a) x; else if (b) y; else if (c) z; else w;", "(if a x (if b y (if c z w)))"},
        {"if (a) x; else if (b) y;", "(if a x (if b y))"},
        {"if (a) x; else if (b) if (c) y; else z;", "(if a x (if b (if c y z)))"},
        {"while (i < 3) { i += 1; }", "(while (Less i 3.0) {(PlusAssign i 1.0)})"},
        {"for (int i = 0; i < 10; i += 1) { }", "(for (var i Int 0.0) (Less i 10.0) (PlusAssign i 1.0) {})"},
        {"for (; i < 10; i += 1) { }", "(for _ (Less i 10.0) (PlusAssign i 1.0) {})"},
        {"for (;;) { break; }", "(for _ _ _ {(break)})"},
        {"for (i = 0; i < 3;) continue", "(for (Assign i 0.0) (Less i 3.0) _ (continue))"},
        {"{ x = 1\n y = 2 // note\n }", "{(Assign x 1.0) (Assign y 2.0)}"},
        {"return;", "(return)"},
        {"return x + 1;", "(return (Add x 1.0))"},
        {"return [a, b];", "(return [a b])"},
        {"return [];", "(return [])"},
        {"break", "(break)"},
        {"continue;", "(continue)"},
    });
}

TEST(ParserStatements, LineBreaksEndStatements) {
    // A statement also ends where its expression cannot go on, so "x = 1 y = 2" gives two
    // functions without any separator.
    EXPECT_EQ(parse("x = 1\n").tree, "(function temp_function Void [] {(Assign x 1.0)})");
    EXPECT_EQ(parse("x = 1 y = 2").tree,
              "(function temp_function Void [] {(Assign x 1.0)})\n(function temp_function Void [] {(Assign y 2.0)})");

    // The line break after the closing brace ends the if, so the else starts a statement of its
    // own and is rejected. It stands at offset 11: eight characters, a break, the brace and
    // another break come before it.
    const auto else_on_next_line = parse("if (a) {\n}\nelse {\n}");
    ASSERT_EQ(else_on_next_line.errors.size(), 1u);
    EXPECT_EQ(else_on_next_line.errors[0],
              "InvalidExpression { message: \"Unexpected token: Else\", position: " + at(3, 1, 11) + " }");

    // The branch must begin on the line of the condition. Line breaks are skipped inside braces,
    // but here the break itself, at offset 6, is taken as the start of the branch.
    const auto branch_on_next_line = parse("if (a)\nx = 1;");
    ASSERT_EQ(branch_on_next_line.errors.size(), 1u);
    EXPECT_EQ(branch_on_next_line.errors[0],
              "InvalidExpression { message: \"Unexpected token: Newline\", position: " + at(1, 7, 6) + " }");
}

// An error at the end of the input mostly points one past the last character, as offset 8 for
// "return x". "x = " differs: it names the last token read, the Assign at offset 2. In the for
// loop "i++" is lexed as Increment, but the step ends at "i", so a closing parenthesis is expected
// there.
TEST(ParserStatements, Errors) {
    expect_statements({
        {"return x", "error: UnexpectedToken { expected: [Semicolon], found: EOF, position: " + at(1, 9, 8) + " }"},
        {"for (int i = 0; i < 10; i++) { }",
         "error: UnexpectedToken { expected: [RightParen], found: Increment, position: " + at(1, 26, 25) + " }"},
        {"int 5;", "error: InvalidVariableDeclaration { message: \"Expected variable name after type\", position: " +
                       at(1, 5, 4) + " }"},
        {"int", "error: InvalidVariableDeclaration { message: \"Expected variable name after type\", position: " +
                    at(1, 4, 3) + " }"},
        {";", "error: InvalidExpression { message: \"Unexpected token: Semicolon\", position: " + at(1, 1, 0) + " }"},
        {"x = ;", "error: InvalidExpression { message: \"Unexpected token: Semicolon\", position: " + at(1, 5, 4) +
                      " }"},
        {"x = ", "error: InvalidExpression { message: \"Unexpected token: Assign\", position: " + at(1, 3, 2) + " }"},
        {"if a", "error: UnexpectedToken { expected: [LeftParen], found: Identifier(\"a\"), position: " +
                     at(1, 4, 3) + " }"},
        {"{ x = 1;", "error: UnexpectedToken { expected: [RightBrace], found: EOF, position: " + at(1, 9, 8) + " }"},
    });
}

// The try and throw statements are reached only by token lists that hold
// those kinds: from source text the words are identifiers.
std::vector<Token> tokens_with_keywords(std::string_view source) {
    auto tokens = tokenize(testing::keywords(), source);
    EXPECT_TRUE(tokens);
    for (auto& token : *tokens) {
        // Other tokens keep their kind, so a string literal that spells "try" does not become a
        // keyword.
        if (!token.token_type.is(TokenKind::Identifier)) continue;
        const auto& text = token.token_type.text_value();
        if (text == "try") token.token_type = TokenKind::Try;
        if (text == "catch") token.token_type = TokenKind::Catch;
        if (text == "finally") token.token_type = TokenKind::Finally;
        if (text == "throw") token.token_type = TokenKind::Throw;
        if (text == "function") token.token_type = TokenKind::Function;
    }
    return *tokens;
}

TEST(ParserStatements, TryCatchAndThrowFromKeywordTokens) {
    // The capture has to exist before the parse, which writes the lines compared at the end.
    quintavo::testing::LogCapture log;
    const auto program = parse_program(tokens_with_keywords(
        "try { f(); } catch (Error e) { throw e; } catch () { throw; } finally { x = 1; }\n"
        "try { } \n"
        "throw e"));
    const auto lines = log.lines();
    ASSERT_TRUE(program);
    // A catch may have a type and a name or empty parentheses, a throw may stand without a value,
    // and a try needs neither catch nor finally. The line breaks separate three top-level
    // statements, hence three functions.
    EXPECT_EQ(testing::print(*program),
              "(function temp_function Void [] {(try {(call f)} (catch UserDefined(\"Error\") e {(throw e)}) "
              "(catch {(throw)}) (finally {(Assign x 1.0)}))})\n"
              "(function temp_function Void [] {(try {})})\n"
              "(function temp_function Void [] {(throw e)})");
    // The finally block is not counted as a clause, and throw logs nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"✅ Parser: Parsed try-catch statement with 2 catch clauses",
                                               "✅ Parser: Parsed try-catch statement with 0 catch clauses"}));
}

// "twice" is marked recursive because its body calls its own name. Its overload name is built from
// the function name and the parameter type: "get" has a return type but no parameters, and gets
// None.
TEST(ParserStatements, KeywordFunctionsAndMethodsFromKeywordTokens) {
    quintavo::testing::LogCapture log;
    const auto program = parse_program(tokens_with_keywords(
        "function double twice(double x) { return twice(x) * 2; }\n"
        "struct P { public function int get() { return 1; } }"));
    const auto lines = log.lines();
    ASSERT_TRUE(program);
    EXPECT_EQ(testing::print(*program),
              "(function twice Double [(Double x)] recursive twice_double {(return (Multiply (call twice x) 2.0))})\n"
              "(struct P [] [(function get Int [] {(return 1.0)})])");
    // A method is logged before its struct, since the struct is finished only after its members.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "✅ Parser: Parsed custom function declaration: twice (recursive: true, overload: "
                         "Some(\"twice_double\"))",
                         "✅ Parser: Parsed custom function declaration: get (recursive: false, overload: None)",
                         "✅ Parser: Parsed struct declaration: P with 0 fields and 1 methods"}));
}

}  // namespace
}  // namespace quintavo::dsl
