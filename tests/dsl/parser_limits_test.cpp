// Deep nesting is an error, never a stack overflow, and recovery always moves
// on: adversarial sources end in bounded time with bounded trees.
#include <gtest/gtest.h>

#include "parse_support.h"

namespace quintavo::dsl {
namespace {

using testing::at;
using testing::parse;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

const std::string kTooDeep = "Generic { message: \"Nesting deeper than 256 levels\", position: ";

TEST(ParserLimits, HundredThousandNestedParentheses) {
    const auto parsed = parse(repeat("(", 100000) + "1" + repeat(")", 100000) + ";");
    // The statement and the first expression take two levels; the 255th
    // parenthesis opens the 257th.
    EXPECT_EQ(parsed.errors, std::vector<std::string>{kTooDeep + at(1, 256, 255) + " }"});

    const auto unclosed = parse(repeat("(", 100000));
    EXPECT_EQ(unclosed.errors, std::vector<std::string>{kTooDeep + at(1, 256, 255) + " }"});
}

TEST(ParserLimits, NestingUpToTheLimitParses) {
    const auto parsed = parse(repeat("(", 250) + "x" + repeat(")", 250) + ";");
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_EQ(parsed.tree, "(function temp_function Void [] {x})");
}

// Each too-deep stretch is one error; the parser then goes on after it.
TEST(ParserLimits, EveryKindOfNestingCounts) {
    // Far beyond the limit; the hundred-thousand case is the parentheses' own test.
    constexpr std::size_t kDeep = 20000;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"blocks", repeat("{", kDeep) + repeat("}", kDeep)},
        {"if statements", repeat("if (a) ", kDeep) + "x;"},
        {"else-if chains", "if (a) x;" + repeat(" else if (a) x;", kDeep)},
        {"while loops", repeat("while (a) ", kDeep) + "x;"},
        {"prefix operators", "x = " + repeat("- ", kDeep) + "1;"},
        {"operator chains", "x = 1" + repeat(" + 1", kDeep) + ";"},
        {"assignment chains", repeat("a = ", kDeep) + "1;"},
        {"or chains", "x = a" + repeat(" || a", kDeep) + ";"},
        {"calls", "f" + repeat("()", kDeep) + ";"},
        {"indexes", "a" + repeat("[0]", kDeep) + ";"},
        {"members", "a" + repeat(".b", kDeep) + ";"},
        {"function bodies", "double f() {" + repeat("{", kDeep)},
        {"indicator bodies", "indicator \"I\" { calculate() {" + repeat("(", kDeep) + " } }"},
    };
    for (const auto& [name, source] : cases) {
        const auto parsed = parse(source);
        ASSERT_FALSE(parsed.errors.empty()) << name;
        EXPECT_EQ(parsed.errors.front().rfind(kTooDeep, 0), 0u) << name << ": " << parsed.errors.front();
    }
}

TEST(ParserLimits, RecoveryMakesProgressOnEveryToken) {
    // Each stray token is one error, and the parser gets past every one.
    const auto parsed = parse(repeat(") ;", 10000) + "x = 1;");
    EXPECT_EQ(parsed.errors.size(), 10000u);

    // A token list that breaks the lexer's promise (no EOF at its end) still
    // parses to an end.
    std::vector<Token> tokens = {Token{TokenKind::RightParen, {1, 1, 0}, 1}};
    const auto result = parse_program(tokens);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().size(), 1u);
}

}  // namespace
}  // namespace quintavo::dsl
