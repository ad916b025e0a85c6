#pragma once
// The type checker: one pass over a parsed program that resolves names,
// decides the type of every expression, checks calls against the built-in
// signatures and stops at the first error. It consumes the syntax tree.
//
// What is checked: indicator parameters, their defaults and calculate bodies.
// Strategies keep their name, parameters and handler kinds with empty
// handler bodies; function and structure declarations become empty blocks.
// On success the table is back at the depth it had; on an error the scopes
// opened so far stay open (the table is discarded with the analysis).

#include <cstddef>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/ast.h"
#include "dsl/semantic/semantic_error.h"
#include "dsl/semantic/symbol_table.h"
#include "dsl/semantic/typed_ast.h"

namespace quintavo::dsl {

template <class T>
using Checked = tl::expected<T, TdslSemanticError>;

[[nodiscard]] Checked<TypedProgram> check_program(Program program, SymbolTable& table);

// The statements in a scope of their own, opened before the first and
// closed after the last.
[[nodiscard]] Checked<std::vector<TypedStatement>> check_block(std::vector<Statement> statements, SymbolTable& table);

// One statement outside any loop: break and continue are errors here.
[[nodiscard]] Checked<TypedStatement> check_statement(Statement statement, SymbolTable& table);

// One indicator parameter with its checked default, recorded with the
// parameter's declared type.
[[nodiscard]] Checked<TypedIndicatorParameter> promote_parameter_default(ParameterDeclaration parameter,
                                                                         SymbolTable& table);

// Whether the generated code holds a value of the type as a number: Int,
// Double, Bool, the market kinds and Unknown (a variable of a type without
// a counterpart, held as a double).
[[nodiscard]] bool is_number_type(const TdslType& type);

// Whether a value of type `from` can stand where `to` is stored or passed:
// numbers convert among themselves, texts only to texts, arrays element by
// element when both hold numbers, other arrays only to the same kind. A
// function named without a call, Void and tuples convert to nothing.
[[nodiscard]] bool value_converts(const TdslType& to, const TdslType& from);

// Assignments inside assignments (a chain a = b = c among them) nest in the
// generated code, whose compiler stops at about 900 levels: deeper ones are
// refused with an InvalidOperation naming this bound.
inline constexpr std::size_t kMaxAssignmentNesting = 512;

// An assignment standing where a condition is read (an if, while or for
// condition, an operand of &&, || or !): almost always a comparison with
// '=' typed for '=='. The error names the operator's position and '=='.
[[nodiscard]] Checked<void> refuse_assignment_condition(const Expression& condition);

// One expression; reads the table, never changes it. Prints a line for every
// identifier it resolves.
[[nodiscard]] Checked<TypedExpression> check_expression(Expression expression, SymbolTable& table);

}  // namespace quintavo::dsl
