#pragma once
// UTF-8 decoding shared by the character cursor and the text forms. Private
// to the language front end.

#include <cstddef>
#include <string_view>

namespace quintavo::dsl::utf8 {

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;  // bytes taken; 1 for an invalid byte
    bool valid = false;
};

// Decodes the character that starts at `at` (which must be inside `text`).
// Overlong forms, surrogates, code points above U+10FFFF and truncated
// sequences are invalid and take one byte.
inline Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, code = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, code = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, code = b0 & 0x07, minimum = 0x10000;
    } else {
        return {0, 1, false};
    }
    if (at + length > text.size()) return {0, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(at + i);
        if ((b & 0xC0) != 0x80) return {0, 1, false};
        code = (code << 6) | (b & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 1, false};
    return {code, length, true};
}

}  // namespace quintavo::dsl::utf8
