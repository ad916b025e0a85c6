/*
 * Runs small sources through the lexer, parser, type checker and indicator rules and turns the
 * result into one line of text that a table can hold. body() and expression() both go through
 * check_body(), which wraps the text in an indicator and calls check(). Every check starts from a
 * new symbol table, so cases cannot see each other's names. The print() overloads call one another
 * down the tree, and the expression overload adds the type at each level.
 */
#pragma once
// Checked programs for table tests: a compact printed form of the typed tree
// with the type of every expression after a colon ((Add 1.0:Double x:Int):Double),
// and helpers that lex, parse and check a source, giving the printed tree or
// the semantic error's text form.

#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "dsl/lex_support.h"
#include "dsl/parser.h"
#include "dsl/semantic/indicator_checks.h"
#include "dsl/semantic/type_checker.h"
#include "core/number_text.h"
#include "dsl/text_form.h"

namespace quintavo::dsl::testing {

// Declared ahead of the list form, which calls the statement form; statements in turn print their
// nested lists through the list form.
std::string print(const TypedExpression& expression);
std::string print(const TypedStatement& statement);

inline std::string print(const std::vector<TypedStatement>& statements) {
    std::string out = "{";
    for (std::size_t i = 0; i < statements.size(); ++i) out += (i ? " " : "") + print(statements[i]);
    return out + "}";
}

inline std::string print(const TypedExpression& expression) {
    using TE = TypedExpression;
    struct Visitor {
        // The value is a double even when the type is Int, so the literal 7 comes out as 7.0:Int.
        std::string operator()(const TE::Number& e) const { return literal_number(e.value); }
        std::string operator()(const TE::Bool& e) const { return e.value ? "true" : "false"; }
        std::string operator()(const TE::String& e) const { return quote_text(e.value); }
        std::string operator()(const TE::Identifier& e) const { return e.name; }
        std::string operator()(const TE::List& e) const {
            std::string out = "[";
            for (std::size_t i = 0; i < e.elements.size(); ++i) out += (i ? " " : "") + print(e.elements[i]);
            return out + "]";
        }
        std::string operator()(const TE::Conversion& e) const {
            return "(as " + to_string(e.target) + " " + print(*e.operand) + ")";
        }
        std::string operator()(const TE::Index& e) const {
            return "(index " + print(*e.array) + " " + print(*e.index) + ")";
        }
        std::string operator()(const TE::Binary& e) const {
            return "(" + std::string(operator_name(e.op)) + " " + print(*e.left) + " " + print(*e.right) + ")";
        }
        std::string operator()(const TE::Unary& e) const {
            return "(" + std::string(operator_name(e.op)) + " " + print(*e.operand) + ")";
        }
        std::string operator()(const TE::Call& e) const {
            std::string out = "(call " + e.name;
            for (const auto& argument : e.arguments) out += " " + print(argument);
            return out + ")";
        }
        std::string operator()(const TE::Assign& e) const { return "(= " + e.name + " " + print(*e.value) + ")"; }
        // An element assignment keeps its compound operator, so a[i] *= 2 prints as (*= a[i:Int]
        // 2.0:Double). The array is a bare name in the node and shows no type.
        std::string operator()(const TE::ArrayElementAssign& e) const {
            const std::string op = e.compound ? std::string(operator_text(*e.compound)) + "=" : "=";
            return "(" + op + " " + e.name + "[" + print(*e.index) + "] " + print(*e.value) + ")";
        }
    };
    // The only place a type is added; since operands are printed through this function too, each
    // nested expression carries its own.
    return std::visit(Visitor{}, expression.kind) + ":" + to_string(expression.expr_type);
}

inline std::string print(const TypedStatement& statement) {
    using TS = TypedStatement;
    // An absent for clause prints as _ so that the remaining clauses keep their places.
    const auto optional = [](const std::optional<TypedExpression>& e) { return e ? print(*e) : std::string("_"); };
    // A local struct cannot use the function's variables, so the helper and the statement's type
    // are handed in as members.
    struct Visitor {
        decltype(optional) opt;
        const TdslType& type;
        std::string operator()(const TS::Expression& s) const { return print(s.expression); }
        std::string operator()(const TS::VariableDeclaration& s) const {
            // Shows the declared type, then the initializer with its own, so a difference between
            // the two is visible. A fixed array size is not printed.
            return "(var " + s.name + " " + to_string(type) + (s.initializer ? " " + print(*s.initializer) : "") + ")";
        }
        std::string operator()(const TS::Assignment& s) const {
            return "(assign " + s.name + " " + print(s.value) + ")";
        }
        std::string operator()(const TS::If& s) const {
            return "(if " + print(s.condition) + " " + print(s.then_branch) +
                   (s.else_branch ? " " + print(*s.else_branch) : "") + ")";
        }
        std::string operator()(const TS::While& s) const {
            return "(while " + print(s.condition) + " " + print(s.body) + ")";
        }
        std::string operator()(const TS::For& s) const {
            return "(for " + (s.initializer ? print(**s.initializer) : "_") + " " + opt(s.condition) + " " +
                   opt(s.update) + " " + print(s.body) + ")";
        }
        std::string operator()(const TS::Return& s) const {
            return s.value ? "(return " + print(*s.value) + ")" : "(return)";
        }
        std::string operator()(const TS::ReturnMultiple& s) const {
            std::string out = "(return [";
            for (std::size_t i = 0; i < s.values.size(); ++i) out += (i ? " " : "") + print(s.values[i]);
            // The Tuple type belongs to the statement and to none of the values, so it is printed
            // here, unlike for a single return.
            return out + "] " + to_string(type) + ")";
        }
        std::string operator()(const TS::Block& s) const { return print(s.statements); }
        std::string operator()(const TS::Break&) const { return "(break)"; }
        std::string operator()(const TS::Continue&) const { return "(continue)"; }
    };
    return std::visit(Visitor{optional, statement.statement_type}, statement.kind);
}

// Statements without the positions of their first tokens, so that an
// error names only the position its own rule found (an operator's).
inline void clear_statement_positions(std::vector<Statement>& statements);

inline void clear_statement_position(Statement& statement) {
    statement.position.reset();
    // Kinds that match no branch hold no statements and need nothing more. A new kind with nested
    // statements needs a branch, or their positions would turn up in the expected errors.
    // Positions inside expressions are left alone.
    std::visit(
        [](auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, If>) {
                clear_statement_position(*node.then_branch);
                if (node.else_branch) clear_statement_position(**node.else_branch);
            } else if constexpr (std::is_same_v<T, For>) {
                if (node.initializer) clear_statement_position(**node.initializer);
                clear_statement_position(*node.body);
            } else if constexpr (std::is_same_v<T, While>) {
                clear_statement_position(*node.body);
            } else if constexpr (std::is_same_v<T, Block>) {
                clear_statement_positions(node.statements);
            }
        },
        statement.node);
}

