// Programs and statements: indicator parameters and defaults, scopes of
// blocks and loops, declarations and conditions.
#include "dsl/semantic/type_checker.h"

#include <fmt/format.h>

#include "core/log.h"

namespace quintavo::dsl {
namespace {

using K = TdslType::Kind;
using E = TdslSemanticError;
using TS = TypedStatement;

tl::unexpected<E> fail(E error) { return tl::make_unexpected(std::move(error)); }

// Leaves the statement's position empty; StatementChecker::check fills it in.
TS typed(TS::Kind kind, TdslType type) { return TS{std::move(kind), std::move(type)}; }

// The types whose default values are tested against the declared type; promote_parameter_default
// skips that test for others.
bool is_basic_parameter(const TdslType& type) {
    return type.is(K::Int) || type.is(K::Double) || type.is(K::Bool) || type.is(K::String);
}

// Numbers count as conditions, so a while loop over an Int passes, whereas a String or Datetime is
// a mismatch.
bool is_condition_type(const TdslType& type) { return type.is(K::Int) || type.is(K::Double) || type.is(K::Bool); }

Checked<TypedExpression> check_condition(Expression condition, SymbolTable& table, const char* context) {
    // Has to look at the condition first, because check_expression takes the expression over by
    // move.
    if (auto refused = refuse_assignment_condition(condition); !refused) return fail(std::move(refused.error()));
    auto checked = check_expression(std::move(condition), table);
    if (!checked) return checked;
    // The error names Bool as the expected type although Int and Double pass as well. It has no
    // position, so the enclosing check() supplies the statement's.
    if (!is_condition_type(checked->expr_type))
        return fail(E{E::TypeMismatch{K::Bool, checked->expr_type, std::nullopt, context}});
    return checked;
}

tl::unexpected<E> unsupported(const char* operation, const char* reason) {
    return fail(E{E::InvalidOperation{operation, reason, std::nullopt}});
}

// Statements know whether they stand inside a loop body, where break and
// continue belong.
class StatementChecker {
public:
    // Keeps a reference, so the table must outlive the checker. Nested statements go through the
    // same object and thereby share its loop depth.
    explicit StatementChecker(SymbolTable& table) : table_(table) {}

    Checked<std::vector<TS>> block(std::vector<Statement> statements) {
        table_.enter_scope();
        std::vector<TS> checked;
        checked.reserve(statements.size());
        // Statements are checked in source order, so a declaration is visible to those after it
        // and not to those before. The first failure ends the block.
        for (auto& statement : statements) {
            auto one = check(std::move(statement));
            if (!one) return tl::make_unexpected(std::move(one.error()));
            checked.push_back(std::move(*one));
        }
        table_.exit_scope();
        return checked;
    }

    // An error that names no position of its own stands at the statement.
    Checked<TS> check(Statement statement) {
        const std::optional<TokenPosition> position = statement.position;
        // The type held in the node selects the check_node overload, so a new statement type needs
        // an overload here to compile.
        auto checked =
            std::visit([this](auto&& node) { return check_node(std::move(node)); }, std::move(statement.node));
        if (!checked) {
            // Nested statements pass through here from the inside out. For a bad break inside an
            // if, the break's position is set first and the if's does not replace it.
            place_error(checked.error(), position);
            return checked;
        }
        checked->position = position;
        return checked;
    }

private:
    // A braced branch gets a scope of its own; a single statement lives in the
    // enclosing scope.
    Checked<std::vector<TS>> branch(Statement statement) {
        // Goes to block() directly, so a braced branch yields its statements as a flat list and
        // not one nested Block: { a; b; } gives two entries, a lone a; gives one.
        if (auto* braced = std::get_if<Block>(&statement.node)) return block(std::move(braced->statements));
        auto one = check(std::move(statement));
        if (!one) return tl::make_unexpected(std::move(one.error()));
        std::vector<TS> list;
        list.push_back(std::move(*one));
        return list;
    }

    Checked<std::vector<TS>> loop_body(Statement statement) {
        // A counter and not a flag: an inner loop raises it from 1 to 2 and back to 1, so a break
        // after the inner loop is still accepted. Errors return as values, so the decrement also
        // runs when the body fails.
        ++loop_depth_;
        auto body = branch(std::move(statement));
        --loop_depth_;
        return body;
    }

    Checked<TS> check_node(ExpressionStatement s) {
        auto expression = check_expression(std::move(s.expression), table_);
        if (!expression) return tl::make_unexpected(std::move(expression.error()));
        // Copied beforehand because the expression is moved in the same call that receives the
        // type, and the order of evaluating arguments is unspecified.
        TdslType type = expression->expr_type;
        return typed(TS::Expression{std::move(*expression)}, std::move(type));
    }

