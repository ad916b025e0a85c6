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

}  // namespace quintavo::binary
