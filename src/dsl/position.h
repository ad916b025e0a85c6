#pragma once
// Where a token or a diagnostic stands in a TDSL source. Lines and columns
// count from 1; the offset counts bytes of the UTF-8 source from 0.

#include <cstdint>
#include <optional>
#include <string>

namespace quintavo::dsl {

struct TokenPosition {
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    std::uint64_t offset = 0;

    friend bool operator==(const TokenPosition&, const TokenPosition&) = default;
};

// "TokenPosition { line: 3, column: 7, offset: 41 }"
std::string to_string(const TokenPosition& position);
// "None" or "Some(TokenPosition { ... })"
std::string to_string(const std::optional<TokenPosition>& position);

}  // namespace quintavo::dsl