inline void clear_statement_positions(std::vector<Statement>& statements) {
    for (auto& statement : statements) clear_statement_position(statement);
}

// The parsed program of a source that must parse; with `positions` false,
// its statements carry none (the tables of rules show the errors' other
// fields; the positions statements give have their own tests).
inline Program parsed(std::string_view source, bool positions = false) {
    auto tokens = tokenize(keywords(), source);
    // A source that fails to lex or parse gives an empty program and no message, so a typing slip
    // in a test shows up later, as a missing item.
    if (!tokens) return {};
    auto program = parse_program(std::move(*tokens));
    if (!program) return Program{};
    if (!positions) {
        for (auto& item : program->items)
            if (auto* indicator = std::get_if<IndicatorDeclaration>(&item.node))
                clear_statement_positions(indicator->calculate);
    }
    return std::move(*program);
}

// The checked program (type checker and indicator checks), or the first
// semantic error's text form after "error: ".
struct Checked {
    std::optional<TypedProgram> program;
    std::string error;
};

inline Checked check(std::string_view source) {
    // The table is made afresh for each call, with only the built-ins in it. The indicator rules
    // run on the typed program, so a type error hides whatever they would have found.
    auto table = register_builtin_variables();
    auto program = check_program(parsed(source), table);
    if (!program) return {std::nullopt, "error: " + to_string(program.error())};
    if (auto rules = check_indicator(*program); !rules) return {std::nullopt, "error: " + to_string(rules.error())};
    return {std::move(*program), ""};
}

// The printed statements of the calculate body of indicator "T" holding
// `body` (with `parameters` in its parameters section), or the error.
struct Body {
    std::vector<std::string> statements;
    std::string error;
};

inline Body check_body(std::string_view body, std::string_view parameters = "") {
    const std::string source = "indicator \"T\" {\n parameters {\n" + std::string(parameters) +
                               "\n }\n calculate() {\n" + std::string(body) + "\n }\n}\n";
    auto checked = check(source);
    if (!checked.program) return {{}, checked.error};
    Body result;
    // at() throws if the program has no item, which is what a body that does not parse leads to.
    for (const auto& statement : checked.program->items.at(0).as<TypedIndicator>()->calculate)
        result.statements.push_back(print(statement));
    return result;
}

// The body's statements joined by a space, or the error.
inline std::string body(std::string_view body, std::string_view parameters = "") {
    auto checked = check_body(body, parameters);
    if (!checked.error.empty()) return checked.error;
    std::string out;
    for (const auto& statement : checked.statements) out += (out.empty() ? "" : " ") + statement;
    return out;
}

// The last statement of `declarations` followed by `expression;`, or the error.
inline std::string expression(std::string_view expression, std::string_view declarations = "") {
    // The semicolon is added here, so callers pass the expression without one. An error in the
    // declarations is returned just like one in the expression.
    auto checked = check_body(std::string(declarations) + "\n" + std::string(expression) + ";");
    if (!checked.error.empty()) return checked.error;
    return checked.statements.empty() ? "no statement" : checked.statements.back();
}

}  // namespace quintavo::dsl::testing
