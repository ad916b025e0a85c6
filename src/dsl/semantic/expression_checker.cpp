// Expressions: literal types, name resolution, operator result types, calls
// against the built-in signatures and assignment targets.
#include <cmath>

#include <fmt/format.h>

#include "core/log.h"
#include "dsl/semantic/type_checker.h"

namespace quintavo::dsl {
namespace {

using K = TdslType::Kind;
using E = TdslSemanticError;
using TE = TypedExpression;

tl::unexpected<E> fail(E error) { return tl::make_unexpected(std::move(error)); }

TE typed(TE::Kind kind, TdslType type) { return TE{std::move(kind), std::move(type)}; }

// A literal's type: whole numbers within 32 bits are Int.
TdslType number_type(double value) {
    // Only the value counts, not its spelling: 3.0 is Int, while 2.5 and 2147483648 are Double.
    // Infinity minus itself is not a number, so an infinite value fails the test and is Double as
    // well.
    const bool whole = value - std::trunc(value) == 0;
    return whole && value >= -2147483648.0 && value <= 2147483647.0 ? TdslType(K::Int) : TdslType(K::Double);
}

// How the generated code holds a value of a type.
enum class Held { Int, Double, Bool, Text, Time, Array, Nothing };

// The rules below compare these groups, not the language's kinds: Price and Volume behave as
// doubles, Signal and Order as integers. Unknown counts as a double and so passes as a number,
// while Function falls to Nothing and is refused wherever a number is needed.
Held held_as(const TdslType& type) {
    switch (type.kind()) {
        case K::Int:
        case K::Signal:
        case K::Position:
        case K::Order:
        case K::Timeframe: return Held::Int;
        case K::Bool: return Held::Bool;
        case K::String: return Held::Text;
        case K::Datetime: return Held::Time;
        case K::Array:
        case K::Vector: return Held::Array;
        case K::Double:
        case K::Price:
        case K::Volume:
        case K::Unknown: return Held::Double;
        default: return Held::Nothing;
    }
}

// Arrays are compared down to their elements: an Array of Price and a Vector of Double are held
// alike, an Array of Int and one of Double are not.
bool same_holding(const TdslType& a, const TdslType& b) {
    const Held held = held_as(a);
    if (held != held_as(b)) return false;
    return held != Held::Array || same_holding(a.element(), b.element());
}

// Narrower than is_number_type, which also takes doubles and times. Bool is included, so true + 1
// is Int.
bool is_int_held(const TdslType& type) { return held_as(type) == Held::Int || held_as(type) == Held::Bool; }

// A number literal standing where a Double is needed is a double literal; any
// other Int expression keeps its type, so that its consumer converts it.
void promote_literal(TE& operand) {
    // Only a bare literal is changed. In price * 2 the 2 becomes Double; in price * -2 the operand
    // is a unary node and stays Int.
    if (operand.as<TE::Number>() && operand.expr_type.is(K::Int)) operand.expr_type = K::Double;
}

// Divide is left out because binary_type gives it Double in any case. As a result make_binary does
// not retype the literals of a division: in 1 / 2 both stay Int under a Double result.
bool is_arithmetic(BinaryOperator op) {
    return op == BinaryOperator::Add || op == BinaryOperator::Subtract || op == BinaryOperator::Multiply ||
           op == BinaryOperator::Modulo;
}

// A range test over the enumerators, so it rests on their declaration order: an operator inserted
// between Equal and GreaterEqual would count as a comparison.
bool is_ordering(BinaryOperator op) { return op >= BinaryOperator::Equal && op <= BinaryOperator::GreaterEqual; }

tl::unexpected<E> operands_mismatch(BinaryOperator op, const TdslType& left, const TdslType& right,
                                    std::optional<TokenPosition> position) {
    // The operand that has no conversion, against the kind the operator needs.
    const bool texts = is_ordering(op) && (left.is(K::String) || right.is(K::String));
    const TdslType expected = texts                                                  ? TdslType(K::String)
                              : op == BinaryOperator::And || op == BinaryOperator::Or ? TdslType(K::Bool)
                                                                                      : TdslType(K::Double);
    // Picks the operand to blame. For price + "a" the left is a number, so the String on the right
    // is reported against Double. For "a" == 1 the operator is taken to need text, so the Int is
    // reported against String. When both are wrong, as in "a" - "b", the left one is named.
    const bool left_fits = texts ? left.is(K::String) : is_number_type(left);
    return fail(E{E::TypeMismatch{expected, left_fits ? right : left, position,
                                  fmt::format("Operands of '{}': {} and {}", operator_text(op), to_string(left),
                                              to_string(right))}});
}

// The type of `left op right`, or the error when the operands are of kinds
// the operator cannot take.
Checked<TdslType> binary_type(BinaryOperator op, const TdslType& left, const TdslType& right,
                              std::optional<TokenPosition> position) {
    const bool numbers = is_number_type(left) && is_number_type(right);
    if (is_ordering(op)) {
        // Text is compared only with text, and numbers of different kinds with each other, so true
        // == 1 passes. The result is Bool whatever the operands are.
        if (!numbers && !(left.is(K::String) && right.is(K::String)))
            return operands_mismatch(op, left, right, position);
        return TdslType(K::Bool);
    }
    // From here on both operands must be numbers, so joining two strings with '+' ends here as a
    // mismatch.
    if (!numbers) return operands_mismatch(op, left, right, position);
    if (op == BinaryOperator::And || op == BinaryOperator::Or) return TdslType(K::Bool);
    // There is no whole-number division: 7 / 2 is a Double even though both operands are Int.
    if (op == BinaryOperator::Divide) return TdslType(K::Double);
    // Int only when both are held as integers: a Price, Volume or time is a
    // double in the generated code, and an Int result would truncate it.
    if (is_arithmetic(op)) return is_int_held(left) && is_int_held(right) ? TdslType(K::Int) : TdslType(K::Double);
    // Left for the operators named in none of the groups above; their result is Int whatever
    // number kinds they are given.
    return TdslType(K::Int);
}

// Serves plain operations and compound assignments to a variable. The result type is worked out
// first, because it decides whether literals are retyped: in 1 + 2 the type is Int and both stay
// as they are, in price + 1 it is Double and the 1 becomes a double literal. Operands that are not
// literals keep their types.
Checked<TE> make_binary(TE left, TE right, BinaryOperator op, std::optional<TokenPosition> position = std::nullopt) {
    auto type = binary_type(op, left.expr_type, right.expr_type, position);
    if (!type) return tl::make_unexpected(std::move(type.error()));
    if (is_arithmetic(op) && type->is(K::Double)) {
        promote_literal(left);
        promote_literal(right);
    }
    return typed(TE::Binary{std::move(left), std::move(right), op}, std::move(*type));
}

// Expects an operand already known to be a number. Negating a Bool gives an Int, a Price stays a
// Price, and Not gives Bool for any number.
TdslType unary_type(UnaryOperator op, const TdslType& operand) {
    if (op == UnaryOperator::Not) return K::Bool;
    if (operand.is(K::Int) || operand.is(K::Bool)) return K::Int;
    return operand;
}

// An element of an array is of its element type; indexing a candle column
// (close[i]) reads a Double.
TdslType element_type(const TdslType& indexed) {
    // A column's own type is Function, which has no element type to read, hence the fixed Double.
    return indexed.is(K::Array) || indexed.is(K::Vector) ? indexed.element() : TdslType(K::Double);
}

// The default stands for the adding form and also catches plain '=', whose result the caller
// ignores because it uses the operator only for compound forms.
BinaryOperator compound_operator(AssignmentOperator op) {
    switch (op) {
        case AssignmentOperator::MinusAssign: return BinaryOperator::Subtract;
        case AssignmentOperator::MultiplyAssign: return BinaryOperator::Multiply;
        case AssignmentOperator::DivideAssign: return BinaryOperator::Divide;
        case AssignmentOperator::ModuloAssign: return BinaryOperator::Modulo;
        default: return BinaryOperator::Add;
    }
}

// The candle columns, which also read one value at an index.
bool is_candle_column(std::string_view name) {
    return name == "close" || name == "open" || name == "high" || name == "low" || name == "volume";
}

// Both conditions are needed: a symbol that is named "close" but has another type is judged by
// that type, not as a column.
bool is_column_value(const TE& e) {
    const auto* id = e.as<TE::Identifier>();
    return id && e.expr_type.is(K::Function) && is_candle_column(id->name);
}

tl::unexpected<E> mismatch(TdslType expected, TdslType found, std::string context,
                           std::optional<TokenPosition> position = std::nullopt) {
    return fail(E{E::TypeMismatch{std::move(expected), std::move(found), position, std::move(context)}});
}

// Built-ins of the trading side: a compiled indicator is given only the
// candles (the five price and volume columns), so it has none of these values.
bool is_unavailable_builtin(const Symbol& symbol) {
    static constexpr std::string_view kNames[] = {"position_size",  "position_profit", "account_balance",
                                                  "account_equity", "current_time",    "bar_time"};
    // Asked first, so that a symbol with one of these names that is not a built-in stays usable.
    if (!symbol.is_builtin) return false;
    for (std::string_view name : kNames)
        if (symbol.name == name) return true;
    return false;
}

tl::unexpected<E> unavailable(const std::string& name) {
    return fail(E{E::InvalidOperation{name, "Built-in '" + name + "' is not available in an indicator", std::nullopt}});
}

// The language has no structure values here: no value has members.
// `object_name` is empty for a value that is not a variable's.
tl::unexpected<E> no_member(const TdslType& object, const std::string& object_name, const std::string& member) {
    const std::string of = object_name.empty() ? std::string("a value") : "'" + object_name + "'";
    return fail(E{E::TypeMismatch{K::Unknown, object, std::nullopt,
                                  "Member '" + member + "' of " + of + ", which is not a struct"}});
}

// Turns one untyped expression into a typed one by recursion. Nodes arrive by value and their
// children are moved out, so a part of the input must be read before it is checked. The first
// error ends the work and is handed up unchanged. The checker only looks names up in the table,
// which must outlive it.
class ExpressionChecker {
public:
    explicit ExpressionChecker(SymbolTable& table) : table_(table) {}

