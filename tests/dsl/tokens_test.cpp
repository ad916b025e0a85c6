#include <set>

#include <gtest/gtest.h>

#include "dsl/tokens.h"

namespace quintavo::dsl {
namespace {

TEST(KeywordTable, HoldsTheSixtyThreeSpellingsEachInOneMap) {
    const auto table = build_keyword_table();
    EXPECT_EQ(table.core_keywords.size(), 29u);
    EXPECT_EQ(table.trading_keywords.size(), 28u);
    EXPECT_EQ(table.trading_functions.size(), 6u);
    std::set<std::string> spellings;
    for (const auto* map : {&table.core_keywords, &table.trading_keywords, &table.trading_functions})
        for (const auto& [spelling, type] : *map) spellings.insert(spelling);
    EXPECT_EQ(spellings.size(), 63u);
}

TEST(KeywordTable, LookupIsExactAndCaseSensitive) {
    const auto table = build_keyword_table();
    struct Case {
        std::string_view spelling;
        std::optional<TokenType> expected;
    };
    const std::vector<Case> cases = {
        {"true", TokenType::boolean(true)},
        {"false", TokenType::boolean(false)},
        {"int", TokenKind::Int},
        {"new", TokenKind::New},
        {"process_tick", TokenKind::ProcessTick},
        {"process_timer", TokenKind::ProcessTimer},
        {"close", TokenKind::Close},
        {"vol", TokenKind::Vol},
        {"volume", TokenKind::Volume},
        {"risk_limit", TokenKind::RiskLimit},
        {"crosses_above", TokenKind::CrossesAbove},
        {"is_below", TokenKind::IsBelow},
        {"True", std::nullopt},
        {"TRUE", std::nullopt},
        {"If", std::nullopt},
        {"Close", std::nullopt},
        {"close_position", std::nullopt},
        {"function", std::nullopt},
        {"try", std::nullopt},
        {"persistent", std::nullopt},
        {"M15", std::nullopt},
        {"calculate", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(table.lookup(c.spelling), c.expected) << c.spelling;
}

TEST(TokenKind, OrderAndNamesAreFixed) {
    struct Case {
        TokenKind kind;
        std::size_t order;
        std::string_view name;
    };
    const std::vector<Case> cases = {
        {TokenKind::Int, 0, "Int"},           {TokenKind::Auto, 5, "Auto"},
        {TokenKind::Return, 15, "Return"},    {TokenKind::Function, 23, "Function"},
        {TokenKind::Persistent, 33, "Persistent"}, {TokenKind::Description, 40, "Description"},
        {TokenKind::ProcessTimer, 45, "ProcessTimer"}, {TokenKind::Time, 57, "Time"},
        {TokenKind::RiskLimit, 66, "RiskLimit"}, {TokenKind::W1, 74, "W1"},
        {TokenKind::Percent, 79, "Percent"},  {TokenKind::ModuloAssign, 88, "ModuloAssign"},
        {TokenKind::Not, 97, "Not"},          {TokenKind::Decrement, 105, "Decrement"},
        {TokenKind::IsBelow, 111, "IsBelow"}, {TokenKind::Hash, 125, "Hash"},
        {TokenKind::Number, 126, "Number"},   {TokenKind::Eof, 131, "EOF"},
        {TokenKind::Comment, 132, "Comment"},
    };
    EXPECT_EQ(kTokenKindCount, 133u);
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::size_t>(c.kind), c.order) << c.name;
        EXPECT_EQ(token_kind_name(c.kind), c.name);
    }
}

TEST(TokenType, TextForms) {
    struct Case {
        TokenType type;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {TokenKind::Semicolon, "Semicolon"},
        {TokenKind::Eof, "EOF"},
        {TokenType::number(5), "Number(5.0)"},
        {TokenType::number(1e20), "Number(1e20)"},
        {TokenType::number(0.25), "Number(0.25)"},
        {TokenType::identifier("rsi"), "Identifier(\"rsi\")"},
        {TokenType::boolean(true), "Boolean(true)"},
        {TokenType::boolean(false), "Boolean(false)"},
        {TokenType::string_literal("say \"hi\"\\\n"), R"(StringLiteral("say \"hi\"\\\n"))"},
        {TokenType::comment(" note"), "Comment(\" note\")"},
        // A bare kind, as an error's expected kinds name it.
        {TokenKind::Number, "Number"},
        {TokenKind::Identifier, "Identifier"},
        {TokenKind::Boolean, "Boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.type), c.expected);

    EXPECT_EQ(to_string(std::vector<TokenType>{TokenKind::Semicolon, TokenKind::RightBrace}), "[Semicolon, RightBrace]");
    EXPECT_EQ(to_string(std::vector<TokenType>{TokenType::identifier("x")}), "[Identifier(\"x\")]");
    EXPECT_EQ(to_string(std::vector<TokenType>{}), "[]");
}

TEST(TokenPosition, TextForms) {
    const TokenPosition position{3, 7, 41};
    EXPECT_EQ(to_string(position), "TokenPosition { line: 3, column: 7, offset: 41 }");
    EXPECT_EQ(to_string(std::optional<TokenPosition>(position)),
              "Some(TokenPosition { line: 3, column: 7, offset: 41 })");
    EXPECT_EQ(to_string(std::optional<TokenPosition>()), "None");
}

}  // namespace
}  // namespace quintavo::dsl
