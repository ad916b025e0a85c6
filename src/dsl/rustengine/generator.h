#pragma once
// Internal to rustengine: the generator's state and the value helpers its
// parts share. rust_generator.cpp writes the program and the calculate
// export, generate_statements.cpp the statements (loops and returns among
// them), generate_expressions.cpp the expressions and conversions,
// generate_calls.cpp the built-in calls.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/result.h"
#include "dsl/rustengine/held_values.h"
#include "dsl/rustengine/loop_analysis.h"
#include "dsl/semantic/typed_ast.h"

namespace quintavo::rustengine::generation {

using dsl::BinaryOperator;
using dsl::TdslType;
using dsl::TypedExpression;
using dsl::TypedStatement;
using dsl::UnaryOperator;
using Kind = TdslType::Kind;

inline bool is_scalar(Cat c) { return c == Cat::I32 || c == Cat::F64 || c == Cat::Bool || c == Cat::U64; }

// The type a value of `t` is stored in; unlike rust_type_name, Void and the
// other payload-free leftovers are doubles, so every declaration compiles.
std::string storage_type(const TdslType& t);
TdslType storage_tdsl(const TdslType& t);
std::string zero_value(const TdslType& t);

// A fixed-size array of zero elements. A size no 32-bit address space can
// hold is written as usize::MAX: the allocation then fails and the call
// traps, where a literal past usize would not compile for wasm32.
std::string sized_array(const TdslType& t, std::uint64_t size);

std::string float_literal(double v);

// Comment text: control characters escaped so that a name cannot end the
// comment's line.
std::string comment_text(std::string_view text);

// The text of an i64 expression of the generated code; a sum or difference
// is parenthesised whole, so it can stand anywhere.
struct I64Text {
    std::string text;
    friend I64Text operator+(const I64Text& a, const I64Text& b) { return {fmt::format("({} + {})", a.text, b.text)}; }
    friend I64Text operator-(const I64Text& a, const I64Text& b) { return {fmt::format("({} - {})", a.text, b.text)}; }
};

// A generated value: its text, the type that text has in Rust terms, and
// whether it borrows (a candle column) or names a variable (so that taking
// it by value needs a copy).
struct Value {
    std::string text;
    TdslType type;
    bool slice = false;
    bool place = false;
    bool int_literal = false;
};

std::string column_of(std::string_view name);

struct BuiltinVariable {
    std::string_view name;
    TdslType type;
    std::string_view init;
};

const std::vector<BuiltinVariable>& builtin_variables();
bool is_builtin_variable(std::string_view name);

// The checker's built-ins that the module is never given a value for.
bool is_unavailable_builtin(std::string_view name);

// Whether a loop body holds a continue of its own loop.
bool contains_continue(const std::vector<TypedStatement>& body);

class Generator {
public:
    Result<std::string> program(dsl::TypedProgram program);

private:
    struct Var {
        std::string rust;
        TdslType type;
        bool borrowed = false;  // a candle column held by reference
    };
    struct Loop {
        std::string break_text;
        std::string continue_text;
    };

    void write_line(std::string_view text) {
        for (std::size_t i = 0; i < level_; ++i) out_ += "    ";
        out_ += text;
        out_ += '\n';
    }
    void raise() { ++level_; }
    void lower() {
        if (level_ > 0) --level_;
    }

    Result<void> indicator(const dsl::TypedIndicator& indicator);
    Result<void> statements(const std::vector<TypedStatement>& list, bool new_scope = true);
    Result<void> statement(const TypedStatement& s);
    Result<void> declaration(const TypedStatement::VariableDeclaration& d, const TdslType& type);
    Result<void> if_statement(const TypedStatement::If& s);
    Result<void> while_statement(const TypedStatement::While& s);
    Result<void> for_statement(const TypedStatement::For& s);
    std::optional<std::string> loop_checks(const CountedLoop& loop);
    // An access of a counted loop that one check at the loop's entry can
    // keep inside its array: the check, and the index as an i64 expression.
    struct InBounds {
        const void* node;
        std::string condition;
        std::string index;
    };
    std::vector<InBounds> in_bounds_checks(const CountedLoop& loop);
    // `counter`: the counter of a loop whose passes are counted at its entry.
    Result<void> loop_body(const TypedStatement::For& s, const std::optional<std::string>& counter);
    Result<void> return_statement(const std::optional<TypedExpression>& value);
    Result<void> multi_return(const std::vector<TypedExpression>& values);
    Result<void> expression_statement(const TypedExpression& e);

