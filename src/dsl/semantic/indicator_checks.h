#pragma once
// The last stage of an analysis: declaration rules for every indicator
// (basic parameter types, a numeric result) and bounds for the numeric
// period, multiplier and size arguments of calls of sma, ema, rsi, macd,
// bollinger_bands, stochastic, buy and sell. Reads the checked program and
// stops at the first failed rule; nothing is printed.

#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/semantic/semantic_error.h"
#include "dsl/semantic/typed_ast.h"

namespace quintavo::dsl {

// Items in order; within an indicator its parameters, its return type, then
// its body; calls nested in arguments are judged before the outer call.
[[nodiscard]] tl::expected<void, TdslSemanticError> check_indicator(const TypedProgram& program);

// The argument rules of one call. An argument is judged only when it is a
// number literal, or a signed one (-5 is judged as -5).
[[nodiscard]] tl::expected<void, TdslSemanticError> check_indicator_parameters(
    std::string_view name, const std::vector<TypedExpression>& arguments);

}  // namespace quintavo::dsl
