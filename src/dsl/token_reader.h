#pragma once
// The character cursor, the lexing error and the readers for the tokens whose
// first character the lexer has recognised: numbers, string literals, line
// and block comments, operators and punctuation. Each reader consumes exactly
// its token's characters and leaves the one after it in the look-ahead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "dsl/tokens.h"

namespace quintavo::dsl {

// One decoded character of the source. A byte that does not begin a valid
// UTF-8 sequence comes through as an invalid character of length 1, so that
// the lexer can report it instead of misreading the rest.
struct SourceChar {
    char32_t code = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool valid = true;

    bool is(char32_t c) const { return valid && code == c; }
};

// Walks the source with at most one character of look-ahead.
class CharCursor {
public:
    explicit CharCursor(std::string_view source) : source_(source) {}

    // The look-ahead character if one is held, otherwise the next one.
    std::optional<SourceChar> next();
    // The next character without consuming it.
    std::optional<SourceChar> peek();
    // The source byte just after the next character, without consuming anything.
    std::optional<unsigned char> byte_after_peek();

    std::string_view source() const { return source_; }

private:
    SourceChar decode_at(std::size_t at) const;

    std::string_view source_;
    std::size_t position_ = 0;  // first byte not yet decoded
    std::optional<SourceChar> lookahead_;
};

// The error of the lexing stage. `position` is a byte offset into the source.
struct TdslLexError {
    struct UnexpectedCharacter {
        char32_t character;
        std::uint64_t position;
    };
    struct InvalidNumber {
        std::string number;
        std::uint64_t position;
    };
    struct UnterminatedString {
        std::uint64_t position;
    };
    struct UnterminatedComment {
        std::uint64_t position;
    };
    struct InvalidEscapeSequence {
        std::string sequence;
        std::uint64_t position;
    };
    struct InvalidIdentifier {
        std::string identifier;
        std::uint64_t position;
    };
    // Raised for bytes that are not UTF-8: the lexer's input is a byte string.
    struct EncodingError {
        std::string message;
        std::uint64_t position;
    };
    struct Generic {
        std::string message;
        std::uint64_t position;
    };

    std::variant<UnexpectedCharacter, InvalidNumber, UnterminatedString, UnterminatedComment, InvalidEscapeSequence,
                 InvalidIdentifier, EncodingError, Generic>
        value;
};

// "UnexpectedCharacter { character: '$', position: 12 }",
// "UnterminatedString { position: 30 }".
std::string to_string(const TdslLexError& error);

inline constexpr std::string_view kInvalidUtf8Message = "Invalid UTF-8 sequence";

// What a reader found: the token's kind with its value and its length in bytes.
struct ReadToken {
    TokenType token_type;
    std::uint64_t length = 0;
};

using ReadResult = tl::expected<ReadToken, TdslLexError>;

// Each reader is called with the offset of the token's first character, which
// the lexer has already consumed (with the second character of "//" and "/*").
[[nodiscard]] ReadResult read_number(CharCursor& cursor, std::uint64_t start);
[[nodiscard]] ReadResult read_string(CharCursor& cursor, std::uint64_t start);
[[nodiscard]] ReadResult read_line_comment(CharCursor& cursor, std::uint64_t start);
[[nodiscard]] ReadResult read_block_comment(CharCursor& cursor, std::uint64_t start);
[[nodiscard]] ReadResult read_operator(CharCursor& cursor, SourceChar first);

}  // namespace quintavo::dsl
