#pragma once
// The metadata of a compiled indicator, taken from the checked program: the
// parameter types and defaults, the display settings and the result shape.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/ast.h"
#include "dsl/semantic/typed_ast.h"
#include "dsl/tbc/indicator_metadata.h"
#include "dsl/types.h"

namespace quintavo::rustengine {

// Int, Double, Bool and String keep their kind; every other type is Double.
[[nodiscard]] tbc::ParameterType parameter_type_of(const dsl::TdslType& declared);

// A literal default, or a literal under a unary minus or plus (the parser
// writes -5 as a negation); anything else is no literal.
[[nodiscard]] tbc::DefaultLiteral literal_of(const dsl::TypedExpression& expression);

// The number of series the statements write: the largest count of values of
// a multiple return among them (nested blocks and loops included), else 1.
[[nodiscard]] std::size_t written_series_count(const std::vector<dsl::TypedStatement>& statements);

// The series a result holds: its buffer has 5 x N slots for N candles and
// series k starts at slot 1 + k x N, so a fifth one does not fit.
inline constexpr std::size_t kResultSeries = 4;

// The values of the widest multiple return of the statements (the first of
// them) past the kResultSeries a result holds, each as "series k" counted
// from 1, with its variable's name when the value is one ("series 5
// 'hist'"); empty when every series fits.
[[nodiscard]] std::vector<std::string> dropped_series(const std::vector<dsl::TypedStatement>& statements);

// Where the return that writes the most series stands, when it is known.
[[nodiscard]] std::optional<dsl::TokenPosition> widest_return_position(
    const std::vector<dsl::TypedStatement>& statements);

// The metadata of the first indicator of the program, or "No indicator found
// in typed program". A default is the value its expression has when literals
// decide it (signs, arithmetic, other parameters' defaults: slow - 1 with
// slow = 26 gives 25), else the zero of the parameter's type.
[[nodiscard]] tl::expected<tbc::IndicatorMetadata, std::string> extract_metadata_from_program(
    const dsl::TypedProgram& program);

[[nodiscard]] tbc::IndicatorDisplaySettings display_settings_from(const dsl::DisplaySettings& display);

}  // namespace quintavo::rustengine