    // The initializer is checked before the name is defined, so in "double x = x + 1" the
    // right-hand x can only be an outer one.
    Checked<TS> check_node(VariableDeclaration s) {
        // Read before basic_tdsl_type takes the declared type by move. It stays empty for anything
        // but an array.
        const std::optional<std::uint64_t> size =
            s.var_type.is(DeclaredType::Kind::Array) ? s.var_type.array_size() : std::nullopt;
        TdslType declared = basic_tdsl_type(std::move(s.var_type));
        std::optional<TypedExpression> initializer;
        if (s.initializer) {
            auto checked = check_expression(std::move(*s.initializer), table_);
            if (!checked) return tl::make_unexpected(std::move(checked.error()));
            // Both tests must pass; failing either one is reported as the same mismatch between
            // declared and found type.
            if (!type_accepts(declared, checked->expr_type) || !value_converts(declared, checked->expr_type)) {
                return fail(E{E::TypeMismatch{declared, checked->expr_type, std::nullopt,
                                              "Variable '" + s.name + "' initialization"}});
            }
            // A literal initializer of a double is a double literal; any other
            // Int or Bool value keeps its type for the consumer to convert.
            const bool literal = checked->as<TypedExpression::Number>() || checked->as<TypedExpression::Bool>();
            // With "double x = 1" the literal becomes Double; with "double x = n" for an Int n the
            // initializer stays Int.
            if (declared.is(K::Double) && literal && (checked->expr_type.is(K::Int) || checked->expr_type.is(K::Bool)))
                checked->expr_type = K::Double;
            initializer = std::move(*checked);
        }
        // Variables are mutable, unlike indicator parameters. No position is passed, so a
        // redefinition error gets its place from check().
        if (auto defined = table_.define(s.name, declared, true); !defined)
            return tl::make_unexpected(std::move(defined.error()));
        // Without an initializer the symbol keeps is_initialized false. The name was just put in
        // the innermost scope, so the mark reaches this variable and not a shadowed one.
        if (initializer) {
            if (auto marked = table_.mark_initialized(s.name); !marked)
                return tl::make_unexpected(std::move(marked.error()));
        }
        return typed(TS::VariableDeclaration{std::move(s.name), std::move(initializer), size}, std::move(declared));
    }

    Checked<TS> check_node(If s) {
        auto condition = check_condition(std::move(s.condition), table_, "If statement condition");
        if (!condition) return tl::make_unexpected(std::move(condition.error()));
        auto then_branch = branch(std::move(*s.then_branch));
        if (!then_branch) return tl::make_unexpected(std::move(then_branch.error()));
        std::optional<std::vector<TS>> else_branch;
        // No else leaves the optional empty, while "else {}" gives an empty list. An else holding
        // another If becomes a list with that one statement.
        if (s.else_branch) {
            auto checked = branch(std::move(**s.else_branch));
            if (!checked) return tl::make_unexpected(std::move(checked.error()));
            else_branch = std::move(*checked);
        }
        return typed(TS::If{std::move(*condition), std::move(*then_branch), std::move(else_branch)}, K::Void);
    }

    Checked<TS> check_node(For s) {
        // Holds the loop variable: with "for (int i = 0; ...)" i is visible to condition, update
        // and body, and is gone once the scope closes. A braced body opens a second scope inside
        // this one, so a declaration there shadows i instead of clashing.
        table_.enter_scope();
        std::optional<Box<TS>> initializer;
        if (s.initializer) {
            // Goes through check() like an ordinary statement, so the initializer carries its own
            // position and its declaration lands in the loop's scope.
            auto checked = check(std::move(**s.initializer));
            if (!checked) return tl::make_unexpected(std::move(checked.error()));
            initializer = Box<TS>(std::move(*checked));
        }
        std::optional<TypedExpression> condition;
        if (s.condition) {
            auto checked = check_condition(std::move(*s.condition), table_, "For loop condition");
            if (!checked) return tl::make_unexpected(std::move(checked.error()));
            condition = std::move(*checked);
        }
        std::optional<TypedExpression> update;
        // Checked before the body, so the update cannot refer to names declared inside the body.
        if (s.update) {
            auto checked = check_expression(std::move(*s.update), table_);
            if (!checked) return tl::make_unexpected(std::move(checked.error()));
            update = std::move(*checked);
        }
        auto body = loop_body(std::move(*s.body));
        if (!body) return tl::make_unexpected(std::move(body.error()));
        table_.exit_scope();
        return typed(TS::For{std::move(initializer), std::move(condition), std::move(update), std::move(*body)},
                     K::Void);
    }

