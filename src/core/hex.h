#pragma once
// Bytes as lower-case hexadecimal text (digests, the history journal's
// records) and back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintavo {

// Two lower-case digits per byte, in order.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// The bytes of an even count of lower-case digits; none for anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace quintavo
