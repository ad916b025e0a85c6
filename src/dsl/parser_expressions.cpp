// Expressions: one function per precedence level, lowest first. Newline and
// Comment tokens are never skipped here, so an expression ends at a line
// break. Parentheses, brackets and prefix operators are nesting. The steps of
// operator and postfix chains are not, but each makes the tree one level
// higher: every rule leaves the height of the expression it returns in
// height_, and a tree that would grow past the bound is refused as it grows.
#include <algorithm>

#include "dsl/parser.h"

namespace quintavo::dsl {
namespace {

// Turns the tokens of one expression into a tree by calling down from parse_expression through the
// precedence levels to parse_primary and joining operands on the way back. Small mapping functions
// tell a shared loop which token kinds are operators of its level. Parentheses, call arguments and
// indexes re-enter at parse_expression, which counts a level of nesting each time. A rule must
// copy height_ before it parses a further operand, because that overwrites it.
std::optional<AssignmentOperator> assignment_operator(TokenKind kind) {
    switch (kind) {
        case TokenKind::Assign: return AssignmentOperator::Assign;
        case TokenKind::PlusAssign: return AssignmentOperator::PlusAssign;
        case TokenKind::MinusAssign: return AssignmentOperator::MinusAssign;
        case TokenKind::MultiplyAssign: return AssignmentOperator::MultiplyAssign;
        case TokenKind::DivideAssign: return AssignmentOperator::DivideAssign;
        case TokenKind::ModuloAssign: return AssignmentOperator::ModuloAssign;
        default: return std::nullopt;
    }
}

// The empty result is what ends a level's loop: the token is left unconsumed for a
// lower-precedence level or for the caller.
std::optional<BinaryOperator> equality_operator(TokenKind kind) {
    if (kind == TokenKind::Equal) return BinaryOperator::Equal;
    if (kind == TokenKind::NotEqual) return BinaryOperator::NotEqual;
    return std::nullopt;
}

std::optional<BinaryOperator> comparison_operator(TokenKind kind) {
    switch (kind) {
        case TokenKind::Less: return BinaryOperator::Less;
        case TokenKind::Greater: return BinaryOperator::Greater;
        case TokenKind::LessEqual: return BinaryOperator::LessEqual;
        case TokenKind::GreaterEqual: return BinaryOperator::GreaterEqual;
        default: return std::nullopt;
    }
}

std::optional<BinaryOperator> additive_operator(TokenKind kind) {
    if (kind == TokenKind::Plus) return BinaryOperator::Add;
    if (kind == TokenKind::Minus) return BinaryOperator::Subtract;
    return std::nullopt;
}

std::optional<BinaryOperator> multiplicative_operator(TokenKind kind) {
    if (kind == TokenKind::Multiply) return BinaryOperator::Multiply;
    if (kind == TokenKind::Divide) return BinaryOperator::Divide;
    if (kind == TokenKind::Modulo) return BinaryOperator::Modulo;
    return std::nullopt;
}

// A single operator still gets its own mapping function so that "&&" can use the shared left fold.
// "||" has none, because parse_expression handles it together with the assignments.
std::optional<BinaryOperator> and_operator(TokenKind kind) {
    if (kind == TokenKind::And) return BinaryOperator::And;
    return std::nullopt;
}

// Takes the operands by value, so a caller can move its left operand in and assign the result back
// to the same variable. The position is that of the operator, not of the left operand.
Expression binary(Expression left, BinaryOperator op, Expression right, TokenPosition position) {
    return Expression{Binary{std::move(left), op, std::move(right), position}};
}

}  // namespace

// Level 1: "||" (left) and the assignments (right) share the lowest level, so
// a = b || c assigns b || c, and a || b = c assigns to a || b. A chain of
// assignments (a = b = c) is flat: its targets are read one after another
// and folded to the right, each step one level higher.
Parser::Result<Expression> Parser::parse_expression() {
    // The counters are restored when this object goes out of scope, on error returns too.
    // Recursion through parentheses, arguments and indexes passes through here, which is what
    // bounds the stack. Starting from depth 0 the outermost call takes one level, so 255 nested
    // parentheses fit within 256 and one more is refused.
    Nesting nesting(*this);
    if (!nesting.deeper()) return tl::make_unexpected(too_deep());
    // A left side waiting for its value. Its height is stored because height_ will have been
    // overwritten by the time the chain is folded.
    struct Target {
        Expression target;
        AssignmentOperator op;
        std::size_t height;
        TokenPosition position;
    };
    std::vector<Target> targets;
    for (;;) {
        auto left = parse_logical_and();
        if (!left) return left;
        std::size_t height = height_;
        while (check(TokenKind::Or)) {
            const TokenPosition at = advance().position;
            auto right = parse_logical_and();
            if (!right) return right;
            // The new node stands one above its taller operand: for a || b && c the left is 1, the
            // right is 2, and the result is 3.
            height = std::max(height, height_) + 1;
            if (!grown_to(height)) return tl::make_unexpected(too_deep());
            left = binary(std::move(*left), BinaryOperator::Or, std::move(*right), at);
        }
        if (auto op = assignment_operator(current().token_type.kind())) {
            const TokenPosition at = advance().position;
            targets.push_back(Target{std::move(*left), *op, height, at});
            continue;
        }
        Expression value = std::move(*left);
        // Walks the targets backwards, which makes assignment group to the right. For a = b = c
        // the value starts as c with height 1, then b = c has height 2 and a = (b = c) has height
        // 3. With no targets the value passes through unchanged.
        for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
            height = std::max(height, it->height) + 1;
            if (!grown_to(height)) return tl::make_unexpected(too_deep());
            value = Expression{Assignment{std::move(it->target), it->op, std::move(value), it->position}};
        }
        // Set last, since the operands parsed above left their own heights here.
        height_ = height;
        return value;
    }
}

