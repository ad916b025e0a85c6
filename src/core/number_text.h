#pragma once
// Text forms of 64-bit floats for files, keys, messages and generated code.
// All use the shortest digits that read back to the same value. Also the one
// reader of the decimal texts in which exchanges send amounts, and the one
// conversion of a float to a 32-bit integer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quintavo {

// Plain positional notation, never an exponent: 50000, 0.1, 0.0000001,
// 1000000000000000000000, -0, NaN, inf, -inf.
void append_plain_number(std::string& out, double value);
[[nodiscard]] std::string plain_number(double value);

// JSON form: a whole number keeps ".0" (100.0), very large or small
// magnitudes use an exponent without "+" or leading zeros (1e21, 1e-7,
// 1.5e-9). Non-finite values have no JSON form and give "null".
void append_json_number(std::string& out, double value);
[[nodiscard]] std::string json_number(double value);

// Literal form, as diagnostics and generated code write a number: at least
// one digit after the point (5.0, 0.25); an exponent with a lower-case e and
// no "+" at magnitudes of 1e16 and above or non-zero magnitudes below 1e-4
// (1e16, 2.5e-5); inf, -inf, NaN.
void append_literal_number(std::string& out, double value);
[[nodiscard]] std::string literal_number(double value);

// A whole text read as a 64-bit float: one optional "+" or "-", then digits
// with an optional fraction and exponent, or one of the words inf, infinity
// and nan in any letter case. A magnitude beyond the range reads as the
// nearest value (an infinity, or zero). None for anything else: the empty
// text, blanks, a second sign ("+-1"), "nan(...)", hexadecimal digits.
[[nodiscard]] std::optional<double> read_decimal_text(std::string_view text);

// Truncated toward zero and clamped to the 32-bit range; NaN gives 0.
[[nodiscard]] std::int32_t saturating_i32(double value);

}  // namespace quintavo
