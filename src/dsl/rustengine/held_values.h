#pragma once
// How the generated code holds TDSL values, shared by the generator and the
// analyses it consults: the Rust representation of each checked type, and the
// candle columns, which it reads as borrowed slices.

#include <string_view>

#include "dsl/types.h"

namespace quintavo::rustengine {

// How a checked type is held in the generated code.
enum class Cat { I32, F64, Bool, Str, U64, Vec };

[[nodiscard]] inline Cat cat_of(const dsl::TdslType& t) {
    using Kind = dsl::TdslType::Kind;
    switch (t.kind()) {
        case Kind::Int:
        case Kind::Signal:
        case Kind::Position:
        case Kind::Order:
        case Kind::Timeframe: return Cat::I32;
        case Kind::Bool: return Cat::Bool;
        case Kind::String: return Cat::Str;
        case Kind::Datetime: return Cat::U64;
        case Kind::Array:
        case Kind::Vector: return Cat::Vec;
        default: return Cat::F64;
    }
}

// close, open, high, low and volume: a candle column, by call or by name.
[[nodiscard]] inline bool is_column_name(std::string_view name) {
    return name == "close" || name == "open" || name == "high" || name == "low" || name == "volume";
}

}  // namespace quintavo::rustengine