// Levels 2 to 6: operand, then (operator operand)* folded to the left.
template <class OperatorOf>
Parser::Result<Expression> Parser::parse_left_associative(Result<Expression> (Parser::*next)(), OperatorOf operator_of) {
    // Reads one operand, then joins each further one to the tree so far, which groups to the left:
    // 10 - 4 - 3 becomes (10 - 4) - 3. An operator must be followed by an operand, so "a +" fails
    // in the inner rule.
    auto left = (this->*next)();
    if (!left) return left;
    std::size_t height = height_;
    while (!at_eof()) {
        const auto op = operator_of(current().token_type.kind());
        if (!op) break;
        const TokenPosition at = advance().position;
        auto right = (this->*next)();
        if (!right) return right;
        height = std::max(height, height_) + 1;
        // The height counts from where the expression stands, so tree_depth_ is added to it. With
        // tree_depth_ at 4, a height of 1020 still fits the bound of 1024 and 1021 does not.
        if (!grown_to(height)) return tl::make_unexpected(too_deep());
        left = binary(std::move(*left), *op, std::move(*right), at);
    }
    height_ = height;
    return left;
}

// The rule passed as operand is the next tighter level, and this chain of calls is what defines
// precedence. Changing one link regroups expressions.
Parser::Result<Expression> Parser::parse_logical_and() {
    return parse_left_associative(&Parser::parse_equality, and_operator);
}
// Equality binds looser than comparison, so a == b < c is a == (b < c).
Parser::Result<Expression> Parser::parse_equality() {
    return parse_left_associative(&Parser::parse_comparison, equality_operator);
}
// Comparisons chain like other operators here: a < b < c is (a < b) < c, not a range test.
Parser::Result<Expression> Parser::parse_comparison() {
    return parse_left_associative(&Parser::parse_additive, comparison_operator);
}
Parser::Result<Expression> Parser::parse_additive() {
    return parse_left_associative(&Parser::parse_multiplicative, additive_operator);
}
// Operands are unary expressions, so -a * b is (-a) * b.
Parser::Result<Expression> Parser::parse_multiplicative() {
    return parse_left_associative(&Parser::parse_unary, multiplicative_operator);
}

// A prefix operator applies to the whole postfix expression after it, so -a.b is -(a.b). Repeated
// prefixes recurse and group to the right.
Parser::Result<Expression> Parser::parse_unary() {
    std::optional<UnaryOperator> op;
    if (check(TokenKind::Plus)) op = UnaryOperator::Plus;
    if (check(TokenKind::Minus)) op = UnaryOperator::Minus;
    if (check(TokenKind::Not)) op = UnaryOperator::Not;
    if (!op) return parse_postfix();

    // Counted only once an operator is found, so a plain operand costs no nesting. This recursion
    // does not pass through parse_expression and needs its own guard.
    Nesting nesting(*this);
    if (!nesting.deeper()) return tl::make_unexpected(too_deep());
    const TokenPosition at = advance().position;
    auto operand = parse_unary();
    if (!operand) return operand;
    // The operand's height is still in height_, and raising it in place gives this node's: -a goes
    // from 1 to 2.
    if (!grown_to(++height_)) return tl::make_unexpected(too_deep());
    return Expression{Unary{*op, std::move(*operand), at}};
}

