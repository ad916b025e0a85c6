// Random expressions printed as TDSL with the fewest parentheses the grammar
// needs, then parsed again, give the same tree: precedence, associativity and
// every literal form survive the trip.
#include <random>

#include <gtest/gtest.h>

#include "core/number_text.h"

#include "parse_support.h"

namespace quintavo::dsl {
namespace {

// Binding strength of each node for printing; Or and assignment share the
// lowest level.
int level(const Expression& e) {
    // A higher number binds tighter: in "a + b * c" the product has 6 and the sum 5, so the
    // product needs no parentheses as an operand of the sum.
    if (const auto* b = e.as<Binary>()) {
        switch (b->op) {
            case BinaryOperator::Or: return 1;
            case BinaryOperator::And: return 2;
            case BinaryOperator::Equal:
            case BinaryOperator::NotEqual: return 3;
            case BinaryOperator::Add:
            case BinaryOperator::Subtract: return 5;
            case BinaryOperator::Multiply:
            case BinaryOperator::Divide:
            case BinaryOperator::Modulo: return 6;
            // Operators not named above, such as Less, sit between equality (3) and addition (5).
            default: return 4;
        }
    }
    if (e.as<Assignment>()) return 1;
    if (e.as<Unary>()) return 7;
    if (e.as<Call>() || e.as<Index>() || e.as<MemberAccess>()) return 8;
    // Literals and identifiers. The highest threshold tested below is 8, so these are never put in
    // parentheses.
    return 9;
}

// Declared ahead because wrapped and source call each other.
std::string source(const Expression& e);

std::string wrapped(const Expression& e, bool parenthesize) {
    return parenthesize ? "(" + source(e) + ")" : source(e);
}

// Each branch compares the level of a child with what its position allows and adds parentheses
// only where a bare child would be parsed into another tree.
std::string source(const Expression& e) {
    if (const auto* n = e.as<NumberLiteral>()) return literal_number(n->value);
    if (const auto* s = e.as<StringLiteral>()) {
        std::string out = "\"";
        // Characters not listed here, among them the two bytes of a UTF-8 "é", are copied byte by
        // byte.
        for (const char c : s->value) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\0': out += "\\0"; break;
                default: out += c;
            }
        }
        return out + "\"";
    }
    if (const auto* b = e.as<BooleanLiteral>()) return b->value ? "true" : "false";
    if (const auto* i = e.as<Identifier>()) return i->name;
    if (const auto* b = e.as<Binary>()) {
        // With Subtract (5) on both sides, "(a - b) - c" prints as "a - b - c", since 5 < 5 is
        // false, while "a - (b - c)" keeps its parentheses, since 5 <= 5 is true. An assignment
        // left of "||" is also level 1, so the level test alone would print "a = b || c", which is
        // the assignment of "b || c".
        const int own = level(e);
        // Left-associative: the left operand may share the level (except an
        // assignment under "||"), the right one must bind tighter.
        const bool left = level(*b->left) < own || b->left->as<Assignment>();
        const bool right = level(*b->right) <= own;
        return wrapped(*b->left, left) + " " + std::string(operator_text(b->op)) + " " + wrapped(*b->right, right);
    }
    // The space keeps nested operators from touching, so the lexer cannot join two of them into
    // one token.
    if (const auto* u = e.as<Unary>())
        return std::string(operator_text(u->op)) + " " + wrapped(*u->operand, level(*u->operand) < 7);
    // The value is printed bare, which makes "a = b = c" mean a = (b = c). Only a target that is
    // itself an assignment needs parentheses; any other target, even "a || b", can stand bare
    // before the operator.
    if (const auto* a = e.as<Assignment>()) {
        return wrapped(*a->target, a->target->as<Assignment>() != nullptr) + " " +
               std::string(operator_text(a->op)) + " " + source(*a->value);
    }
    // Arguments are printed bare, as the commas and the closing parenthesis delimit them. Only the
    // callee has to bind as tightly as a postfix form.
    if (const auto* c = e.as<Call>()) {
        std::string out = wrapped(*c->callee, level(*c->callee) < 8) + "(";
        for (std::size_t i = 0; i < c->arguments.size(); ++i) out += (i ? ", " : "") + source(c->arguments[i]);
        return out + ")";
    }
    if (const auto* x = e.as<Index>()) return wrapped(*x->object, level(*x->object) < 8) + "[" + source(*x->index) + "]";
    // The last kind left. std::get throws for a node kind that no branch above handles, so a new
    // kind in the generator needs its own branch here.
    const auto& m = std::get<MemberAccess>(e.node);
    return wrapped(*m.object, level(*m.object) < 8) + "." + m.member;
}

