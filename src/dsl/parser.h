#pragma once
// The TDSL parser: recursive descent over the lexer's tokens with one token of
// look-ahead (two where the grammar needs it). It collects every syntax error,
// skips to a synchronisation point after each and goes on; the result is a
// complete Program or every error in the order found, never both.
//
// Nesting (statements inside statements, parentheses, brackets and prefix
// operators) deeper than kMaxNesting levels is an error. The steps of a flat
// chain (the terms of a sum or an && chain, else-if steps, calls, indexes and
// members one after another) are no nesting, but each makes the tree one
// level deeper; the tree's depth, nesting and chain steps together, is bounded
// by kMaxTreeDepth. So neither the parser nor any later walk of the tree can
// run out of stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/ast.h"
#include "dsl/parse_error.h"
#include "dsl/tokens.h"

namespace quintavo::dsl {

inline constexpr std::size_t kMaxNesting = 256;
inline constexpr std::size_t kMaxTreeDepth = 1024;

class Parser {
public:
    // The token list must end with its EOF token, as tokenize gives it.
    explicit Parser(std::vector<Token> tokens);

    [[nodiscard]] tl::expected<Program, std::vector<TdslParseError>> parse_program();

    // Token operations shared by every rule.
    const Token* peek() const;  // the current token; nothing at EOF
    const Token& advance();  // the consumed token (at EOF the one before it)
    bool check(TokenKind kind) const;  // kind only, never at EOF
    tl::expected<Token, TdslParseError> consume(TokenKind kind);
    bool match_else();

private:
    template <class T>
    using Result = tl::expected<T, TdslParseError>;

    const Token& current() const { return tokens_[current_]; }
    const Token& ahead(std::size_t n) const;
    bool at_eof() const { return current().token_type.is(TokenKind::Eof); }
    bool current_is_word(std::string_view word) const;
    void skip(TokenKind kind);
    void skip_newlines_and_comments();
    void synchronize();

    // Declarations.
    Result<Item> parse_item();
    Result<DeclaredType> parse_type();
    // A declaration's type, its name and an optional "= expression": the steps
    // parameters, fields and state variables share. `type_rule` reads the type;
    // no identifier after it is the trading-syntax error `missing_name`.
    struct Declarator {
        DeclaredType type;
        std::string name;
        std::optional<Expression> value;
    };
    Result<Declarator> parse_declarator(std::string_view missing_name,
                                        Result<DeclaredType> (Parser::*type_rule)() = &Parser::parse_type);
    Result<FunctionDeclaration> parse_function_declaration(bool keyword_form);
    Result<std::vector<Parameter>> parse_parameter_list();
    Result<StructDeclaration> parse_struct();

    // Strategy and indicator blocks.
    Result<StrategyDeclaration> parse_strategy();
    Result<IndicatorDeclaration> parse_indicator();
    Result<std::vector<ParameterDeclaration>> parse_parameters_section();
    Result<std::vector<StateVariable>> parse_state_section();
    Result<DeclaredType> parse_state_type();
    Result<void> parse_display_section(DisplaySettings& display);
    Result<DisplayBuffer> parse_buffer();
    // The "key: value" entries of a display or buffer section up to its closing
    // brace, which is left for the caller. `entry(key)` reads each value and what
    // ends it; a token that starts no entry is passed over. Given `buffers`,
    // "buffer" sections nested among the entries are read into it.
    template <class Entry>
    Result<void> parse_section_entries(std::vector<DisplayBuffer>* buffers, Entry entry);
    Result<std::vector<Statement>> parse_braced_body();

    // Statements.
    Result<std::vector<Statement>> parse_block();
    Result<Statement> parse_statement();  // with the position of its first token
    Result<Statement> parse_statement_node();
    bool begins_user_type_declaration() const;
    Result<Statement> parse_variable_declaration();
    Result<Statement> parse_return();
    Result<Statement> parse_for();
    Result<Statement> parse_try_catch();

    // Expressions, lowest precedence first.
    Result<Expression> parse_expression();
    template <class OperatorOf>
    Result<Expression> parse_left_associative(Result<Expression> (Parser::*next)(), OperatorOf operator_of);
    Result<Expression> parse_logical_and();
    Result<Expression> parse_equality();
    Result<Expression> parse_comparison();
    Result<Expression> parse_additive();
    Result<Expression> parse_multiplicative();
    Result<Expression> parse_unary();
    Result<Expression> parse_postfix();
    Result<Expression> parse_primary();
    std::optional<std::string> keyword_as_identifier();

    // Counts levels of nesting (deeper) and else-if steps (longer) for the
    // life of the scope; false once a bound is passed.
    class Nesting {
    public:
        explicit Nesting(Parser& parser) : parser_(parser) {}
        ~Nesting() {
            parser_.depth_ -= nested_;
            parser_.tree_depth_ -= nested_ + steps_;
        }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        [[nodiscard]] bool deeper() {
            ++parser_.depth_;
            ++nested_;
            return longer_tree();
        }
        [[nodiscard]] bool longer() {
            ++steps_;
            return longer_tree();
        }

    private:
        bool longer_tree() {
            ++parser_.tree_depth_;
            return parser_.depth_ <= kMaxNesting && parser_.tree_depth_ <= kMaxTreeDepth;
        }
        Parser& parser_;
        std::size_t nested_ = 0;
        std::size_t steps_ = 0;
    };
    // Whether an expression of `height` still fits the tree's bound where it stands.
    [[nodiscard]] bool grown_to(std::size_t height) const { return tree_depth_ + height <= kMaxTreeDepth; }
    // The error for the bound just passed.
    TdslParseError too_deep() const;
    static bool is_too_deep(const TdslParseError& error);

    std::vector<Token> tokens_;
    std::vector<TdslParseError> errors_;
    std::size_t current_ = 0;
    std::size_t depth_ = 0;       // nesting
    std::size_t tree_depth_ = 0;  // nesting and else-if steps on the way here
    std::size_t height_ = 0;      // of the expression a rule returned last
};

// Parses a whole token list (Parser::parse_program on a fresh parser).
[[nodiscard]] tl::expected<Program, std::vector<TdslParseError>> parse_program(std::vector<Token> tokens);

}  // namespace quintavo::dsl
