#include <gtest/gtest.h>

#include "parse_support.h"

namespace quintavo::dsl {
namespace {

using testing::at;
using testing::expect_statements;

TEST(ParserExpressions, PrecedenceAndAssociativity) {
    expect_statements({
        {"1 + 2 * 3;", "(Add 1.0 (Multiply 2.0 3.0))"},
        {"a - b - c;", "(Subtract (Subtract a b) c)"},
        {"(a + b) * c;", "(Multiply (Add a b) c)"},
        {"a < b < c;", "(Less (Less a b) c)"},
        {"!a && b;", "(And (Not a) b)"},
        {"-x * y;", "(Multiply (Minus x) y)"},
        {"- - x;", "(Minus (Minus x))"},
        {"+x % 2;", "(Modulo (Plus x) 2.0)"},
        {"a || b && c == d != e;", "(Or a (And b (NotEqual (Equal c d) e)))"},
        {"a <= b >= c > d;", "(Greater (GreaterEqual (LessEqual a b) c) d)"},
        {"a / b * c;", "(Multiply (Divide a b) c)"},
        {"x += 2;", "(PlusAssign x 2.0)"},
        {"a = b || c;", "(Assign a (Or b c))"},
        {"a || b = c;", "(Assign (Or a b) c)"},
        {"a = b = c;", "(Assign a (Assign b c))"},
        {"x %= y -= 1;", "(ModuloAssign x (MinusAssign y 1.0))"},
        {"((x));", "x"},
    });
}

TEST(ParserExpressions, PrimariesAndPostfix) {
    expect_statements({
        {"f(1, 2)(3);", "(call (call f 1.0 2.0) 3.0)"},
        {"f();", "(call f)"},
        {"a.b.c;", "(. (. a b) c)"},
        {"close[1];", "(index close 1.0)"},
        {"obj.items[i + 1].size();", "(call (. (index (. obj items) (Add i 1.0)) size))"},
        {"\"text\";", "\"text\""},
        {"true && false;", "(And true false)"},
        {"2.5e-3;", "0.0025"},
        // Keyword tokens that stand for market data are names in expressions.
        {"price + volume + vol + open + high + low + time;",
         "(Add (Add (Add (Add (Add (Add price volume) volume) open) high) low) time)"},
        {"buy(sell, hold, cancel, stop_loss, take_profit, trailing_stop);",
         "(call buy sell hold cancel stop_loss take_profit trailing_stop)"},
    });
}

// An expression's own error shows where it passes through unchanged, as in
// a return value; an expression statement replaces it (see the statement tests).
TEST(ParserExpressions, Errors) {
    expect_statements({
        {"return x.5;", "error: InvalidExpression { message: \"Expected member name after '.'\", position: " +
                            at(1, 10, 9) + " }"},
        {"return f(1,);", "error: InvalidExpression { message: \"Unexpected token: RightParen\", position: " +
                              at(1, 12, 11) + " }"},
        {"return (1 + 2", "error: UnexpectedToken { expected: [RightParen], found: EOF, position: " +
                              at(1, 14, 13) + " }"},
        {"return a +\nb;", "error: InvalidExpression { message: \"Unexpected token: Newline\", position: " +
                               at(1, 11, 10) + " }"},
        {"return crosses_above(a, b);",
         "error: InvalidExpression { message: \"Unexpected token: CrossesAbove\", position: " + at(1, 8, 7) + " }"},
        {"return ~x;", "error: InvalidExpression { message: \"Unexpected token: BitwiseNot\", position: " +
                           at(1, 8, 7) + " }"},
        {"return a[1;", "error: UnexpectedToken { expected: [RightBracket], found: Semicolon, position: " +
                            at(1, 11, 10) + " }"},
        {"return timestamp;", "error: InvalidExpression { message: \"Unexpected token: Timestamp\", position: " +
                                  at(1, 8, 7) + " }"},
        {"return risk_limit;", "error: InvalidExpression { message: \"Unexpected token: RiskLimit\", position: " +
                                   at(1, 8, 7) + " }"},
        // As a statement the same faults name the token where parsing stopped.
        {"x.5;", "error: InvalidExpression { message: \"Unexpected token: Number(5.0)\", position: " + at(1, 3, 2) +
                     " }"},
        {"(1 + 2", "error: InvalidExpression { message: \"Unexpected token: Number(2.0)\", position: " +
                       at(1, 6, 5) + " }"},
    });
}

TEST(ParserExpressions, TokensOutsideTheGrammarEndAnExpression) {
    const auto parsed = testing::parse("a ? b : c");
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0],
              "InvalidExpression { message: \"Unexpected token: Question\", position: " + at(1, 3, 2) + " }");

    const auto bitwise = testing::parse("a & b;");
    ASSERT_EQ(bitwise.errors.size(), 1u);
    EXPECT_EQ(bitwise.errors[0],
              "InvalidExpression { message: \"Unexpected token: BitwiseAnd\", position: " + at(1, 3, 2) + " }");
}

}  // namespace
}  // namespace quintavo::dsl
