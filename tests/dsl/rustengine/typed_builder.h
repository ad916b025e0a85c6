/*
 * Builds typed expression and statement trees by hand, with each node's type given by the caller,
 * fixed by the helper or copied from a child, never worked out. Expression helpers nest in one
 * another, statement helpers take the finished expressions, and indicator() makes a Body and its
 * parameters the single item of a program. No name is looked up and no types are compared, so a
 * tree the checker would refuse can be built too.
 */
#pragma once
// Short constructors of checked programs, for generator and metadata tests
// that need typed trees without running the analysis.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dsl/semantic/typed_ast.h"

namespace quintavo::rustengine::tb {

using dsl::BinaryOperator;
using dsl::TdslType;
using dsl::TypedExpression;
using dsl::TypedStatement;
using dsl::UnaryOperator;
using K = TdslType::Kind;
using E = TypedExpression;
using S = TypedStatement;
using Body = std::vector<TypedStatement>;

inline TdslType doubles() { return TdslType::array(K::Double); }
// The value is held as a double whatever the type says, so num(2) is 2.0 typed Int; the caller
// keeps the two consistent.
inline TypedExpression num(double v, TdslType t = K::Int) { return E{E::Number{v}, t}; }
inline TypedExpression dbl(double v) { return num(v, K::Double); }
inline TypedExpression boolean(bool b) { return E{E::Bool{b}, K::Bool}; }
inline TypedExpression str(std::string s) { return E{E::String{std::move(s)}, K::String}; }
inline TypedExpression id(std::string n, TdslType t = K::Int) { return E{E::Identifier{std::move(n)}, t}; }
// A function without parameters that returns Array(Double): the type a candle column such as close
// has when it is named without being called.
inline TypedExpression fn_id(std::string n) { return id(std::move(n), TdslType::function({}, doubles())); }
// The result type has to be passed in because it does not follow from the operands alone: the
// checker types Int / Int as Double but Int - Int as Int.
inline TypedExpression bin(TypedExpression l, BinaryOperator op, TypedExpression r, TdslType t) {
    return E{E::Binary{std::move(l), std::move(r), op}, t};
}
inline TypedExpression un(UnaryOperator op, TypedExpression e, TdslType t) {
    return E{E::Unary{std::move(e), op}, t};
}
inline TypedExpression call(std::string n, std::vector<TypedExpression> args, TdslType t = K::Double) {
    return E{E::Call{std::move(n), std::move(args)}, t};
}
inline TypedExpression at(TypedExpression a, TypedExpression i, TdslType t = K::Double) {
    return E{E::Index{std::move(a), std::move(i)}, t};
}
inline TypedExpression assign(std::string n, TypedExpression v) {
    // Copied before v is moved into the node; braces evaluate left to right, so reading it in the
    // last line would see a moved-from value.
    TdslType t = v.expr_type;
    return E{E::Assign{std::move(n), std::move(v)}, t};
}
inline TypedExpression set(std::string n, TypedExpression i, TypedExpression v) {
    TdslType t = v.expr_type;
    // No compound operator is given, so this is a plain store and not a form such as a[i] += v.
    return E{E::ArrayElementAssign{std::move(n), std::move(i), std::move(v)}, t};
}

inline TypedStatement expr(TypedExpression e) {
    TdslType t = e.expr_type;
    return S{S::Expression{std::move(e)}, t};
}
inline TypedStatement decl(std::string n, TdslType t, std::optional<TypedExpression> init = std::nullopt) {
    // The statement carries the declared type, which may differ from the initializer's own type.
    return S{S::VariableDeclaration{std::move(n), std::move(init)}, t};
}
// An array declared with a fixed size and no initializer: "double a[n];".
inline TypedStatement decl_sized(std::string n, TdslType t, std::uint64_t size) {
    // The explicit nullopt fills the initializer's place so that size lands in the field after it.
    return S{S::VariableDeclaration{std::move(n), std::nullopt, size}, t};
}
// Leaving out otherwise means no else branch, which the tree keeps distinct from an else with an
// empty Body.
inline TypedStatement if_(TypedExpression c, Body then, std::optional<Body> otherwise = std::nullopt) {
    return S{S::If{std::move(c), std::move(then), std::move(otherwise)}, K::Void};
}
inline TypedStatement while_(TypedExpression c, Body body) { return S{S::While{std::move(c), std::move(body)}, K::Void}; }
inline TypedStatement for_(std::optional<TypedStatement> init, std::optional<TypedExpression> c,
                           std::optional<TypedExpression> update, Body body) {
    std::optional<dsl::Box<TypedStatement>> boxed;
    // The initializer is itself a statement, and a type cannot hold itself by value, hence the
    // Box; without an initializer the optional stays empty.
    if (init) boxed = dsl::Box<TypedStatement>(std::move(*init));
    return S{S::For{std::move(boxed), std::move(c), std::move(update), std::move(body)}, K::Void};
}
inline TypedStatement ret(TypedExpression e) {
    TdslType t = e.expr_type;
    return S{S::Return{std::move(e)}, t};
}
inline TypedStatement ret_multi(std::vector<TypedExpression> values) {
    // Typed Void here, whereas the checker gives such a return a Tuple of its values' types.
    return S{S::ReturnMultiple{std::move(values)}, K::Void};
}
inline TypedStatement block(Body body) { return S{S::Block{std::move(body)}, K::Void}; }
inline TypedStatement brk() { return S{S::Break{}, K::Void}; }
inline TypedStatement cont() { return S{S::Continue{}, K::Void}; }

// i = i + 1, with i an int.
inline TypedExpression inc(std::string n) {
    // The name is needed twice, as target and as operand, so it is copied and not moved.
    return assign(n, bin(id(n), BinaryOperator::Add, num(1), K::Int));
}
inline TypedExpression lt(TypedExpression l, TypedExpression r) {
    return bin(std::move(l), BinaryOperator::Less, std::move(r), K::Bool);
}

inline dsl::TypedIndicatorParameter param(std::string n, TdslType t, std::optional<TypedExpression> def = {}) {
    dsl::TypedIndicatorParameter p;
    p.name = std::move(n);
    p.param_type = std::move(t);
    p.default_value = std::move(def);
    return p;
}

inline dsl::TypedProgram indicator(std::string name, std::vector<dsl::TypedIndicatorParameter> params, Body body) {
    // Only these three fields are filled; the rest, the return type among them, keep their
    // defaults.
    dsl::TypedIndicator ind;
    ind.name = std::move(name);
    ind.parameters = std::move(params);
    ind.calculate = std::move(body);
    dsl::TypedProgram program;
    program.items.push_back(dsl::TypedItem{std::move(ind)});
    return program;
}

}  // namespace quintavo::rustengine::tb
