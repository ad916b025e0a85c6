/*
 * Builds semantic errors, renders them as one line of text and manages the source position they
 * carry. An error wraps a variant, and each operation visits it: the text form goes through a
 * writer with one overload per error type, which joins named fields into a record. Position access
 * goes through a single helper that finds the right member for each type. Errors made by the
 * factories here start without a position, and place_error supplies it later.
 */
#include "dsl/semantic/semantic_error.h"

#include <initializer_list>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/number_text.h"
#include "dsl/text_form.h"

namespace quintavo::dsl {
namespace {

using E = TdslSemanticError;

// The type of a field selects its text form: strings are quoted, numbers are not. An int argument
// would be ambiguous between the double and the std::uint64_t overload, so integer fields need the
// exact type.
std::string text(const std::string& value) { return quote_text(value); }
std::string text(const TdslType& value) { return to_string(value); }
std::string text(const E::Position& value) { return to_string(value); }
std::string text(double value) { return literal_number(value); }
std::string text(std::uint64_t value) { return std::to_string(value); }

// "name: value" of one field.
template <class T>
std::string field(std::string_view name, const T& value) {
    // The text overloads must stand above this template. For types such as double and std::string,
    // argument-dependent lookup does not search this namespace, so an overload declared further
    // down would not be found.
    return fmt::format("{}: {}", name, text(value));
}

// "Variant { a: 1, b: 2 }"
std::string record(std::string_view variant, std::initializer_list<std::string> fields) {
    // Doubled braces print as single ones in a fmt format string. The fields arrive already
    // rendered and keep the order in which they are listed.
    return fmt::format("{} {{ {} }}", variant, fmt::join(fields, ", "));
}

// Visited with the variant, so an error type without an overload here does not compile. Variant
// and field names are written out by hand and do not follow a renamed member by themselves.
struct Writer {
    std::string operator()(const E::TypeMismatch& e) const {
        return record("TypeMismatch", {field("expected", e.expected), field("found", e.found),
                                       field("position", e.position), field("context", e.context)});
    }
    std::string operator()(const E::IncompatibleTypes& e) const {
        return record("IncompatibleTypes", {field("left", e.left), field("right", e.right), field("operator", e.op),
                                            field("position", e.position)});
    }
    std::string operator()(const E::UndefinedSymbol& e) const {
        return record("UndefinedSymbol", {field("name", e.name), field("position", e.position)});
    }
    // Carries two positions; the later one, of the redefinition, is the one that place_error fills
    // and position_of returns.
    std::string operator()(const E::RedefinedSymbol& e) const {
        return record("RedefinedSymbol", {field("name", e.name), field("original_position", e.original_position),
                                          field("redefinition_position", e.redefinition_position)});
    }
    std::string operator()(const E::UndefinedFunction& e) const {
        return record("UndefinedFunction", {field("name", e.name), field("position", e.position)});
    }
    std::string operator()(const E::ArgumentCountMismatch& e) const {
        return record("ArgumentCountMismatch", {field("function_name", e.function_name), field("expected", e.expected),
                                                field("found", e.found), field("position", e.position)});
    }
    std::string operator()(const E::ArgumentTypeMismatch& e) const {
        return record("ArgumentTypeMismatch",
                      {field("function_name", e.function_name), field("parameter_index", e.parameter_index),
                       field("expected", e.expected), field("found", e.found), field("position", e.position)});
    }
    std::string operator()(const E::NotAFunction& e) const {
        return record("NotAFunction",
                      {field("name", e.name), field("actual_type", e.actual_type), field("position", e.position)});
    }
    std::string operator()(const E::MissingRiskManagement& e) const {
        return record("MissingRiskManagement", {field("message", e.message), field("position", e.position)});
    }
    std::string operator()(const E::ExcessiveLeverage& e) const {
        return record("ExcessiveLeverage", {field("leverage", e.leverage), field("max_allowed", e.max_allowed),
                                            field("position", e.position)});
    }
    // The value is a string even when it came from a number, so a period of 0 appears in quotes
    // here.
    std::string operator()(const E::InvalidIndicatorParameter& e) const {
        return record("InvalidIndicatorParameter",
                      {field("indicator", e.indicator), field("parameter", e.parameter), field("value", e.value),
                       field("reason", e.reason), field("position", e.position)});
    }
    std::string operator()(const E::DangerousTradingLogic& e) const {
        return record("DangerousTradingLogic",
                      {field("issue", e.issue), field("suggestion", e.suggestion), field("position", e.position)});
    }
    // The size is a double and goes through literal_number, so unlike the value of an indicator
    // parameter it is not quoted.
    std::string operator()(const E::InvalidPositionSize& e) const {
        return record("InvalidPositionSize",
                      {field("size", e.size), field("reason", e.reason), field("position", e.position)});
    }
    std::string operator()(const E::InvalidReturnType& e) const {
        return record("InvalidReturnType", {field("expected", e.expected), field("found", e.found),
                                            field("function_name", e.function_name), field("position", e.position)});
    }
    std::string operator()(const E::UnreachableCode& e) const {
        return record("UnreachableCode", {field("position", e.position)});
    }
    std::string operator()(const E::UninitializedVariable& e) const {
        return record("UninitializedVariable", {field("name", e.name), field("position", e.position)});
    }
    std::string operator()(const E::ImmutableAssignment& e) const {
        return record("ImmutableAssignment", {field("name", e.name), field("position", e.position)});
    }
    std::string operator()(const E::InvalidAssignmentTarget& e) const {
        return record("InvalidAssignmentTarget", {field("message", e.message), field("position", e.position)});
    }
    std::string operator()(const E::InvalidOperation& e) const {
        return record("InvalidOperation",
                      {field("operation", e.operation), field("reason", e.reason), field("position", e.position)});
    }
    // Prints no position, in line with position_slot, which has none to offer for this type.
    std::string operator()(const E::InternalError& e) const {
        return record("InternalError", {field("message", e.message)});
    }
};

}  // namespace

// The string is taken by value and moved into the error, so a caller that passes a temporary pays
// for no copy.
TdslSemanticError TdslSemanticError::undefined_function(std::string name) {
    return {UndefinedFunction{std::move(name), std::nullopt}};
}

// The two counts have the same type, so the compiler does not notice a swap: expected comes first,
// found second.
TdslSemanticError TdslSemanticError::argument_count_mismatch(std::string function_name, std::uint64_t expected,
                                                             std::uint64_t found) {
    return {ArgumentCountMismatch{std::move(function_name), expected, found, std::nullopt}};
}

// All four parameters are strings, so their order matters in the same way: for a bad RSI period
// they are "rsi", "period", the value as text and the reason.
TdslSemanticError TdslSemanticError::invalid_indicator_parameter(std::string indicator, std::string parameter,
                                                                 std::string value, std::string reason) {
    return {InvalidIndicatorParameter{std::move(indicator), std::move(parameter), std::move(value), std::move(reason),
                                      std::nullopt}};
}

std::string to_string(const TdslSemanticError& error) { return std::visit(Writer{}, error.value); }

namespace {

// Gives a pointer to the position member of an error, or nullptr if the type has none. The pointer
// leads into the error itself, so it can be written through and is valid only while that error
// lives.
template <class T>
std::optional<TokenPosition>* position_slot(T& e) {
    using E = TdslSemanticError;
    // With if constexpr the branches not taken are dropped for each type, so e.position need not
    // exist in the two types named here.
    if constexpr (std::is_same_v<T, E::RedefinedSymbol>) return &e.redefinition_position;
    else if constexpr (std::is_same_v<T, E::InternalError>) return nullptr;
    else return &e.position;
}

}  // namespace

std::optional<TokenPosition> position_of(const TdslSemanticError& error) {
    // position_slot returns a pointer to a mutable member, which a const error cannot supply, so
    // the lookup runs on a copy. The result is returned by value because the slot ends with that
    // copy.
    auto copy = error;
    auto* slot = std::visit([](auto& e) { return position_slot(e); }, copy.value);
    // An empty result has two causes: the type holds no position, or none has been set yet.
    return slot ? *slot : std::nullopt;
}

void place_error(TdslSemanticError& error, const std::optional<TokenPosition>& position) {
    if (!position) return;
    auto* slot = std::visit([](auto& e) { return position_slot(e); }, error.value);
    if (slot && !*slot) *slot = position;
}

}  // namespace quintavo::dsl
