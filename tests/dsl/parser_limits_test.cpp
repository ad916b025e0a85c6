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
const std::string kTooLong = "Generic { message: \"Operator or else-if chains deeper than 1024 levels\", position: ";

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
        {"while loops", repeat("while (a) ", kDeep) + "x;"},
        {"prefix operators", "x = " + repeat("- ", kDeep) + "1;"},
        {"function bodies", "double f() {" + repeat("{", kDeep)},
        {"indicator bodies", "indicator \"I\" { calculate() {" + repeat("(", kDeep) + " } }"},
    };
    for (const auto& [name, source] : cases) {
        const auto parsed = parse(source);
        ASSERT_FALSE(parsed.errors.empty()) << name;
        EXPECT_EQ(parsed.errors.front().rfind(kTooDeep, 0), 0u) << name << ": " << parsed.errors.front();
    }
}

// Flat chains are no nesting: a long sum, && chain, assignment chain or
// else-if ladder parses.
TEST(ParserLimits, LongFlatChainsParse) {
    constexpr std::size_t kLong = 1000;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sum", "x = 1" + repeat(" + 1", kLong) + ";"},
        {"and chain", "x = a" + repeat(" && a", kLong) + ";"},
        {"or chain", "x = a" + repeat(" || a", kLong) + ";"},
        {"assignment chain", repeat("a = ", kLong) + "1;"},
        {"assignment chain of compounds", repeat("a += b = ", kLong / 2) + "1;"},
        {"else-if ladder", "if (a) x;" + repeat(" else if (a) x;", kLong)},
        {"members", "a" + repeat(".b", kLong) + ";"},
        {"chains in nesting", "x = " + repeat("(a + a + a + ", 200) + "a" + repeat(")", 200) + ";"},
    };
    for (const auto& [name, source] : cases) {
        const auto parsed = parse(source);
        EXPECT_TRUE(parsed.errors.empty()) << name << ": " << parsed.errors.front();
    }
}

// The tree stays bounded however chains and nesting combine, so no later
// walk of it runs out of stack either.
TEST(ParserLimits, ChainsBeyondTheTreeBoundAreRefused) {
    constexpr std::size_t kDeep = 20000;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"operator chains", "x = 1" + repeat(" + 1", kDeep) + ";"},
        {"or chains", "x = a" + repeat(" || a", kDeep) + ";"},
        {"assignment chains", repeat("a = ", kDeep) + "1;"},
        {"else-if chains", "if (a) x;" + repeat(" else if (a) x;", kDeep)},
        {"calls", "f" + repeat("()", kDeep) + ";"},
        {"indexes", "a" + repeat("[0]", kDeep) + ";"},
        {"members", "a" + repeat(".b", kDeep) + ";"},
        // Each chain grows on top of the nested one: 100 levels of 20 terms.
        {"chains on nested chains", "x = " + repeat("(", 100) + "1" + repeat(")" + repeat(" + 1", 20), 100) + ";"},
        {"calls on nested calls", "x = " + repeat("(", 100) + "f" + repeat(")" + repeat("()", 20), 100) + ";"},
    };
    for (const auto& [name, source] : cases) {
        const auto parsed = parse(source);
        ASSERT_FALSE(parsed.errors.empty()) << name;
        EXPECT_EQ(parsed.errors.front().rfind(kTooLong, 0), 0u) << name << ": " << parsed.errors.front();
    }
    // At the bound: the statement, the assignment and its value take three levels.
    EXPECT_TRUE(parse("x = 1" + repeat(" + 1", 1020) + ";").errors.empty());
    EXPECT_EQ(parse("x = 1" + repeat(" + 1", 1021) + ";").errors.front().rfind(kTooLong, 0), 0u);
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

// A token of a kind that carries a value, built without one, is an error of
// the list, never an exception out of the parser.
TEST(ParserLimits, TokensWithoutTheirValueAreRefused) {
    for (const TokenKind kind : {TokenKind::Number, TokenKind::StringLiteral, TokenKind::Boolean,
                                 TokenKind::Identifier, TokenKind::Comment}) {
        const TokenType bare(kind);
        SCOPED_TRACE(to_string(bare));
        std::vector<Token> tokens = {Token{TokenKind::Return, {1, 1, 0}, 6}, Token{bare, {1, 8, 7}, 1},
                                     Token{TokenKind::Semicolon, {1, 9, 8}, 1}, Token{TokenKind::Eof, {1, 10, 9}, 0}};
        std::optional<tl::expected<Program, std::vector<TdslParseError>>> result;
        ASSERT_NO_THROW(result = parse_program(tokens));
        ASSERT_FALSE(*result);
        ASSERT_EQ(result->error().size(), 1u);
        EXPECT_EQ(to_string(result->error().front()),
                  "Generic { message: \"Token without its value: " + to_string(bare) + "\", position: " + at(1, 8, 7) +
                      " }");
    }
}

}  // namespace
}  // namespace quintavo::dsl
