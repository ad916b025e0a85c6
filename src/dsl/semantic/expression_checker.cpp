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
    const bool whole = value - std::trunc(value) == 0;
    return whole && value >= -2147483648.0 && value <= 2147483647.0 ? TdslType(K::Int) : TdslType(K::Double);
}

// A number literal standing where a Double is needed is a double literal; any
// other Int expression keeps its type, so that its consumer converts it.
void promote_literal(TE& operand) {
    if (operand.as<TE::Number>() && operand.expr_type.is(K::Int)) operand.expr_type = K::Double;
}

bool is_arithmetic(BinaryOperator op) {
    return op == BinaryOperator::Add || op == BinaryOperator::Subtract || op == BinaryOperator::Multiply ||
           op == BinaryOperator::Modulo;
}

TE make_binary(TE left, TE right, BinaryOperator op) {
    TdslType type = K::Int;
    if (is_arithmetic(op)) {
        if (left.expr_type.is(K::Double) || right.expr_type.is(K::Double)) {
            type = K::Double;
            promote_literal(left);
            promote_literal(right);
        }
    } else if (op == BinaryOperator::Divide) {
        type = K::Double;
    } else if (op < BinaryOperator::BitwiseAnd) {
        type = K::Bool;
    }
    return typed(TE::Binary{std::move(left), std::move(right), op}, std::move(type));
}

TdslType unary_type(UnaryOperator op, const TdslType& operand) {
    if (op == UnaryOperator::Not) return K::Bool;
    if (operand.is(K::Int) || operand.is(K::Bool)) return K::Int;
    return operand;
}

// An element of an array is of its element type; indexing anything else
// (a function name such as close, a number) reads a Double.
TdslType element_type(const TdslType& indexed) {
    return indexed.is(K::Array) ? indexed.element() : TdslType(K::Double);
}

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

class ExpressionChecker {
public:
    explicit ExpressionChecker(SymbolTable& table) : table_(table) {}

    Checked<TE> check(Expression expression) {
        return std::visit([this](auto&& node) { return check_node(std::move(node)); }, std::move(expression.node));
    }

private:
    Checked<TE> check_node(NumberLiteral e) { return typed(TE::Number{e.value}, number_type(e.value)); }
    Checked<TE> check_node(StringLiteral e) { return typed(TE::String{std::move(e.value)}, K::String); }
    Checked<TE> check_node(BooleanLiteral e) { return typed(TE::Bool{e.value}, K::Bool); }

    Checked<TE> check_node(Identifier e) {
        const Symbol* symbol = table_.lookup(e.name);
        if (!symbol) return fail(E{E::UndefinedSymbol{std::move(e.name), std::nullopt}});
        logf("🔧 TypeChecker: Identifier '{}' resolved to type: {}", e.name, to_string(symbol->symbol_type));
        return typed(TE::Identifier{std::move(e.name)}, symbol->symbol_type);
    }

    Checked<TE> check_node(Binary e) {
        auto left = check(std::move(*e.left));
        if (!left) return left;
        auto right = check(std::move(*e.right));
        if (!right) return right;
        return make_binary(std::move(*left), std::move(*right), e.op);
    }

    Checked<TE> check_node(Unary e) {
        auto operand = check(std::move(*e.operand));
        if (!operand) return operand;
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

        if (is_builtin && is_candle_column(name) && parameters.empty() && e.arguments.size() == 1)
            return check_candle_value(name, std::move(e.arguments.front()));

        if (e.arguments.size() != parameters.size())
            return fail(E::argument_count_mismatch(name, parameters.size(), e.arguments.size()));
        std::vector<TE> arguments;
        arguments.reserve(e.arguments.size());
        for (std::size_t i = 0; i < e.arguments.size(); ++i) {
            auto argument = check(std::move(e.arguments[i]));
            if (!argument) return tl::make_unexpected(std::move(argument.error()));
            if (!type_accepts(parameters[i], argument->expr_type)) {
                return fail(E{E::TypeMismatch{parameters[i], argument->expr_type, std::nullopt,
                                              fmt::format("Argument {} of function '{}'", i + 1, name)}});
            }
            arguments.push_back(std::move(*argument));
        }
        return typed(TE::Call{name, std::move(arguments)}, function.return_type());
    }

