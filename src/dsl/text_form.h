#pragma once
// The structural text forms that every diagnostic of the language front end
// embeds: numbers as the shortest decimal that reads back to the same double,
// texts and characters quoted with backslash escapes.

#include <string>
#include <string_view>

namespace quintavo::dsl {

// Shortest round-trip decimal with at least one digit after the point (5.0,
// 0.25); exponent form with a lower-case e and no plus sign at magnitudes of
// 1e16 and above or non-zero magnitudes below 1e-4 (1e16, 2.5e-5); inf, -inf, NaN.
std::string format_number(double value);

// Between double quotes; backslash before '"' and '\\'; \n \r \t \0; other
// control and unprintable characters as \u{hex}; everything else unchanged.
// Bytes that are not UTF-8 are written as \u{fffd}.
std::string quote_text(std::string_view text);

// Between single quotes, escaped like quote_text except that the single quote,
// not the double quote, takes a backslash.
std::string quote_char(char32_t character);

}  // namespace quintavo::dsl
