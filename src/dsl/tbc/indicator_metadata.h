#pragma once
// What a compiled indicator carries besides its module: its name, its
// parameters with types and defaults, its display settings and the shape of
// its result. Plain values; the file encoding is in tbc_file.h, the JSON form
// for the page below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "dsl/ast.h"

namespace quintavo::tbc {

enum class ParameterType : std::uint8_t { Int, Double, String, Bool };

// The alternatives in index order Int, Double, String, Bool.
using ParamValue = std::variant<std::int32_t, double, std::string, bool>;

struct ParameterDefinition {
    std::string name;
    ParameterType param_type = ParameterType::Double;
    ParamValue default_value{std::in_place_index<1>, 0.0};
    std::optional<double> min_value;
    std::optional<double> max_value;
    std::optional<std::vector<std::string>> allowed_values;
    std::optional<std::uint64_t> max_length;
};

struct BufferDefinition {
    std::int32_t index = 0;
    dsl::DisplayType buffer_type = dsl::DisplayType::Line;
    std::string color;
    std::string name;
    double width = 1.0;
    bool visible = true;
};

struct IndicatorDisplaySettings {
    dsl::DisplayType display_type = dsl::DisplayType::Line;
    std::optional<std::string> color;
    bool separate_window = false;
    std::vector<double> levels;
    std::optional<std::int32_t> line_width;
    std::optional<dsl::LineStyle> line_style;
    std::optional<std::int32_t> outputs;
    std::vector<BufferDefinition> buffers;
};

// How many series the module writes: one, or return_count >= 2 packed behind
// a count cell, named by series_name.
struct ReturnTypeInfo {
    bool is_multi_return = false;
    std::uint64_t return_count = 1;
    std::optional<std::vector<std::string>> return_names;
};

struct IndicatorMetadata {
    std::string name;
    std::vector<ParameterDefinition> parameters;
    IndicatorDisplaySettings display_settings;
    ReturnTypeInfo return_type;
};

[[nodiscard]] std::string_view to_string(ParameterType type);

// Int(14), Double(2.5), String("fast"), Bool(true).
[[nodiscard]] std::string to_string(const ParamValue& value);

// The name of series `index` of a multi-series result: Middle, Upper, Lower,
// Signal, Histogram, Line1, Line2, Line3, then Series9, Series10, ...
[[nodiscard]] std::string series_name(std::size_t index);

// The result shape of an indicator that writes `series_count` series.
[[nodiscard]] ReturnTypeInfo return_type_info(bool is_multi_return, std::size_t series_count);

// The literal a parameter's default is written as, when it is one.
using DefaultLiteral = std::variant<std::monostate, double, bool, std::string>;

// The literal converted to the parameter's type, so that the executor passes
// what the module's signature declares: a number is truncated and clamped
// for Int, non-zero for Bool and written out for String; a boolean is 1 or
// 0; a text is read as a number (0 when it is none) or, for Bool, true only
// when it is "true". No literal gives the zero value of the type.
[[nodiscard]] ParamValue default_value_for(ParameterType type, const DefaultLiteral& literal);

// The page's form: every object's keys in ascending order, non-finite floats
// as null, absent options as null.
[[nodiscard]] Json metadata_to_json(const IndicatorMetadata& metadata);

}  // namespace quintavo::tbc