    // close(i) and its siblings: the column's value at index i.
    Checked<TE> check_candle_value(const std::string& name, Expression index_expression) {
        auto index = check(std::move(index_expression));
        if (!index) return index;
        if (!type_accepts(K::Int, index->expr_type)) {
            return fail(E{E::TypeMismatch{K::Int, index->expr_type, std::nullopt,
                                          fmt::format("Argument 1 of function '{}'", name)}});
        }
        std::vector<TE> arguments;
        arguments.push_back(std::move(*index));
        return typed(TE::Call{name, std::move(arguments)}, K::Double);
    }

    Checked<TE> check_node(MemberAccess e) {
        auto object = check(std::move(*e.object));
        if (!object) return object;
        const auto* identifier = object->as<TE::Identifier>();
        std::string name = (identifier ? identifier->name : std::string("unknown")) + "." + e.member;
        return typed(TE::Identifier{std::move(name)}, K::Double);
    }

    Checked<TE> check_node(Index e) {
        auto object = check(std::move(*e.object));
        if (!object) return object;
        auto index = check(std::move(*e.index));
        if (!index) return index;
        TdslType type = element_type(object->expr_type);
        return typed(TE::Index{std::move(*object), std::move(*index)}, std::move(type));
    }

    Checked<TE> check_node(Assignment e) {
        auto value = check(std::move(*e.value));
        if (!value) return value;
        const bool compound = e.op != AssignmentOperator::Assign;
        const BinaryOperator op = compound_operator(e.op);

        if (auto* identifier = std::get_if<Identifier>(&e.target->node)) {
            std::string name = identifier->name;
            if (compound) {
                auto read = check(Expression{std::move(*identifier)});
                if (!read) return read;
                value = make_binary(std::move(*read), std::move(*value), op);
            }
            TdslType type = value->expr_type;
            return typed(TE::Assign{std::move(name), std::move(*value)}, std::move(type));
        }
        if (auto* member = std::get_if<MemberAccess>(&e.target->node)) {
            const auto* object = member->object->as<Identifier>();
            if (!object) {
                return fail(E{E::InvalidAssignmentTarget{
                    "Member access assignment target must be a simple object variable", std::nullopt}});
            }
            std::string name = object->name + "." + member->member;
            if (compound) {
                auto read = check(Expression{std::move(*member)});
                if (!read) return read;
                value = make_binary(std::move(*read), std::move(*value), op);
            }
            TdslType type = value->expr_type;
            return typed(TE::Assign{std::move(name), std::move(*value)}, std::move(type));
        }
        if (auto* element = std::get_if<Index>(&e.target->node)) {
            const auto* object = element->object->as<Identifier>();
            if (!object) {
                return fail(E{E::InvalidAssignmentTarget{"Array assignment target must be a simple array variable",
                                                         std::nullopt}});
            }
            std::string name = object->name;
            auto index = check(std::move(*element->index));
            if (!index) return index;
            if (compound) {
                auto array = check(Expression{Identifier{name}});
                if (!array) return array;
                TdslType read_type = element_type(array->expr_type);
                TE read = typed(TE::Index{std::move(*array), *index}, std::move(read_type));
                value = make_binary(std::move(read), std::move(*value), op);
            }
            TdslType type = value->expr_type;
            return typed(TE::ArrayElementAssign{std::move(name), std::move(*index), std::move(*value)},
                         std::move(type));
        }
        return fail(E{E::InvalidAssignmentTarget{
            "Assignment target must be a variable, array element, or struct member", std::nullopt}});
    }

    SymbolTable& table_;
};

}  // namespace

Checked<TypedExpression> check_expression(Expression expression, SymbolTable& table) {
    return ExpressionChecker(table).check(std::move(expression));
}

}  // namespace quintavo::dsl