    Checked<TE> check(Expression expression) {
        // Overload resolution picks the check for each kind of node, so a new node kind without
        // its own overload does not compile.
        return std::visit([this](auto&& node) { return check_node(std::move(node)); }, std::move(expression.node));
    }

private:
    Checked<TE> check_node(NumberLiteral e) { return typed(TE::Number{e.value}, number_type(e.value)); }
    Checked<TE> check_node(StringLiteral e) { return typed(TE::String{std::move(e.value)}, K::String); }
    Checked<TE> check_node(BooleanLiteral e) { return typed(TE::Bool{e.value}, K::Bool); }

    // A built-in function named without a call has no value, except a candle
    // column, which an index reads (close[i]).
    Checked<TE> check_node(Identifier e) {
        const Symbol* symbol = table_.lookup(e.name);
        if (!symbol) return fail(E{E::UndefinedSymbol{std::move(e.name), std::nullopt}});
        if (is_unavailable_builtin(*symbol)) return unavailable(e.name);
        logf("🔧 TypeChecker: Identifier '{}' resolved to type: {}", e.name, to_string(symbol->symbol_type));
        // A bare column passes with type Function. It can then be indexed, but close + 1 still
        // fails, since binary_type does not accept Function as a number.
        if (symbol->symbol_type.is(K::Function) && !is_candle_column(e.name))
            return mismatch(K::Double, symbol->symbol_type, "Function '" + e.name + "' used as a value");
        return typed(TE::Identifier{std::move(e.name)}, symbol->symbol_type);
    }

