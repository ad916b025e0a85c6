#pragma once
// The structural text forms that every diagnostic of the language front end
// embeds besides numbers (core's literal_number): texts and characters quoted
// with backslash escapes.

#include <string>
#include <string_view>

namespace quintavo::dsl {

// Between double quotes; backslash before '"' and '\\'; \n \r \t \0; other
// control and unprintable characters as \u{hex}; everything else unchanged.
// Bytes that are not UTF-8 are written as \u{fffd}.
std::string quote_text(std::string_view text);

// Between single quotes, escaped like quote_text except that the single quote,
// not the double quote, takes a backslash.
std::string quote_char(char32_t character);

}  // namespace quintavo::dsl
