#pragma once
// How the broker adapter reads a member: numbers are any JSON number,
// times and ids only unsigned integers, texts are copied unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time_utils.h"

namespace quintavo::providers::zephrel {

inline std::optional<double> number(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

inline std::optional<std::uint64_t> unsigned_integer(const Json* value) {
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

inline std::optional<std::string> text(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A member that must be there: its number, or `fallback` when it is of
// another type; none when it is missing.
inline std::optional<double> present_number(const Json* value, double fallback) {
    if (!value) return std::nullopt;
    return value->is_number() ? value->get<double>() : fallback;
}

inline std::uint64_t timestamp_or_now(const Json* value) {
    if (auto stamp = unsigned_integer(value)) return *stamp;
    return static_cast<std::uint64_t>(time_utils::now_millis());
}

inline bool is_kind(const Json* body, std::string_view kind) {
    return body && find_member(*body, "type")->get_ref<const std::string&>() == kind;
}

}  // namespace quintavo::providers::zephrel