    Checked<TS> check_node(While s) {
        // Checked in the enclosing scope and before the body, so names declared in the body are
        // unknown to it.
        auto condition = check_condition(std::move(s.condition), table_, "While loop condition");
        if (!condition) return tl::make_unexpected(std::move(condition.error()));
        auto body = loop_body(std::move(*s.body));
        if (!body) return tl::make_unexpected(std::move(body.error()));
        return typed(TS::While{std::move(*condition), std::move(*body)}, K::Void);
    }

    Checked<TS> check_node(Return s) {
        // A bare return has type Void; one with a value has the value's type.
        if (!s.value) return typed(TS::Return{}, K::Void);
        auto value = returned(std::move(*s.value), "Return value");
        if (!value) return tl::make_unexpected(std::move(value.error()));
        TdslType type = value->expr_type;
        return typed(TS::Return{std::move(*value)}, std::move(type));
    }

    Checked<TS> check_node(ReturnMultiple s) {
        std::vector<TypedExpression> values;
        std::vector<TdslType> types;
        for (auto& value : s.values) {
            // values grows only after a success, so its size plus one numbers the value from 1:
            // with one value accepted, the next is "Return value 2".
            auto checked = returned(std::move(value), fmt::format("Return value {}", values.size() + 1));
            if (!checked) return tl::make_unexpected(std::move(checked.error()));
            // Copied before the value is moved into the list. The tuple type lists the elements in
            // the order of the returned values.
            types.push_back(checked->expr_type);
            values.push_back(std::move(*checked));
        }
        return typed(TS::ReturnMultiple{std::move(values)}, TdslType::tuple(std::move(types)));
    }

    Checked<TS> check_node(Break) {
        // The depth counts enclosing loops through blocks and branches, so a break in an if inside
        // a while passes, and one directly in the calculate block is refused.
        if (loop_depth_ == 0) return unsupported("break", "break is only allowed inside a loop");
        return typed(TS::Break{}, K::Void);
    }

    Checked<TS> check_node(Continue) {
        if (loop_depth_ == 0) return unsupported("continue", "continue is only allowed inside a loop");
        return typed(TS::Continue{}, K::Void);
    }

    Checked<TS> check_node(Block s) {
        // A free-standing block has its own scope but leaves the loop depth alone.
        auto statements = block(std::move(s.statements));
        if (!statements) return tl::make_unexpected(std::move(statements.error()));
        return typed(TS::Block{std::move(*statements)}, K::Void);
    }

    // Compiled indicators have no exceptions; dropping the code instead
    // would change what the indicator computes.
    Checked<TS> check_node(TryCatch) { return unsupported("try", "try/catch is not supported in indicator code"); }
    Checked<TS> check_node(Throw) { return unsupported("throw", "throw is not supported in indicator code"); }

    // What an indicator returns fills its output series: a number or an
    // array of numbers.
    Checked<TypedExpression> returned(Expression value, std::string context) {
        auto checked = check_expression(std::move(value), table_);
        if (!checked) return checked;
        const TdslType& type = checked->expr_type;
        const bool array = type.is(K::Array) || type.is(K::Vector);
        // element() is read only for an Array or Vector, as the && stops first for other types.
        // The mismatch names an array of Double as expected, though a single number passes too.
        if (!is_number_type(type) && !(array && is_number_type(type.element())))
            return fail(E{E::TypeMismatch{TdslType::array(K::Double), type, std::nullopt, std::move(context)}});
        return checked;
    }