    Checked<TE> check_node(Binary e) {
        // Done before the operands are checked, because check moves them away. It turns a && b = 1
        // into a message about comparing instead of letting the assignment through.
        if (e.op == BinaryOperator::And || e.op == BinaryOperator::Or) {
            if (auto refused = refuse_assignment_condition(*e.left); !refused) return fail(std::move(refused.error()));
            if (auto refused = refuse_assignment_condition(*e.right); !refused)
                return fail(std::move(refused.error()));
        }
        auto left = check(std::move(*e.left));
        if (!left) return left;
        auto right = check(std::move(*e.right));
        if (!right) return right;
        return make_binary(std::move(*left), std::move(*right), e.op, e.position);
    }

    Checked<TE> check_node(Unary e) {
        if (e.op == UnaryOperator::Not) {
            if (auto refused = refuse_assignment_condition(*e.operand); !refused)
                return fail(std::move(refused.error()));
        }
        auto operand = check(std::move(*e.operand));
        if (!operand) return operand;
        // Text, arrays and bare candle columns are refused for each unary operator; only the kind
        // named as expected differs.
        if (!is_number_type(operand->expr_type)) {
            return mismatch(e.op == UnaryOperator::Not ? TdslType(K::Bool) : TdslType(K::Double), operand->expr_type,
                            fmt::format("Operand of '{}': {}", operator_text(e.op), to_string(operand->expr_type)),
                            e.position);
        }
        // Computed before the next line moves the operand into the node.
        TdslType type = unary_type(e.op, operand->expr_type);
        return typed(TE::Unary{std::move(*operand), e.op}, std::move(type));
    }

