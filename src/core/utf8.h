#pragma once
// UTF-8, checked once for the whole program: well-formed means no overlong
// forms, no surrogates, nothing above U+10FFFF and no sequence cut short.
// Checking a whole text skips ASCII eight bytes at a time (runs of ASCII
// dominate cache files, symbols and messages); the character-level decoder
// is for cursors that need the code points. Nothing here allocates except
// `lossy`, `append` and `to_lower`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quintavo::utf8 {

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;  // bytes taken; 1 for an invalid byte
    bool valid = false;
    // When invalid: how many bytes from `at` start a sequence that cannot be
    // completed (1 to 3), or 0 when the text ends before it could be.
    std::size_t bad_length = 0;
};

// Decodes the character that starts at `at`, which must be inside `text`.
[[nodiscard]] Decoded decode(std::string_view text, std::size_t at);

// Where a text stops being UTF-8: the offset of the first bad sequence and
// the bytes it takes as `Decoded::bad_length` counts them (0: the text ends
// inside it).
struct Invalid {
    std::size_t offset = 0;
    std::size_t length = 0;
};
[[nodiscard]] std::optional<Invalid> first_invalid(std::string_view text);

// True when `text` is well-formed UTF-8.
[[nodiscard]] inline bool is_valid(std::string_view text) { return !first_invalid(text); }

// Bytes as UTF-8 text; every byte that does not start a valid sequence
// becomes U+FFFD.
[[nodiscard]] std::string lossy(std::string_view bytes);

// Appends the encoding of `code`, which must be a Unicode scalar value.
void append(std::string& out, char32_t code);

// The full Unicode lower-case mapping of `text`, from the C library's
// tables whatever the process's locale; invalid bytes pass through unchanged.
[[nodiscard]] std::string to_lower(std::string_view text);

}  // namespace quintavo::utf8
