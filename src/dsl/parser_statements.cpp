// Statements: blocks, declarations, if, for, while, break, continue, return,
// try-catch, throw and expression statements. Newline and Comment tokens are
// skipped only between the statements of a block.
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "dsl/parser.h"

namespace quintavo::dsl {
namespace {

// ASCII ranges only: an underscore, a digit or a byte of a multi-byte UTF-8 letter counts as
// neither lower nor upper case.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Words that begin calls and statements, never a declaration's type.
constexpr std::array<std::string_view, 17> kNotTypeNames = {
    "try", "catch", "throw", "finally", "sum", "avg", "max", "min", "abs",
    "sin", "cos",   "log",   "exp",     "pow", "sqrt", "length", "create_array"};

// Truncated toward zero; negative and not-a-number give 0, too large the largest.
std::uint64_t to_array_size(double value) {
    // Not-a-number compares false with everything, so without its own test it would pass both
    // range checks and reach the cast, which is undefined for it.
    if (std::isnan(value) || value <= 0) return 0;
    // The bound is 2^64, which a double holds exactly, while the largest 64-bit value has no exact
    // double; casting anything from 2^64 up would be undefined.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    // The value is now above 0 and below 2^64, so the cast is defined: 2.9 gives 2 and 0.5 gives
    // 0.
    return static_cast<std::uint64_t>(value);
}

// Leaves the position unset; parse_statement fills it in afterwards, so the parse functions need
// not carry their start token along.
template <class Node>
Statement statement(Node node) {
    return Statement{std::move(node)};
}

}  // namespace

// Stops in front of a closing brace or at the end of input and consumes neither, so the caller
// must deal with the brace: the LeftBrace case asks for it and thereby rejects an unclosed block.
// The first failing statement discards those already read.
Parser::Result<std::vector<Statement>> Parser::parse_block() {
    std::vector<Statement> statements;
    for (;;) {
        skip_newlines_and_comments();
        if (at_eof() || check(TokenKind::RightBrace)) return statements;
        auto next = parse_statement();
        if (!next) return tl::make_unexpected(std::move(next.error()));
        statements.push_back(std::move(*next));
    }
}

// Tells `Foo bar = 1;` from an expression that starts with an identifier. It looks two tokens
// ahead and consumes nothing, so after a false answer the statement can still be read as something
// else.
bool Parser::begins_user_type_declaration() const {
    if (!check(TokenKind::Identifier) || !ahead(1).token_type.is(TokenKind::Identifier)) return false;
    const auto& type_name = current().token_type.text_value();
    const auto& variable = ahead(1).token_type.text_value();
    for (const auto word : kNotTypeNames)
        if (type_name == word) return false;
    if (!is_lower(variable.front())) return false;
    // Before one of these tokens even a lower-case type name is accepted; before any other it must
    // start upper-case, so with `)` next `Foo bar` is a declaration and `foo bar` is not. A line
    // end counts too: parse_variable_declaration then asks for the semicolon itself.
    switch (ahead(2).token_type.kind()) {
        case TokenKind::Assign:
        case TokenKind::LeftBracket:
        case TokenKind::Semicolon:
        case TokenKind::Dot:
        case TokenKind::Newline: return true;
        default: return is_upper(type_name.front());
    }
}

Parser::Result<Statement> Parser::parse_statement() {
    // Taken before anything is consumed, so that it is the statement's first token and not the one
    // after it.
    const TokenPosition at = current().position;
    auto statement = parse_statement_node();
    // An if statement arrives with its position already set by the ladder code and keeps it; the
    // other kinds get theirs here.
    if (statement && !statement->position) statement->position = at;
    return statement;
}

Parser::Result<Statement> Parser::parse_statement_node() {
    // Nested statements come back through this function, so this one guard bounds the recursion
    // for blocks, branches and loop bodies alike. It must stand before any parsing, and it lives
    // until the statement is finished.
    Nesting nesting(*this);
    if (!nesting.deeper()) return tl::make_unexpected(too_deep());

    const TokenKind kind = current().token_type.kind();
    // Must come before the switch: a user type starts with a plain identifier, which would
    // otherwise fall through to the expression at the end.
    if (is_type_keyword(kind) || begins_user_type_declaration()) return parse_variable_declaration();

    switch (kind) {
        case TokenKind::If: {
            // An else-if ladder is read step by step, not by recursion: its
            // steps are no nesting and cost no parser frame each, but each
            // If nests in the one before it in the tree.
            std::vector<If> ladder;
            std::vector<TokenPosition> steps;  // each step's "if"
            std::optional<Statement> last_else;
            for (;;) {
                // Each round starts with an `if` as the current token, the first one from the
                // switch and later ones from the check after the else.
                steps.push_back(advance().position);
                if (auto open = consume(TokenKind::LeftParen); !open)
                    return tl::make_unexpected(std::move(open.error()));
                auto condition = parse_expression();
                if (!condition) return tl::make_unexpected(std::move(condition.error()));
                if (auto close = consume(TokenKind::RightParen); !close)
                    return tl::make_unexpected(std::move(close.error()));
                auto then_branch = parse_statement();
                if (!then_branch) return tl::make_unexpected(std::move(then_branch.error()));
                ladder.push_back(If{std::move(*condition), std::move(*then_branch), std::nullopt});
                if (!match_else()) break;
                // The `if` stays unconsumed for the next round to record. The length is checked
                // because the finished tree is as deep as the ladder is long, even though reading
                // it does not recurse.
                if (check(TokenKind::If)) {
                    if (!nesting.longer()) return tl::make_unexpected(too_deep());
                    continue;
                }
                auto else_branch = parse_statement();
                if (!else_branch) return tl::make_unexpected(std::move(else_branch.error()));
                last_else = std::move(*else_branch);
                break;
            }
            std::optional<Statement> tail = std::move(last_else);
            // Builds the tree from the last step back, each step becoming the else branch of the
            // one before. For `if (a) x; else if (b) y; else z;` the tail is z, then the If on b
            // holding z, then the If on a holding that.
            for (std::size_t k = ladder.size(); k-- > 0;) {
                if (tail) ladder[k].else_branch = Box<Statement>(std::move(*tail));
                tail = statement(std::move(ladder[k]));
                // The inner steps never pass through parse_statement, so their positions have to
                // be set here.
                tail->position = steps[k];
            }
            // The tail is set by now: every way out of the reading loop that gets here has pushed
            // at least one step.
            return std::move(*tail);
        }
        case TokenKind::For: advance(); return parse_for();
        case TokenKind::While: {
            advance();
            if (auto open = consume(TokenKind::LeftParen); !open) return tl::make_unexpected(std::move(open.error()));
            auto condition = parse_expression();
            if (!condition) return tl::make_unexpected(std::move(condition.error()));
            if (auto close = consume(TokenKind::RightParen); !close)
                return tl::make_unexpected(std::move(close.error()));
            auto body = parse_statement();
            if (!body) return tl::make_unexpected(std::move(body.error()));
            return statement(While{std::move(*condition), std::move(*body)});
        }
        case TokenKind::Break:
        case TokenKind::Continue:
            advance();
            // The semicolon is optional here. `kind` was copied before advancing, so it still
            // tells which of the two words was read.
            if (check(TokenKind::Semicolon)) advance();
            if (kind == TokenKind::Break) return statement(Break{});
            return statement(Continue{});
        // Unlike parse_for and parse_try_catch, parse_return consumes its own keyword, so there is
        // no advance here.
        case TokenKind::Return: return parse_return();
        case TokenKind::Try: advance(); return parse_try_catch();
        case TokenKind::Throw: {
            advance();
            Throw node;
            // Only a semicolon right after the word makes a throw without a value; anything else
            // must parse as an expression.
            if (!check(TokenKind::Semicolon)) {
                auto value = parse_expression();
                if (!value) return tl::make_unexpected(std::move(value.error()));
                node.value = std::move(*value);
            }
            if (check(TokenKind::Semicolon)) advance();
            return statement(std::move(node));
        }
        case TokenKind::LeftBrace: {
            advance();
            auto statements = parse_block();
            if (!statements) return tl::make_unexpected(std::move(statements.error()));
            if (auto close = consume(TokenKind::RightBrace); !close)
                return tl::make_unexpected(std::move(close.error()));
            return statement(Block{std::move(*statements)});
        }
        default: break;
    }

    auto expression = parse_expression();
    if (!expression) {
        // Passed on unchanged, since rewording it as an unexpected token would hide that the
        // nesting limit was the cause.
        if (is_too_deep(expression.error())) return tl::make_unexpected(std::move(expression.error()));
        // The statement names the token it stopped at, not the expression's
        // own complaint, and consumes it so that recovery moves on.
        const Token& token = advance();
        return tl::make_unexpected(TdslParseError{
            TdslParseError::InvalidExpression{"Unexpected token: " + to_string(token.token_type), token.position}});
    }
    // Optional after an expression. When the statement is a for initializer, this is what eats the
    // header's first semicolon.
    if (check(TokenKind::Semicolon)) advance();
    return statement(ExpressionStatement{std::move(*expression)});
}

// Reads the type, the name, an optional bracket pair, an optional initializer and a required
// semicolon, in that order.
Parser::Result<Statement> Parser::parse_variable_declaration() {
    auto type = parse_type();
    if (!type) return tl::make_unexpected(std::move(type.error()));
    VariableDeclaration declaration;
    declaration.var_type = std::move(*type);

    if (check(TokenKind::Identifier)) {
        declaration.name = advance().token_type.text_value();
    } else if (auto word = keyword_as_identifier()) {
        declaration.name = std::move(*word);
    } else {
        return tl::make_unexpected(TdslParseError{
            TdslParseError::InvalidVariableDeclaration{"Expected variable name after type", current().position}});
    }

    if (check(TokenKind::LeftBracket)) {
        advance();
        // Only a number literal gives a size: `[10]` gives 10, while `[]` leaves it unset. Any
        // other expression must still parse, but its value is not kept and the size stays unset
        // too.
        std::optional<std::uint64_t> size;
        if (check(TokenKind::RightBracket)) {
            advance();
        } else {
            auto size_expression = parse_expression();
            if (!size_expression) return tl::make_unexpected(std::move(size_expression.error()));
            if (auto close = consume(TokenKind::RightBracket); !close)
                return tl::make_unexpected(std::move(close.error()));
            if (const auto* number = size_expression->as<NumberLiteral>()) size = to_array_size(number->value);
        }
        // The type read first becomes the element type. One bracket pair is read, so a second `[`
        // fails at the semicolon check below.
        declaration.var_type = DeclaredType::array(std::move(declaration.var_type), size);
    }

    if (check(TokenKind::Assign)) {
        advance();
        auto initializer = parse_expression();
        if (!initializer) return tl::make_unexpected(std::move(initializer.error()));
        declaration.initializer = std::move(*initializer);
    }
    if (auto end = consume(TokenKind::Semicolon); !end) return tl::make_unexpected(std::move(end.error()));
    return statement(std::move(declaration));
}

Parser::Result<Statement> Parser::parse_return() {
    advance();
    // A bracket right after the word always opens a list: `return [a, b];` holds two values,
    // `return [a];` is still a ReturnMultiple with one, and `return [];` has none. A comma must be
    // followed by another value.
    if (check(TokenKind::LeftBracket)) {
        advance();
        ReturnMultiple node;
        if (!check(TokenKind::RightBracket)) {
            for (;;) {
                auto value = parse_expression();
                if (!value) return tl::make_unexpected(std::move(value.error()));
                node.values.push_back(std::move(*value));
                if (!check(TokenKind::Comma)) break;
                advance();
            }
        }
        if (auto close = consume(TokenKind::RightBracket); !close) return tl::make_unexpected(std::move(close.error()));
        if (auto end = consume(TokenKind::Semicolon); !end) return tl::make_unexpected(std::move(end.error()));
        return statement(std::move(node));
    }
    if (check(TokenKind::Semicolon)) {
        advance();
        return statement(Return{});
    }
    auto value = parse_expression();
    if (!value) return tl::make_unexpected(std::move(value.error()));
    if (auto end = consume(TokenKind::Semicolon); !end) return tl::make_unexpected(std::move(end.error()));
    return statement(Return{std::move(*value)});
}

// Expects the `for` itself to be consumed. All three header parts may be missing, as in `for
// (;;)`, but both semicolons are still read.
Parser::Result<Statement> Parser::parse_for() {
    if (auto open = consume(TokenKind::LeftParen); !open) return tl::make_unexpected(std::move(open.error()));
    std::optional<Box<Statement>> initializer;
    if (check(TokenKind::Semicolon)) {
        advance();
    } else {
        // The initializer is a whole statement and takes its own semicolon, so the condition is
        // read straight after it.
        auto first = parse_statement();
        if (!first) return tl::make_unexpected(std::move(first.error()));
        initializer = Box<Statement>(std::move(*first));
    }

    std::optional<Expression> condition;
    if (!check(TokenKind::Semicolon)) {
        auto value = parse_expression();
        if (!value) return tl::make_unexpected(std::move(value.error()));
        condition = std::move(*value);
    }
    if (auto end = consume(TokenKind::Semicolon); !end) return tl::make_unexpected(std::move(end.error()));

    std::optional<Expression> update;
    if (!check(TokenKind::RightParen)) {
        auto value = parse_expression();
        if (!value) return tl::make_unexpected(std::move(value.error()));
        update = std::move(*value);
    }
    if (auto close = consume(TokenKind::RightParen); !close) return tl::make_unexpected(std::move(close.error()));

    auto body = parse_statement();
    if (!body) return tl::make_unexpected(std::move(body.error()));
    return statement(For{std::move(initializer), std::move(condition), std::move(update), std::move(*body)});
}

// Expects `try` to be consumed already. Catch clauses are kept in source order, and both they and
// the finally block may be absent.
Parser::Result<Statement> Parser::parse_try_catch() {
    TryCatch node;
    auto try_block = parse_braced_body();
    if (!try_block) return tl::make_unexpected(std::move(try_block.error()));
    node.try_block = std::move(*try_block);

    while (check(TokenKind::Catch)) {
        advance();
        CatchClause clause;
        if (auto open = consume(TokenKind::LeftParen); !open) return tl::make_unexpected(std::move(open.error()));
        // `catch ()` sets neither type nor variable, `catch (Foo)` only the type and `catch (Foo
        // e)` both.
        if (!check(TokenKind::RightParen)) {
            auto type = parse_type();
            if (!type) return tl::make_unexpected(std::move(type.error()));
            clause.exception_type = std::move(*type);
            if (check(TokenKind::Identifier)) clause.variable = advance().token_type.text_value();
        }
        if (auto close = consume(TokenKind::RightParen); !close) return tl::make_unexpected(std::move(close.error()));
        auto body = parse_braced_body();
        if (!body) return tl::make_unexpected(std::move(body.error()));
        clause.body = std::move(*body);
        node.catch_clauses.push_back(std::move(clause));
    }
    if (check(TokenKind::Finally)) {
        advance();
        auto finally_block = parse_braced_body();
        if (!finally_block) return tl::make_unexpected(std::move(finally_block.error()));
        node.finally_block = std::move(*finally_block);
    }
    log_line(fmt::format("✅ Parser: Parsed try-catch statement with {} catch clauses", node.catch_clauses.size()));
    return statement(std::move(node));
}

}  // namespace quintavo::dsl