    SymbolTable& table_;
    std::size_t loop_depth_ = 0;
};

Checked<TypedIndicator> check_indicator_declaration(IndicatorDeclaration indicator, SymbolTable& table) {
    // From depth 0, parameters live at depth 1 and the calculate block at depth 2, so a local
    // variable may shadow a parameter. Closing the scope at the end lets the next indicator use
    // the same parameter names.
    table.enter_scope();
    // Every parameter is defined before any default is checked, so that a
    // default may name any parameter of the indicator.
    for (const auto& parameter : indicator.parameters) {
        logf("🔧 TypeChecker: Adding parameter '{}' of type '{}' to symbol table", parameter.name,
             to_string(parameter.param_type));
        // Parameters are immutable, and two of the same name in one indicator fail here as a
        // redefinition.
        if (auto defined = table.define(parameter.name, resolve_declared_type(parameter.param_type), false); !defined)
            return tl::make_unexpected(std::move(defined.error()));
    }
    std::vector<TypedIndicatorParameter> parameters;
    parameters.reserve(indicator.parameters.size());
    // This pass moves the parameters away, which is another reason the defining pass has to come
    // first.
    for (auto& parameter : indicator.parameters) {
        auto checked = promote_parameter_default(std::move(parameter), table);
        if (!checked) return tl::make_unexpected(std::move(checked.error()));
        parameters.push_back(std::move(*checked));
    }
    auto calculate = check_block(std::move(indicator.calculate), table);
    if (!calculate) return tl::make_unexpected(std::move(calculate.error()));
    table.exit_scope();
    // The last field is Double for every indicator, whatever type its return statements have.
    return TypedIndicator{std::move(indicator.name), std::move(parameters), std::move(indicator.display),
                          std::move(*calculate), K::Double};
}

// Cannot fail, because nothing inside a strategy is checked here. Parameters keep their name and
// declared type, event handlers just their kind, both with the remaining field left empty.
TypedStrategy strategy_outline(StrategyDeclaration strategy) {
    TypedStrategy typed_strategy{std::move(strategy.name),
                                 std::move(strategy.version),
                                 std::move(strategy.author),
                                 std::move(strategy.description),
                                 {},
                                 {}};
    for (auto& parameter : strategy.parameters) {
        typed_strategy.parameters.push_back(TypedStrategyParameter{std::move(parameter.name), std::nullopt,
                                                                   resolve_declared_type(parameter.param_type)});
    }
    for (const auto& handler : strategy.event_handlers)
        typed_strategy.event_handlers.push_back(TypedEventHandler{{}, handler.kind});
    return typed_strategy;
}

}  // namespace

Checked<TypedProgram> check_program(Program program, SymbolTable& table) {
    TypedProgram checked;
    checked.items.reserve(program.items.size());
    // Yields one typed item for each source item, in the same order, so positions in the two lists
    // correspond. The first indicator that fails ends the whole check.
    for (auto& item : program.items) {
        if (auto* indicator = std::get_if<IndicatorDeclaration>(&item.node)) {
            auto typed_indicator = check_indicator_declaration(std::move(*indicator), table);
            if (!typed_indicator) return tl::make_unexpected(std::move(typed_indicator.error()));
            checked.items.push_back(TypedItem{std::move(*typed_indicator)});
        } else if (auto* strategy = std::get_if<StrategyDeclaration>(&item.node)) {
            checked.items.push_back(TypedItem{strategy_outline(std::move(*strategy))});
        } else {
            // An item that is neither indicator nor strategy becomes an empty Void block, which
            // keeps its place in the list.
            checked.items.push_back(TypedItem{typed(TS::Block{}, K::Void)});
        }
    }
    return checked;
}

Checked<std::vector<TypedStatement>> check_block(std::vector<Statement> statements, SymbolTable& table) {
    // A fresh checker starts at loop depth 0, so code passed in from within a loop would have its
    // break and continue refused.
    return StatementChecker(table).block(std::move(statements));
}

Checked<TypedStatement> check_statement(Statement statement, SymbolTable& table) {
    // Opens no scope, so a declaration stays in the table's current scope after the call, or in
    // globals at depth 0.
    return StatementChecker(table).check(std::move(statement));
}

// The default is resolved against the table as it stands, so a caller that wants it to name other
// parameters must define them first.
Checked<TypedIndicatorParameter> promote_parameter_default(ParameterDeclaration parameter, SymbolTable& table) {
    std::optional<TypedExpression> default_value;
    TdslType param_type = resolve_declared_type(parameter.param_type);
    if (parameter.default_value) {
        auto checked = check_expression(std::move(*parameter.default_value), table);
        if (!checked) return tl::make_unexpected(std::move(checked.error()));
        // A default of another kind would become some other value in the
        // metadata. Parameters of other types are refused by the indicator
        // checks.
        if (is_basic_parameter(param_type) &&
            (!type_accepts(param_type, checked->expr_type) || !value_converts(param_type, checked->expr_type))) {
            return fail(E{E::TypeMismatch{param_type, checked->expr_type, std::nullopt,
                                          "Parameter '" + parameter.name + "' default value"}});
        }
        // Must follow the test above, which needs the type the expression really had. A default of
        // 14 for a Double parameter enters as Int and leaves as Double.
        checked->expr_type = param_type;
        logf("🔧 TypeChecker: Parameter '{}' default value promoted to type: {}", parameter.name, to_string(param_type));
        default_value = std::move(*checked);
    }
    // param_type and the name are moved only here, after the error text and the log line have used
    // them.
    return TypedIndicatorParameter{std::move(parameter.name),
                                   std::move(parameter.description),
                                   std::move(default_value),
                                   std::nullopt,
                                   std::nullopt,
                                   std::move(param_type)};
}

}  // namespace quintavo::dsl
