/*
 * Builds the error texts the codecs return when a JSON value does not fit the wanted type. The
 * wrong-type and wrong-value messages both name the offending value through describe_unexpected
 * and differ only in their prefix, while the field and variant messages work from names alone.
 * Nothing here fails or keeps state: each function returns a string, and the caller turns it into
 * an error.
 */
#include "core/json_codec.h"

#include <cmath>

namespace quintavo::json {
namespace {

// A float always shows a decimal point ("5.0", not "5").
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // fmt prints 5.0 as "5", which gains ".0" here; 1.5 has its point and 1e+30 its exponent, so
    // both stay as they are.
    if (std::isfinite(value) && text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
        // dump() adds the surrounding quotes and escapes inner quotes and line breaks, so the
        // message stays on one line.
        case Json::value_t::string: return fmt::format("string {}", value.dump());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unknown value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& expected) {
    std::string list;
    if (expected.empty()) {
        list = "there are no variants";
        return fmt::format("unknown variant `{}`, {}", got, list);
    }
    // A single candidate is named without "one of"; two or more are joined with commas below.
    if (expected.size() == 1) return fmt::format("unknown variant `{}`, expected `{}`", got, expected.front());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) list += ", ";
        list += fmt::format("`{}`", expected[i]);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", got, list);
}

}  // namespace quintavo::json
