#include "core/binary_codec.h"

#include <fmt/format.h>

namespace quintavo::binary {

std::string end_of_input() { return "unexpected end of input"; }

std::string invalid_variant_index(std::uint64_t index, std::uint64_t count) {
    return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
}

std::string invalid_bool(std::uint8_t byte) {
    return fmt::format("invalid value: integer `{}`, expected a boolean (0 or 1)", byte);
}

std::string invalid_option_tag(std::uint8_t byte) {
    return fmt::format("invalid value: integer `{}`, expected an optional value tag (0 or 1)", byte);
}

std::string invalid_utf8() { return "invalid value: text is not valid UTF-8"; }

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Runs of ASCII dominate symbols and messages.
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const unsigned char lead = *p;
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;       // overlong
            else if (lead == 0xED) high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;       // overlong
            else if (lead == 0xF4) high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += length;
    }
    return true;
}

}  // namespace quintavo::binary
