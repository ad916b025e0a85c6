#pragma once
// What the generator may take as settled about a checked body or loop before
// it writes it. Pure functions over the typed tree; what they decide is
// always safe to ignore (the generator then writes the general form).
//
// Writes. body_writes lists what a list of statements changes: the names it
// assigns, steps or sets an element of, the names it declares (and how often),
// the names it gives a whole new value, whether it holds a loop, and every
// element read and element assignment, in source order.
//
// Counted loops. counted_loop recognises `for (int i = a; i < b; i += 1)`
// (or `<=`, `i++`, `++i`) whose body changes neither i nor a name of b,
// declares none of them, and has neither a break of its own nor a return;
// b is made of numbers, variables, candle_count() and length() of a column or
// of a variable, joined by + and -. Its passes are then known as soon as i
// has its first value.
//
// Accesses. In a counted loop with no loop inside it, the element reads and
// plain element assignments (not compound ones) of arrays of doubles that
// the loop neither declares nor gives a new value (so their lengths hold for
// the whole loop), at an index of 32-bit type the counter decides: i, i + k,
// i - k, i + v, i - v, v + i or v - i, with k a whole number (|k| <= 10^9) and
// v a 32-bit variable the loop neither changes nor declares. Each such index
// runs between the bounds of IndexForm::extent over the counter's first and
// last values, so one check at the loop's entry covers every pass.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dsl/semantic/typed_ast.h"

namespace quintavo::rustengine {

struct BodyWrites {
    std::set<std::string> written;        // assigned, stepped, or an element assigned
    std::map<std::string, int> declared;  // with the number of declarations
    // Given a whole new value (an element assignment leaves an array's
    // length as it is).
    std::set<std::string> replaced;
    std::vector<const dsl::TypedExpression::Index*> reads;
    std::vector<const dsl::TypedExpression::ArrayElementAssign*> sets;
    bool loops = false;

    // Neither written nor declared more than once: the name keeps one value
    // over the whole body.
    [[nodiscard]] bool fixed(const std::string& name) const {
        if (written.count(name)) return false;
        auto found = declared.find(name);
        return found == declared.end() || found->second <= 1;
    }
};

[[nodiscard]] BodyWrites body_writes(const std::vector<dsl::TypedStatement>& body);
// The same of one expression.
[[nodiscard]] BodyWrites expression_writes(const dsl::TypedExpression& expression);

// An index the counter i decides, as written: i, i + o, i - o, o + i, o - i.
struct IndexForm {
    enum class Shape { Counter, CounterPlus, CounterMinus, PlusCounter, MinusCounter };
    Shape shape = Shape::Counter;
    // o: a whole number or the name of a 32-bit variable; none for Counter.
    std::variant<std::monostate, std::int64_t, std::string> other;

    // The index itself while the counter has the value `counter`, o having
    // the value `other_value` (the number itself, or the variable's value);
    // in any type with + and - (numbers, or the text of an expression that
    // computes them).
    template <class T>
    [[nodiscard]] T at(const T& counter, const T& other_value) const {
        switch (shape) {
            case Shape::Counter: break;
            case Shape::CounterPlus: return counter + other_value;
            case Shape::CounterMinus: return counter - other_value;
            case Shape::PlusCounter: return other_value + counter;
            case Shape::MinusCounter: return other_value - counter;
        }
        return counter;
    }

    // The lowest and highest index while the counter runs from `first` to
    // `last` (first <= last).
    template <class T>
    [[nodiscard]] std::pair<T, T> extent(const T& first, const T& last, const T& other_value) const {
        if (shape == Shape::MinusCounter) return {at(last, other_value), at(first, other_value)};
        return {at(first, other_value), at(last, other_value)};
    }
};

// An element read or plain element assignment of a counted loop whose index
// the counter decides.
struct CountedAccess {
    std::variant<const dsl::TypedExpression::Index*, const dsl::TypedExpression::ArrayElementAssign*> node;
    std::string array;
    IndexForm index;
};

struct CountedLoop {
    std::string counter;
    const dsl::TypedExpression* bound = nullptr;  // b, inside the loop's condition
    bool inclusive = false;                       // i <= b
    // The reads first, then the assignments, each in source order; none
    // when the body holds a loop.
    std::vector<CountedAccess> accesses;
};

// Arrays built where they are returned. When a body's only return is its
// last statement and its values change nothing, an array the body declares
// once, at its top, as create_array(n) of doubles, never gives a whole new
// value and returns once, as itself, may be built in the output buffer's
// slots of its series instead of in memory of its own: what it holds there
// is what the return would copy there. Each such declaration with the
// position of its value in that return (with fewer than two series, only
// the first value is returned).
using InPlaceArrays = std::map<const dsl::TypedStatement::VariableDeclaration*, std::size_t>;
[[nodiscard]] InPlaceArrays in_place_arrays(const std::vector<dsl::TypedStatement>& body, std::size_t series);

// The type the generated code holds a name in where the loop stands (after
// its initializer), or null when the name has no variable there yet.
using VariableTypes = std::function<const dsl::TdslType*(const std::string& name)>;

// The loop as a counted loop, or none when it is not one (or a name of its
// bound has no variable yet).
[[nodiscard]] std::optional<CountedLoop> counted_loop(const dsl::TypedStatement::For& loop,
                                                      const VariableTypes& variables);

}  // namespace quintavo::rustengine
