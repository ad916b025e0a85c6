/*
 * Turns an indicator's metadata into the JSON the page reads and supplies values that metadata is
 * made of: series names, the result shape and parameter defaults in their declared type.
 * metadata_to_json sits on top and calls one converter per struct, nested as the structs are.
 * Nothing is shared between calls; every function works from its arguments alone. ParamValue is
 * taken apart by the index of its alternative, so the order Int, Double, String, Bool binds
 * param_value_json, to_string and default_value_for together.
 */
#include "dsl/tbc/indicator_metadata.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/number_text.h"
#include "dsl/text_form.h"

namespace quintavo::tbc {
namespace {
// JSON has no number for NaN or infinity, hence the null.
Json float_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// convert runs only on a present value, so the converters passed in take the plain type and need
// no case for absence.
template <class T, class F>
Json optional_json(const std::optional<T>& value, F&& convert) {
    return value ? convert(*value) : Json(nullptr);
}

// An empty list stays [], which keeps it distinct from an absent one that optional_json writes as
// null.
Json texts_json(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& text : texts) out.push_back(text);
    return out;
}

std::string_view line_style_name(dsl::LineStyle style) { return dsl::to_string(style); }

// An object with a single key that names the type, so the reader can tell 1 from 1.0: an int 14
// becomes {"Int":14}, a double 2.5 becomes {"Double":2.5}. A non-finite double keeps its key and
// gets null as its value.
Json param_value_json(const ParamValue& value) {
    Json out = Json::object();
    switch (value.index()) {
        case 0: out["Int"] = std::get<0>(value); break;
        case 1: out["Double"] = float_json(std::get<1>(value)); break;
        case 2: out["String"] = std::get<2>(value); break;
        default: out["Bool"] = std::get<3>(value); break;
    }
    return out;
}

// Keys inserted in ascending byte order: the page expects sorted objects.
Json parameter_json(const ParameterDefinition& p) {
    Json out = Json::object();
    out["allowed_values"] = optional_json(p.allowed_values, texts_json);
    out["default_value"] = param_value_json(p.default_value);
    out["max_length"] = optional_json(p.max_length, [](std::uint64_t n) { return Json(n); });
    out["max_value"] = optional_json(p.max_value, float_json);
    out["min_value"] = optional_json(p.min_value, float_json);
    out["name"] = p.name;
    out["param_type"] = to_string(p.param_type);
    return out;
}

// Follows the key order of parameter_json: a new field belongs at its alphabetical place, not at
// the end.
Json buffer_json(const BufferDefinition& b) {
    Json out = Json::object();
    out["buffer_type"] = dsl::to_string(b.buffer_type);
    out["color"] = b.color;
    out["index"] = b.index;
    out["name"] = b.name;
    out["visible"] = b.visible;
    out["width"] = float_json(b.width);
    return out;
}

Json display_json(const IndicatorDisplaySettings& d) {
    Json out = Json::object();
    Json buffers = Json::array();
    for (const auto& b : d.buffers) buffers.push_back(buffer_json(b));
    out["buffers"] = std::move(buffers);
    out["color"] = optional_json(d.color, [](const std::string& c) { return Json(c); });
    out["display_type"] = dsl::to_string(d.display_type);
    Json levels = Json::array();
    // A non-finite level becomes null but keeps its place, so positions still match d.levels.
    for (double level : d.levels) levels.push_back(float_json(level));
    out["levels"] = std::move(levels);
    out["line_style"] = optional_json(d.line_style, [](dsl::LineStyle s) { return Json(line_style_name(s)); });
    out["line_width"] = optional_json(d.line_width, [](std::int32_t w) { return Json(w); });
    out["outputs"] = optional_json(d.outputs, [](std::int32_t n) { return Json(n); });
    out["separate_window"] = d.separate_window;
    return out;
}

Json return_json(const ReturnTypeInfo& r) {
    Json out = Json::object();
    out["is_multi_return"] = r.is_multi_return;
    out["return_count"] = r.return_count;
    out["return_names"] = optional_json(r.return_names, texts_json);
    return out;
}

}  // namespace

