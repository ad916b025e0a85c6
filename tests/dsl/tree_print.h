#pragma once
// A compact printed form of syntax trees for table tests, one line each:
// expressions as (Operator left right), statements as (keyword ...), blocks
// in braces. Numbers, texts and types use the front end's own text forms.

#include <string>
#include <vector>

#include "dsl/ast.h"
#include "core/number_text.h"
#include "dsl/text_form.h"

namespace quintavo::dsl::testing {

std::string print(const Expression& expression);
std::string print(const Statement& statement);
std::string print(const std::vector<Statement>& statements);
std::string print(const Item& item);
std::string print(const Program& program);

template <class T>
std::string print_list(const std::vector<T>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + print(items[i]);
    return out + "]";
}

inline std::string print_optional(const std::optional<Expression>& e) { return e ? print(*e) : "_"; }

inline std::string print(const Expression& expression) {
    struct Visitor {
        std::string operator()(const NumberLiteral& e) const { return literal_number(e.value); }
        std::string operator()(const StringLiteral& e) const { return quote_text(e.value); }
        std::string operator()(const BooleanLiteral& e) const { return e.value ? "true" : "false"; }
        std::string operator()(const Identifier& e) const { return e.name; }
        std::string operator()(const Binary& e) const {
            return "(" + std::string(operator_name(e.op)) + " " + print(*e.left) + " " + print(*e.right) + ")";
        }
        std::string operator()(const Unary& e) const {
            return "(" + std::string(operator_name(e.op)) + " " + print(*e.operand) + ")";
        }
        std::string operator()(const Call& e) const {
            std::string out = "(call " + print(*e.callee);
            for (const auto& argument : e.arguments) out += " " + print(argument);
            return out + ")";
        }
        std::string operator()(const MemberAccess& e) const { return "(. " + print(*e.object) + " " + e.member + ")"; }
        std::string operator()(const Index& e) const {
            return "(index " + print(*e.object) + " " + print(*e.index) + ")";
        }
        std::string operator()(const Assignment& e) const {
            return "(" + std::string(operator_name(e.op)) + " " + print(*e.target) + " " + print(*e.value) + ")";
        }
    };
    return std::visit(Visitor{}, expression.node);
}

inline std::string print(const std::vector<Statement>& statements) {
    std::string out = "{";
    for (std::size_t i = 0; i < statements.size(); ++i) out += (i ? " " : "") + print(statements[i]);
    return out + "}";
}

inline std::string print(const Statement& statement) {
    struct Visitor {
        std::string operator()(const ExpressionStatement& s) const { return print(s.expression); }
        std::string operator()(const VariableDeclaration& s) const {
            return "(var " + s.name + " " + to_string(s.var_type) + (s.initializer ? " " + print(*s.initializer) : "") +
                   ")";
        }
        std::string operator()(const If& s) const {
            return "(if " + print(s.condition) + " " + print(*s.then_branch) +
                   (s.else_branch ? " " + print(**s.else_branch) : "") + ")";
        }
        std::string operator()(const For& s) const {
            return "(for " + (s.initializer ? print(**s.initializer) : "_") + " " + print_optional(s.condition) + " " +
                   print_optional(s.update) + " " + print(*s.body) + ")";
        }
        std::string operator()(const While& s) const {
            return "(while " + print(s.condition) + " " + print(*s.body) + ")";
        }
        std::string operator()(const Return& s) const { return s.value ? "(return " + print(*s.value) + ")" : "(return)"; }
        std::string operator()(const ReturnMultiple& s) const { return "(return " + print_list(s.values) + ")"; }
        std::string operator()(const Break&) const { return "(break)"; }
        std::string operator()(const Continue&) const { return "(continue)"; }
        std::string operator()(const Block& s) const { return print(s.statements); }
        std::string operator()(const TryCatch& s) const {
            std::string out = "(try " + print(s.try_block);
            for (const auto& clause : s.catch_clauses) {
                out += " (catch";
                if (clause.exception_type) out += " " + to_string(*clause.exception_type);
                if (clause.variable) out += " " + *clause.variable;
                out += " " + print(clause.body) + ")";
            }
            if (s.finally_block) out += " (finally " + print(*s.finally_block) + ")";
            return out + ")";
        }
        std::string operator()(const Throw& s) const { return s.value ? "(throw " + print(*s.value) + ")" : "(throw)"; }
    };
    return std::visit(Visitor{}, statement.node);
}

inline std::string print_text(const std::optional<std::string>& text) { return text ? quote_text(*text) : "_"; }

inline std::string print_parameters(const std::vector<ParameterDeclaration>& parameters) {
    std::string out = "[";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const auto& p = parameters[i];
        out += (i ? " " : "") + std::string("(") + to_string(p.param_type) + " " + p.name +
               (p.default_value ? " " + print(*p.default_value) : "") + ")";
    }
    return out + "]";
}