Parser::Result<Expression> Parser::parse_postfix() {
    auto expression = parse_primary();
    if (!expression) return expression;
    // Copied because parsing arguments or an index overwrites height_. Each step below wraps the
    // expression so far, so f(x)[0].y is a member of an index of a call.
    std::size_t height = height_;
    for (;;) {
        if (check(TokenKind::LeftParen)) {
            advance();
            Call call{std::move(*expression), {}};
            // Collects the tallest child, starting with the callee. For f(a, b + c) the heights
            // are 1, 1 and 2, so the call has height 3; f() has height 2.
            std::size_t below = height;
            if (!check(TokenKind::RightParen)) {
                for (;;) {
                    auto argument = parse_expression();
                    if (!argument) return argument;
                    below = std::max(below, height_);
                    call.arguments.push_back(std::move(*argument));
                    // After a comma another argument must follow, so f(a,) is an error.
                    if (!check(TokenKind::Comma)) break;
                    advance();
                }
            }
            if (auto close = consume(TokenKind::RightParen); !close)
                return tl::make_unexpected(std::move(close.error()));
            height = below + 1;
            if (!grown_to(height)) return tl::make_unexpected(too_deep());
            expression = Expression{std::move(call)};
        } else if (check(TokenKind::LeftBracket)) {
            advance();
            auto index = parse_expression();
            if (!index) return index;
            if (auto close = consume(TokenKind::RightBracket); !close)
                return tl::make_unexpected(std::move(close.error()));
            height = std::max(height, height_) + 1;
            if (!grown_to(height)) return tl::make_unexpected(too_deep());
            expression = Expression{Index{std::move(*expression), std::move(*index)}};
        } else if (check(TokenKind::Dot)) {
            advance();
            // Only an identifier token will do. Words such as price that are keywords are accepted
            // as names in parse_primary but not after a dot.
            if (!check(TokenKind::Identifier)) {
                return tl::make_unexpected(TdslParseError{
                    TdslParseError::InvalidExpression{"Expected member name after '.'", current().position}});
            }
            std::string member = advance().token_type.text_value();
            // The member name is text and not a subtree, so just the object's height counts: a.b.c
            // grows from 1 to 2 to 3.
            if (!grown_to(++height)) return tl::make_unexpected(too_deep());
            expression = Expression{MemberAccess{std::move(*expression), std::move(member)}};
        } else {
            height_ = height;
            return expression;
        }
    }
}

Parser::Result<Expression> Parser::parse_primary() {
    // The cases below read this token after advance(), so the reference relies on the token list
    // staying unchanged while the cursor moves.
    const Token& token = current();
    height_ = 1;  // a parenthesis leaves its content's
    switch (token.token_type.kind()) {
        case TokenKind::Number: advance(); return Expression{NumberLiteral{token.token_type.number_value()}};
        case TokenKind::StringLiteral: advance(); return Expression{StringLiteral{token.token_type.text_value()}};
        case TokenKind::Boolean: advance(); return Expression{BooleanLiteral{token.token_type.bool_value()}};
        case TokenKind::Identifier: advance(); return Expression{Identifier{token.token_type.text_value()}};
        // Parentheses leave no node of their own; they show only in how the tree is grouped. (a +
        // b) therefore has height 2, as it has without them.
        case TokenKind::LeftParen: {
            advance();
            auto inner = parse_expression();
            if (!inner) return inner;
            if (auto close = consume(TokenKind::RightParen); !close)
                return tl::make_unexpected(std::move(close.error()));
            return inner;
        }
        default: break;
    }
    // Consumes nothing when it finds no match, so the error below still names and locates the
    // token that could not start an expression.
    if (auto word = keyword_as_identifier()) return Expression{Identifier{std::move(*word)}};
    return tl::make_unexpected(TdslParseError{
        TdslParseError::InvalidExpression{"Unexpected token: " + to_string(token.token_type), token.position}});
}

// Lets trading keywords serve as plain names in expressions. The name is the fixed spelling below,
// not the source text, so the Volume and Vol tokens both become "volume". On a match the keyword
// is consumed; otherwise the cursor stays put.
std::optional<std::string> Parser::keyword_as_identifier() {
    std::string_view word;
    switch (current().token_type.kind()) {
        case TokenKind::Price: word = "price"; break;
        case TokenKind::Volume:
        case TokenKind::Vol: word = "volume"; break;
        case TokenKind::Open: word = "open"; break;
        case TokenKind::High: word = "high"; break;
        case TokenKind::Low: word = "low"; break;
        case TokenKind::Close: word = "close"; break;
        case TokenKind::Time: word = "time"; break;
        case TokenKind::Buy: word = "buy"; break;
        case TokenKind::Sell: word = "sell"; break;
        case TokenKind::Hold: word = "hold"; break;
        case TokenKind::Cancel: word = "cancel"; break;
        case TokenKind::StopLoss: word = "stop_loss"; break;
        case TokenKind::TakeProfit: word = "take_profit"; break;
        case TokenKind::TrailingStop: word = "trailing_stop"; break;
        default: return std::nullopt;
    }
    advance();
    return std::string(word);
}

}  // namespace quintavo::dsl