    Checked<TE> check_node(Call e) {
        const auto* callee = e.callee->as<Identifier>();
        if (!callee) {
            return fail(E{E::InvalidOperation{"function call", "Only a function name can be called", std::nullopt}});
        }
        const std::string name = callee->name;
        const Symbol* symbol = table_.lookup(name);
        if (!symbol) return fail(E::undefined_function(name));
        if (!symbol->symbol_type.is(K::Function))
            return fail(E{E::NotAFunction{name, symbol->symbol_type, std::nullopt}});
        // Copied: checking the arguments may not change the table, but the
        // reference is only promised until the next change.
        const TdslType function = symbol->symbol_type;
        const bool is_builtin = symbol->is_builtin;
        const auto& parameters = function.members();

        // Must come before the count test: the column has no parameters, so close(i) would fail
        // there with one argument against none. close() without an argument does not come this way
        // and is handled as an ordinary call.
        if (is_builtin && is_candle_column(name) && parameters.empty() && e.arguments.size() == 1)
            return check_candle_value(name, std::move(e.arguments.front()));

        if (e.arguments.size() != parameters.size())
            return fail(E::argument_count_mismatch(name, parameters.size(), e.arguments.size()));
        std::vector<TE> arguments;
        arguments.reserve(e.arguments.size());
        for (std::size_t i = 0; i < e.arguments.size(); ++i) {
            auto argument = check(std::move(e.arguments[i]));
            if (!argument) return tl::make_unexpected(std::move(argument.error()));
            // Both tests must pass: the signature has to accept the argument's type, and the
            // generated code must be able to convert between the two holdings. The argument keeps
            // its own type in the tree. The message counts from 1, so i = 0 is reported as
            // argument 1.
            if (!type_accepts(parameters[i], argument->expr_type) ||
                !value_converts(parameters[i], argument->expr_type)) {
                return mismatch(parameters[i], argument->expr_type,
                                fmt::format("Argument {} of function '{}'", i + 1, name));
            }
            arguments.push_back(std::move(*argument));
        }
        return typed(TE::Call{name, std::move(arguments)}, function.return_type());
    }

    // close(i) and its siblings: the column's value at index i.
    Checked<TE> check_candle_value(const std::string& name, Expression index_expression) {
        auto index = check(std::move(index_expression));
        if (!index) return index;
        // The same pair of tests as for ordinary arguments, against a fixed Int parameter.
        if (!type_accepts(K::Int, index->expr_type) || !is_number_type(index->expr_type))
            return mismatch(K::Int, index->expr_type, fmt::format("Argument 1 of function '{}'", name));
        std::vector<TE> arguments;
        arguments.push_back(std::move(*index));
        // The node is the same kind as that of an ordinary call, so later stages tell the two
        // apart by name and argument.
        return typed(TE::Call{name, std::move(arguments)}, K::Double);
    }

    Checked<TE> check_node(MemberAccess e) {
        // Checked although the access is refused anyway, so that an unknown name or another error
        // inside the object is reported first.
        auto object = check(std::move(*e.object));
        if (!object) return object;
        const auto* identifier = object->as<TE::Identifier>();
        return no_member(object->expr_type, identifier ? identifier->name : std::string(), e.member);
    }

    // Only an array or a candle column is indexed, and only by a number.
    static Checked<void> check_index(const TE& object, const TE& index) {
        if (!is_column_value(object) && !object.expr_type.is(K::Array) && !object.expr_type.is(K::Vector))
            return mismatch(TdslType::array(K::Double), object.expr_type, "Indexed value");
        // Any number will do, not just an Int: an index such as i / 2 is a Double and is accepted
        // here.
        if (!is_number_type(index.expr_type)) return mismatch(K::Int, index.expr_type, "Array index");
        return {};
    }

    Checked<TE> check_node(Index e) {
        auto object = check(std::move(*e.object));
        if (!object) return object;
        auto index = check(std::move(*e.index));
        if (!index) return index;
        if (auto fits = check_index(*object, *index); !fits) return tl::make_unexpected(std::move(fits.error()));
        // Taken while the object is still in place; the next line moves it into the node.
        TdslType type = element_type(object->expr_type);
        return typed(TE::Index{std::move(*object), std::move(*index)}, std::move(type));
    }