    Result<Value> expression(const TypedExpression& e);
    Result<Value> identifier(const TypedExpression::Identifier& id, const TdslType& type);
    Result<Value> index(const TypedExpression::Index& ix);
    Result<Value> binary(const TypedExpression::Binary& b, const TdslType& type);
    Result<Value> unary(const TypedExpression::Unary& u, const TdslType& type);
    Result<Value> step(const TypedExpression& operand, bool increment, bool prefix);
    Result<Value> call(const TypedExpression::Call& c, const TdslType& type);
    Result<Value> builtin_call(const std::string& name, const std::vector<Value>& args, const TdslType& type);
    Result<std::string> assign_text(const std::string& name, const TypedExpression& value, bool as_expression,
                                    TdslType* result_type);
    Result<std::string> element_assign_text(const TypedExpression::ArrayElementAssign& a, const TdslType& type,
                                            bool as_expression, TdslType* result_type);

    std::string convert(const Value& v, const TdslType& to) const;
    std::string scalar_convert(const std::string& text, Cat from, Cat to, bool int_literal) const;
    std::string owned(const Value& v) const;
    std::string f64_array(const Value& v) const;
    std::string to_index(const Value& v) const;
    std::string to_bool(const Value& v) const { return convert(v, Kind::Bool); }
    std::string to_f64(const Value& v) const { return convert(v, Kind::Double); }

    const Var* find(const std::string& name) const;
    const Var& resolve(const std::string& name, const TdslType& type_if_new);
    std::string fresh(std::string_view stem) { return fmt::format("tdsl_{}_{}", stem, counter_++); }

    // A form the generated code cannot express: the run fails with the first
    // one, rather than writing some constant in its place. The text returned
    // stands in until the run ends.
    std::string cannot(std::string what) const {
        if (!failure_) failure_ = std::move(what);
        return "()";
    }
    Result<Value> cannot_value(std::string what) const {
        cannot(std::move(what));
        return tl::make_unexpected(*failure_);
    }
    Result<void> series_output(const std::vector<TypedExpression>& values);
    // `copy`: an array variable is copied instead of borrowed.
    Result<std::string> returned_text(const TypedExpression& e, bool& is_array, bool copy);
    Result<Value> binary_values(BinaryOperator op, Value left, Value right, const TdslType& type);

    std::string out_;
    std::size_t level_ = 0;
    std::vector<std::unordered_map<std::string, Var>> scopes_;
    std::map<std::string, Var> free_;  // names assigned or read without a declaration
    std::set<std::string> builtins_used_;
    BodyWrites writes_;  // of the indicator's body
    // Element reads and assignments of the loop being written whose index
    // the loop's entry has shown to lie inside their array on every pass,
    // with that index as an i64 expression: it lies inside the int's range,
    // so the int arithmetic that computes it cannot overflow and is not
    // checked.
    std::map<const void*, std::string> in_bounds_;
    std::vector<Loop> loops_;
    // The arrays built in the output buffer (in_place_arrays) and, once
    // declared, the flag of each that tells whether it found room there.
    InPlaceArrays in_place_;
    std::map<std::string, std::string> in_place_flags_;
    // The copy of a returned value to the buffer, skipped for an array that
    // was built there; and the end of such arrays before the return.
    void copy_unless_in_place(const TypedExpression& value, const std::function<void()>& copy);
    void forget_in_place_arrays();
    unsigned counter_ = 0;
    std::size_t series_ = 1;  // the series every return of the indicator writes
    mutable std::optional<std::string> failure_;
};

}  // namespace quintavo::rustengine::generation