std::string_view to_string(ParameterType type) {
    switch (type) {
        case ParameterType::Int: return "Int";
        case ParameterType::Double: return "Double";
        case ParameterType::String: return "String";
        case ParameterType::Bool: return "Bool";
    }
    // Reached only by a number cast to the enum that is none of its four values.
    return "Double";
}

std::string to_string(const ParamValue& value) {
    switch (value.index()) {
        case 0: return fmt::format("Int({})", std::get<0>(value));
        // literal_number also spells the doubles that default_value_for turns into text, so both
        // places write the same number alike.
        case 1: return fmt::format("Double({})", literal_number(std::get<1>(value)));
        case 2: return fmt::format("String({})", dsl::quote_text(std::get<2>(value)));
        default: return fmt::format("Bool({})", std::get<3>(value));
    }
}

std::string series_name(std::size_t index) {
    static constexpr std::string_view kNames[] = {"Middle",    "Upper", "Lower", "Signal",
                                                  "Histogram", "Line1", "Line2", "Line3"};
    // Index 7 is the last in the table (Line3); index 8 gives Series9, because the number in the
    // name counts from one.
    if (index < std::size(kNames)) return std::string(kNames[index]);
    return fmt::format("Series{}", index + 1);
}

// A count of 0 is raised to 1, and names are given only from two series on: a count of 3 yields
// Middle, Upper, Lower. The flag is stored as passed and not derived from the count.
ReturnTypeInfo return_type_info(bool is_multi_return, std::size_t series_count) {
    ReturnTypeInfo info;
    info.is_multi_return = is_multi_return;
    info.return_count = series_count < 1 ? 1 : series_count;
    if (info.return_count >= 2) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < info.return_count; ++i) names.push_back(series_name(i));
        info.return_names = std::move(names);
    }
    return info;
}

// Works in two steps: the literal is first brought into both a number and a text form, then the
// parameter's type picks one of them. A literal true thus gives 1 for Int, 1.0 for Double and
// "true" for String.
ParamValue default_value_for(ParameterType type, const DefaultLiteral& literal) {
    double number = 0.0;
    std::string text;
    bool has_text = false;
    if (const auto* n = std::get_if<double>(&literal)) {
        number = *n;
        text = literal_number(*n);
        has_text = true;
    } else if (const auto* flag = std::get_if<bool>(&literal)) {
        number = *flag ? 1.0 : 0.0;
        text = *flag ? "true" : "false";
        has_text = true;
    } else if (const auto* t = std::get_if<std::string>(&literal)) {
        text = *t;
        has_text = true;
        const char* end = t->data() + t->size();
        const auto parsed = std::from_chars(t->data(), end, number);
        // The whole text has to be a number: for "12abc" the parse stores 12 and stops at the a,
        // so the 12 is put back to 0. Leading blanks or a plus sign also fail, as from_chars skips
        // neither.
        if (parsed.ec != std::errc() || parsed.ptr != end) number = 0.0;
    }
    switch (type) {
        case ParameterType::Int: return ParamValue(std::in_place_index<0>, saturating_i32(number));
        case ParameterType::Double: return ParamValue(std::in_place_index<1>, number);
        case ParameterType::String: return ParamValue(std::in_place_index<2>, has_text ? text : std::string());
        case ParameterType::Bool:
            // Decided on the text before the number is looked at: the text "1" gives false here,
            // while the number 1 gives true below.
            if (std::holds_alternative<std::string>(literal)) return ParamValue(std::in_place_index<3>, text == "true");
            return ParamValue(std::in_place_index<3>, number != 0.0);
    }
    return ParamValue(std::in_place_index<1>, number);
}

Json metadata_to_json(const IndicatorMetadata& metadata) {
    Json out = Json::object();
    out["display_settings"] = display_json(metadata.display_settings);
    out["name"] = metadata.name;
    Json parameters = Json::array();
    for (const auto& p : metadata.parameters) parameters.push_back(parameter_json(p));
    out["parameters"] = std::move(parameters);
    out["return_type"] = return_json(metadata.return_type);
    return out;
}

}  // namespace quintavo::tbc
