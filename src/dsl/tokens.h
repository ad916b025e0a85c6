#pragma once
// The vocabulary of TDSL: token kinds, tokens with their source positions, and
// the keyword table that turns identifier spellings into keyword kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dsl/position.h"

namespace quintavo::dsl {

// The 133 kinds, in the language's fixed order.
enum class TokenKind : std::uint8_t {
#define QUINTAVO_DSL_TOKEN(name, text) name,
#include "dsl/token_kinds.inc"
#undef QUINTAVO_DSL_TOKEN
};

inline constexpr std::size_t kTokenKindCount = static_cast<std::size_t>(TokenKind::Comment) + 1;

// The kind's name, which is also its text form when it carries no value.
std::string_view token_kind_name(TokenKind kind);

// int, double, bool, string, void and auto: the kinds that begin a declaration.
bool is_type_keyword(TokenKind kind);

// A token kind together with its value: Number a double, StringLiteral,
// Identifier and Comment a text, Boolean a bool; every other kind none. The
// kind alone (without its value) names the kind, as in a list of expected
// kinds.
class TokenType {
public:
    using Value = std::variant<std::monostate, double, bool, std::string>;

    // Implicit on purpose: a kind without a value is a complete token type.
    TokenType(TokenKind kind = TokenKind::Eof) : kind_(kind) {}

    static TokenType number(double value) { return TokenType(TokenKind::Number, value); }
    static TokenType boolean(bool value) { return TokenType(TokenKind::Boolean, value); }
    static TokenType string_literal(std::string value) { return TokenType(TokenKind::StringLiteral, std::move(value)); }
    static TokenType identifier(std::string text) { return TokenType(TokenKind::Identifier, std::move(text)); }
    static TokenType comment(std::string text) { return TokenType(TokenKind::Comment, std::move(text)); }

    TokenKind kind() const { return kind_; }
    bool is(TokenKind kind) const { return kind_ == kind; }

    // Whether tokens of `kind` carry a value.
    static bool carries_value(TokenKind kind) {
        return kind == TokenKind::Number || kind == TokenKind::Boolean || kind == TokenKind::StringLiteral ||
               kind == TokenKind::Identifier || kind == TokenKind::Comment;
    }
    // False for a bare kind (as in an error's list of expected kinds); the
    // lexer's tokens of those kinds always have their value.
    bool has_value() const { return !std::holds_alternative<std::monostate>(value_); }

    // The value; only valid when has_value().
    double number_value() const { return std::get<double>(value_); }
    bool bool_value() const { return std::get<bool>(value_); }
    const std::string& text_value() const { return std::get<std::string>(value_); }

    friend bool operator==(const TokenType&, const TokenType&) = default;

private:
    TokenType(TokenKind kind, Value value) : kind_(kind), value_(std::move(value)) {}

    TokenKind kind_;
    Value value_;
};

struct Token {
    TokenType token_type;
    TokenPosition position;  // of the token's first character
    std::uint64_t length = 0;  // bytes of source covered; 0 for EOF

    friend bool operator==(const Token&, const Token&) = default;
};

// Text forms embedded in diagnostics: Semicolon, Number(5.0),
// Identifier("rsi"), Boolean(true); a list as [Semicolon, RightBrace].
std::string to_string(const TokenType& token_type);
std::string to_string(TokenKind kind);
std::string to_string(const std::vector<TokenType>& token_types);

// The 63 keyword spellings in three maps; built once per process and then only
// read, so any number of analyses may share it without locking.
struct KeywordTable {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using Map = std::unordered_map<std::string, TokenType, Hash, std::equal_to<>>;

    Map core_keywords;
    Map trading_keywords;
    Map trading_functions;

    // Exact, case-sensitive: core words first, then trading words, then the
    // trading functions.
    std::optional<TokenType> lookup(std::string_view spelling) const;
};

[[nodiscard]] KeywordTable build_keyword_table();

}  // namespace quintavo::dsl