inline std::string print(const FunctionDeclaration& f) {
    std::string out = "(function " + f.name + " " + to_string(f.return_type) + " [";
    for (std::size_t i = 0; i < f.parameters.size(); ++i) {
        const auto& p = f.parameters[i];
        out += (i ? " " : "") + std::string("(") + to_string(p.param_type) + " " + p.name +
               (p.default_value ? " " + print(*p.default_value) : "") + ")";
    }
    out += "]";
    if (f.is_recursive) out += " recursive";
    if (f.overload_signature) out += " " + *f.overload_signature;
    return out + " " + print(f.body) + ")";
}

inline std::string print(const DisplaySettings& d) {
    std::string out = "(display " + std::string(to_string(d.display_type));
    if (d.color) out += " color:" + quote_text(*d.color);
    if (!d.levels.empty()) {
        out += " levels:[";
        for (std::size_t i = 0; i < d.levels.size(); ++i) out += (i ? " " : "") + literal_number(d.levels[i]);
        out += "]";
    }
    if (d.outputs) out += " outputs:" + std::to_string(*d.outputs);
    if (d.separate_window) out += " separate";
    for (const auto& b : d.buffers) {
        out += " (buffer " + std::to_string(b.index) + " " + quote_text(b.name) + " " + quote_text(b.color) + " " +
               literal_number(b.width) + " " + std::string(to_string(b.display_type)) + ")";
    }
    return out + ")";
}

inline std::string print(const Item& item) {
    struct Visitor {
        std::string operator()(const FunctionDeclaration& f) const { return print(f); }
        std::string operator()(const StructDeclaration& s) const {
            std::string out = "(struct " + s.name + " [";
            for (std::size_t i = 0; i < s.fields.size(); ++i) {
                const auto& f = s.fields[i];
                out += (i ? " " : "") + std::string("(") + std::string(to_string(f.visibility)) + " " +
                       to_string(f.field_type) + " " + f.name + (f.default_value ? " " + print(*f.default_value) : "") +
                       ")";
            }
            out += "] [";
            for (std::size_t i = 0; i < s.methods.size(); ++i) out += (i ? " " : "") + print(s.methods[i]);
            return out + "])";
        }
        std::string operator()(const StrategyDeclaration& s) const {
            std::string out = "(strategy " + quote_text(s.name) + " version:" + print_text(s.version) +
                              " author:" + print_text(s.author) + " description:" + print_text(s.description) + " " +
                              print_parameters(s.parameters);
            for (const auto& h : s.event_handlers)
                out += " (" + h.name + " " + std::string(to_string(h.kind)) + " " + print(h.body) + ")";
            return out + ")";
        }
        std::string operator()(const IndicatorDeclaration& d) const {
            std::string out = "(indicator " + quote_text(d.name) + " " + print_parameters(d.parameters) + " " +
                              print(d.display) + " [";
            for (std::size_t i = 0; i < d.state_variables.size(); ++i) {
                const auto& v = d.state_variables[i];
                out += (i ? " " : "") + std::string("(") + (v.is_persistent ? "persistent " : "") +
                       to_string(v.var_type) + " " + v.name + (v.initial_value ? " " + print(*v.initial_value) : "") +
                       ")";
            }
            return out + "] " + print(d.calculate) + ")";
        }
    };
    return std::visit(Visitor{}, item.node);
}

inline std::string print(const Program& program) {
    std::string out;
    for (std::size_t i = 0; i < program.items.size(); ++i) out += (i ? "\n" : "") + print(program.items[i]);
    return out;
}

}  // namespace quintavo::dsl::testing