    // A value stored under a declared name: of a kind its variable takes.
    Checked<TE> stored(TE value, const std::string& name, const TdslType& declared) {
        // Nothing is converted here. An Int stored in a Double variable passes and keeps its type
        // Int.
        if (!value_converts(declared, value.expr_type))
            return mismatch(declared, value.expr_type, "Assignment to '" + name + "'");
        return value;
    }

    // Points into the symbol table and is null for an unknown name. Callers copy the type at once,
    // as the pointer may not outlast a change of the table.
    const TdslType* declared_type(const std::string& name) {
        const Symbol* symbol = table_.lookup(name);
        return symbol ? &symbol->symbol_type : nullptr;
    }

    Checked<TE> check_node(Assignment e) {
        // Counts nesting, not assignments: the destructor takes the level back on each way out,
        // early errors included. In a = b = c = 1 the innermost one stands at depth 3, while
        // assignments side by side in one call's arguments share the same depth. Without the bound
        // a long chain would recurse ever deeper here.
        struct Level {
            std::size_t& depth;
            explicit Level(std::size_t& d) : depth(++d) {}
            ~Level() { --depth; }
        } level(assignment_depth_);
        static_assert(kMaxAssignmentNesting == 512, "the message names the bound");
        if (assignment_depth_ > kMaxAssignmentNesting) {
            return fail(E{E::InvalidOperation{"assignment", "Assignments nested deeper than 512 levels (a = b = ... "
                                                            "chains among them) cannot be compiled",
                                              std::nullopt}});
        }
        // The value comes before the target, so when both sides hold an error the one on the right
        // is reported.
        auto value = check(std::move(*e.value));
        if (!value) return value;
        const bool compound = e.op != AssignmentOperator::Assign;
        const BinaryOperator op = compound_operator(e.op);

        if (auto* identifier = std::get_if<Identifier>(&e.target->node)) {
            // Copied because a compound form moves the identifier into the read below, while the
            // name is still needed afterwards.
            std::string name = identifier->name;
            if (compound) {
                // x += 1 becomes an assignment of x + 1 to x. The read goes through the ordinary
                // identifier check, so an undefined name or a function ends here with the same
                // error as in any other expression.
                auto read = check(Expression{std::move(*identifier)});
                if (!read) return read;
                // The result may be of another kind than the variable: with an Int x, x /= 2
                // yields a Double. The store below still accepts it, as numbers convert to each
                // other.
                value = make_binary(std::move(*read), std::move(*value), op);
                if (!value) return value;
            }
            // Needed for plain '=', which does not read its target; a compound form was already
            // refused by the read above.
            if (const Symbol* symbol = table_.lookup(name); symbol && is_unavailable_builtin(*symbol))
                return unavailable(name);
            // No variable takes the value: no read could ever find it.
            const TdslType* declared = declared_type(name);
            if (!declared) return fail(E{E::UndefinedSymbol{std::move(name), std::nullopt}});
            const TdslType target = *declared;
            // This also stops an assignment to a built-in function: the target's type is then
            // Function, to which no value converts.
            value = stored(std::move(*value), name, target);
            if (!value) return value;
            // The assignment as an expression has the type of its value, not of the variable: with
            // a Double d, d = 1 is an Int expression. It is copied out before the value is moved.
            TdslType type = value->expr_type;
            return typed(TE::Assign{std::move(name), std::move(*value)}, std::move(type));
        }
        if (auto* member = std::get_if<MemberAccess>(&e.target->node)) {
            const auto* object = member->object->as<Identifier>();
            if (!object) {
                return fail(E{E::InvalidAssignmentTarget{
                    "Member access assignment target must be a simple object variable", std::nullopt}});
            }
            // No value has members: the write would go nowhere a read finds.
            auto read = check(Expression{Identifier{object->name}});
            if (!read) return read;
            return no_member(read->expr_type, object->name, member->member);
        }
        if (auto* element = std::get_if<Index>(&e.target->node)) {
            const auto* object = element->object->as<Identifier>();
            if (!object) {
                return fail(E{E::InvalidAssignmentTarget{"Array assignment target must be a simple array variable",
                                                         std::nullopt}});
            }
            std::string name = object->name;
            // Evaluated after the value, so an error in the value is reported before one in the
            // index.
            auto index = check(std::move(*element->index));
            if (!index) return index;
            std::optional<TdslType> array;
            if (compound) {
                // Reading the name applies the identifier rules, among them the refusal of trading
                // built-ins. A candle column gets through this read but is refused by the array
                // test below, so columns cannot be written.
                auto read = check(Expression{Identifier{name}});
                if (!read) return read;
                array = read->expr_type;
            } else if (const TdslType* declared = declared_type(name)) {
                array = *declared;
            } else {
                // No variable takes the element: the write would be lost.
                return fail(E{E::UndefinedSymbol{std::move(name), std::nullopt}});
            }
            const std::string context = "Element assignment to '" + name + "'";
            // The expected type in the message is built from the value: assigning an Int into a
            // variable that is no array reports an array of Int as expected.
            if (array && !array->is(K::Array) && !array->is(K::Vector))
                return mismatch(TdslType::array(value->expr_type), *array, context);
            if (!is_number_type(index->expr_type)) return mismatch(K::Int, index->expr_type, "Array index");
            // The operation reads the element at the index already evaluated,
            // so the index stays one subtree.
            std::optional<BinaryOperator> compound_op;
            // For plain '=' this stays the value's type; a compound form replaces it with the type
            // of its result.
            TdslType type = value->expr_type;
            if (compound) {
                // The element has no node of its own here, so binary_type is called directly
                // instead of make_binary, and only the value can be a literal to retype. For an
                // Int array, a[i] += 0.5 gives Double. The operator travels in the node, so an
                // index such as i = i + 1 appears once in the tree and is not duplicated for the
                // read.
                auto result = binary_type(op, array->element(), value->expr_type, std::nullopt);
                if (!result) return tl::make_unexpected(std::move(result.error()));
                if (is_arithmetic(op) && result->is(K::Double)) promote_literal(*value);
                type = std::move(*result);
                compound_op = op;
            }
            const TdslType stored_as = array ? array->element() : type;
            // Tests the result against the element type: numbers pass whatever their kinds, while
            // text going into an array of numbers is refused.
            if (!value_converts(stored_as, type)) return mismatch(stored_as, type, context);
            return typed(TE::ArrayElementAssign{std::move(name), std::move(*index), std::move(*value), compound_op},
                         std::move(type));
        }
        return fail(E{E::InvalidAssignmentTarget{
            "Assignment target must be a variable, array element, or struct member", std::nullopt}});
    }