class Generator {
public:
    // One seed repeats the same expressions with one standard library. Another library may draw
    // different ones, because the standard does not fix how uniform_int_distribution maps the
    // engine's output.
    explicit Generator(std::uint64_t seed) : random_(seed) {}

    // Children get depth - 1 and depth 0 is always a leaf, so a start at 6 gives at most seven
    // levels of nodes. The one in four chance of an early leaf varies the shapes.
    Expression expression(int depth) {
        if (depth <= 0 || pick(4) == 0) return leaf();
        switch (pick(6)) {
            case 0:
            case 1: {
                // The cast takes 0 to 12, so the count has to follow the enumeration: an operator
                // added at its end is not drawn until this number grows. The same holds for the
                // counts of unary and assignment operators below.
                const auto op = static_cast<BinaryOperator>(pick(13));  // the operators the grammar has
                return {Binary{expression(depth - 1), op, expression(depth - 1)}};
            }
            case 2: return {Unary{static_cast<UnaryOperator>(pick(3)), expression(depth - 1)}};
            case 3: return {Assignment{expression(depth - 1), static_cast<AssignmentOperator>(pick(6)),
                                       expression(depth - 1)}};
            case 4: {
                Call call{expression(depth - 1), {}};
                for (int i = pick(3); i > 0; --i) call.arguments.push_back(expression(depth - 1));
                return {std::move(call)};
            }
            default:
                if (pick(2)) return {Index{expression(depth - 1), expression(depth - 1)}};
                return {MemberAccess{expression(depth - 1), member()}};
        }
    }

private:
    // Gives 0 to n - 1. The distribution's bounds are inclusive and must not cross, so n has to be
    // at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    std::string name() {
        // Only names that come back as written belong here. An alias such as "vol", which the
        // parser turns into "volume", would make the trees differ.
        static const std::vector<std::string> names = {"a", "rsi", "_x1", "close", "volume", "stop_loss", "If"};
        return names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
    }

    // Members must be plain identifiers: keyword tokens are no member names.
    std::string member() {
        static const std::vector<std::string> names = {"a", "size", "_x1", "If", "upper2"};
        return names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
    }

    Expression leaf() {
        switch (pick(4)) {
            case 0: {
                // The factor 7 adds values such as 1.75 and 98, and also products with long
                // decimal forms. Even 7 * 3.0e300 stays finite. The trees are compared for
                // equality, so the printed digits must give back the same double.
                const double values[] = {0, 1, 14, 0.25, 2.5e-5, 1e16, 123456.789, 3.0e300};
                return {NumberLiteral{values[pick(8)] * (pick(2) ? 1 : 7)}};
            }
            case 1: {
                // The text with a zero byte needs its explicit length of 5; built from the pointer
                // alone it would end after "nul".
                static const std::vector<std::string> texts = {"", "line", "a\"b", "tab\there", "back\\slash",
                                                               std::string("nul\0x", 5), "caf\xC3\xA9"};
                return {StringLiteral{texts[static_cast<std::size_t>(pick(static_cast<int>(texts.size())))]}};
            }
            case 2: return {BooleanLiteral{pick(2) == 1}};
            default: return {Identifier{name()}};
        }
    }

    std::mt19937_64 random_;
};

TEST(ParserRoundTrip, PrintedExpressionsParseToTheSameTree) {
    Generator generator(7);
    for (int i = 0; i < 3000; ++i) {
        const Expression original = generator.expression(6);
        const std::string text = source(original) + ";";
        auto tokens = tokenize(testing::keywords(), text);
        ASSERT_TRUE(tokens) << text;
        const auto program = parse_program(std::move(*tokens));
        ASSERT_TRUE(program) << text << "\n" << to_string(program.error().front());
        // An expression the parser cuts in two shows up here as a second item, before the trees
        // are compared.
        ASSERT_EQ(program->items.size(), 1u) << text;
        // The parser wraps a top-level statement in a function of its own, so the expression is
        // the single statement of that function's body.
        const auto& body = std::get<FunctionDeclaration>(program->items[0].node).body;
        ASSERT_EQ(body.size(), 1u) << text;
        const auto* statement = body[0].as<ExpressionStatement>();
        ASSERT_NE(statement, nullptr) << text;
        ASSERT_EQ(statement->expression, original) << text << "\nparsed: " << testing::print(statement->expression);
    }
}

}  // namespace
}  // namespace quintavo::dsl