    SymbolTable& table_;
    std::size_t assignment_depth_ = 0;  // of the assignment being checked
};

}  // namespace

bool is_number_type(const TdslType& type) {
    // Bool and times count as numbers too. Text, arrays and everything held as Nothing, functions
    // among them, do not.
    const Held held = held_as(type);
    return held == Held::Int || held == Held::Double || held == Held::Bool || held == Held::Time;
}

bool value_converts(const TdslType& to, const TdslType& from) {
    // Numbers convert in both directions, so a Double may go where an Int is wanted.
    if (is_number_type(to) && is_number_type(from)) return true;
    const Held held = held_as(to);
    if (held != held_as(from)) return false;
    if (held == Held::Text) return true;
    // Two types held as Nothing do not convert even when they are equal, so a value of such a type
    // can be neither stored nor passed on.
    if (held != Held::Array) return false;
    // Number elements may differ at the first level, so an Array of Int fits a Vector of Double.
    // Deeper levels must be held alike: an array of Int arrays does not fit an array of Double
    // arrays.
    return (is_number_type(to.element()) && is_number_type(from.element())) || same_holding(to, from);
}

Checked<void> refuse_assignment_condition(const Expression& condition) {
    // Looks at the outermost node only: a = b is refused, while (a = b) > 0 has a comparison on
    // top and passes. The expression is read without being moved, so the caller can still check it
    // afterwards.
    const auto* assignment = condition.as<Assignment>();
    if (!assignment) return {};
    // For x = 1 the text says it assigns to 'x'; with an element or member as the target it says
    // just "assigns".
    const auto* target = assignment->target->as<Identifier>();
    const std::string assigned = target ? "assigns to '" + target->name + "'" : std::string("assigns");
    return fail(E{E::InvalidOperation{
        "assignment as a condition",
        fmt::format("'{}' in a condition {} instead of comparing; to compare, write '=='", operator_text(assignment->op),
                    assigned),
        assignment->position}});
}

Checked<TypedExpression> check_expression(Expression expression, SymbolTable& table) {
    // A new checker for each call, so the nesting of assignments is counted from zero for every
    // top-level expression.
    return ExpressionChecker(table).check(std::move(expression));
}

}  // namespace quintavo::dsl
