/*
 * Decodes source bytes into characters and builds single tokens from them, each returned with its
 * byte length, or as a lexing error with its position. CharCursor does the decoding and holds the
 * one character of look-ahead; the readers peek where a character may belong to the next token and
 * take it once it is theirs. Lengths come from byte offsets in the source, not from the size of
 * the value, so escapes and multi-byte characters do not disturb them. Bytes that are not UTF-8
 * become encoding errors, except after a number, which simply stops before them.
 */
#include "dsl/token_reader.h"

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "core/utf8.h"
#include "dsl/text_form.h"

namespace quintavo::dsl {
namespace {

tl::unexpected<TdslLexError> fail(auto variant) { return tl::make_unexpected(TdslLexError{std::move(variant)}); }

tl::unexpected<TdslLexError> encoding_error(const SourceChar& c) {
    return fail(TdslLexError::EncodingError{std::string(kInvalidUtf8Message), c.offset});
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::uint64_t end_of(const SourceChar& c) { return c.offset + c.length; }

}  // namespace

// Requires `at` to be inside the source. For an undecodable byte the code holds the raw byte
// value, cast to unsigned so that it cannot sign-extend; SourceChar::is() still answers false for
// it.
SourceChar CharCursor::decode_at(std::size_t at) const {
    const auto decoded = utf8::decode(source_, at);
    const auto code = decoded.valid ? decoded.code : static_cast<unsigned char>(source_[at]);
    return SourceChar{code, at, static_cast<std::uint32_t>(decoded.length), decoded.valid};
}

std::optional<SourceChar> CharCursor::next() {
    if (lookahead_) {
        auto c = *lookahead_;
        lookahead_.reset();
        return c;
    }
    if (position_ >= source_.size()) return std::nullopt;
    auto c = decode_at(position_);
    // This happens for peek() as well, so while a look-ahead is held position_ already points
    // beyond it; byte_after_peek() depends on that.
    position_ += c.length;
    return c;
}

std::optional<SourceChar> CharCursor::peek() {
    // next() finds the look-ahead empty here and therefore decodes. At the end of the source it
    // stays empty, so repeated peeks keep giving nullopt.
    if (!lookahead_) lookahead_ = next();
    return lookahead_;
}

std::optional<unsigned char> CharCursor::byte_after_peek() {
    // Called for its effect too: it fills the look-ahead, which puts position_ on the byte wanted.
    if (!peek()) return std::nullopt;
    if (position_ >= source_.size()) return std::nullopt;
    return static_cast<unsigned char>(source_[position_]);
}

std::string to_string(const TdslLexError& error) {
    // One overload for each alternative: std::visit does not compile if the variant gains one that
    // has no overload here.
    struct Writer {
        std::string operator()(const TdslLexError::UnexpectedCharacter& e) const {
            return fmt::format("UnexpectedCharacter {{ character: {}, position: {} }}", quote_char(e.character),
                               e.position);
        }
        std::string operator()(const TdslLexError::InvalidNumber& e) const {
            return fmt::format("InvalidNumber {{ number: {}, position: {} }}", quote_text(e.number), e.position);
        }
        std::string operator()(const TdslLexError::UnterminatedString& e) const {
            return fmt::format("UnterminatedString {{ position: {} }}", e.position);
        }
        std::string operator()(const TdslLexError::UnterminatedComment& e) const {
            return fmt::format("UnterminatedComment {{ position: {} }}", e.position);
        }
        std::string operator()(const TdslLexError::InvalidEscapeSequence& e) const {
            return fmt::format("InvalidEscapeSequence {{ sequence: {}, position: {} }}", quote_text(e.sequence),
                               e.position);
        }
        std::string operator()(const TdslLexError::InvalidIdentifier& e) const {
            return fmt::format("InvalidIdentifier {{ identifier: {}, position: {} }}", quote_text(e.identifier),
                               e.position);
        }
        std::string operator()(const TdslLexError::EncodingError& e) const {
            return fmt::format("EncodingError {{ message: {}, position: {} }}", quote_text(e.message), e.position);
        }
        std::string operator()(const TdslLexError::Generic& e) const {
            return fmt::format("Generic {{ message: {}, position: {} }}", quote_text(e.message), e.position);
        }
    };
    return std::visit(Writer{}, error.value);
}

ReadResult read_number(CharCursor& cursor, std::uint64_t start) {
    std::uint64_t end = start + 1;
    bool has_dot = false;
    bool has_exponent = false;
    bool has_suffix = false;
    while (auto c = cursor.peek()) {
        // The number ends here and the undecodable byte stays in the look-ahead for the next read.
        if (!c->valid) break;
        const char32_t code = c->code;
        if (is_digit(code)) {
            cursor.next();
            end = end_of(*c);
        } else if (code == U'.') {
            // "1." and "1..5" leave the dot to the lexer: only a digit after
            // it makes it a decimal point.
            const auto after = cursor.byte_after_peek();
            // 1.2.3 stops after 1.2, and 1e5.2 after 1e5, with the dot left unread.
            if (has_dot || has_exponent || !after || *after < '0' || *after > '9') break;
            cursor.next();
            end = end_of(*c);
            has_dot = true;
        } else if (code == U'e' || code == U'E') {
            if (has_exponent) break;
            cursor.next();
            end = end_of(*c);
            has_exponent = true;
            // A sign belongs to the number only straight after the exponent letter, so 1e-3 is one
            // token while 1-3 ends before the minus.
            if (auto sign = cursor.peek(); sign && (sign->is(U'+') || sign->is(U'-'))) {
                cursor.next();
                end = end_of(*sign);
            }
        } else if (code == U'f' || code == U'F' || code == U'l' || code == U'L') {
            // A suffix closes the number: 2.5f has length 4 and value 2.5, and in 1fx the x is
            // left unread.
            cursor.next();
            end = end_of(*c);
            has_suffix = true;
            break;
        } else {
            break;
        }
    }

    const std::string_view text = cursor.source().substr(start, end - start);
    // The suffix counts towards the token's length but must be cut off here, or the test for full
    // consumption below would reject the number.
    const std::string_view digits = has_suffix ? text.substr(0, text.size() - 1) : text;
    // Correctly rounded; out-of-range magnitudes become infinity or zero
    // rather than errors. Only an exponent without digits stops short.
    double value = 0;
    const auto result = fast_float::from_chars(digits.data(), digits.data() + digits.size(), value);
    const bool converted = result.ec == std::errc() || result.ec == std::errc::result_out_of_range;
    // For 1e the conversion succeeds with 1 but stops at the e, so comparing the end pointer is
    // what turns it into InvalidNumber.
    if (!converted || result.ptr != digits.data() + digits.size())
        return fail(TdslLexError::InvalidNumber{std::string(text), start});
    return ReadToken{TokenType::number(value), end - start};
}

ReadResult read_string(CharCursor& cursor, std::uint64_t start) {
    std::string value;
    while (auto c = cursor.next()) {
        if (!c->valid) return encoding_error(*c);
        if (c->code == U'\\') {
            auto escaped = cursor.next();
            // A backslash as the last character of the source leaves the while loop and ends as
            // UnterminatedString.
            if (!escaped) break;
            if (!escaped->valid) return encoding_error(*escaped);
            switch (escaped->code) {
                case U'"': value += '"'; break;
                case U'\'': value += '\''; break;
                case U'0': value += '\0'; break;
                case U'\\': value += '\\'; break;
                case U'n': value += '\n'; break;
                case U'r': value += '\r'; break;
                case U't': value += '\t'; break;
                default:
                    // Not an escape: kept as written, a line feed included.
                    value += '\\';
                    utf8::append(value, escaped->code);
            }
            // c is still the backslash, so falling through would append it to the value as well.
            continue;
        }
        // A bare line feed makes the literal unterminated and has been consumed by then; a
        // carriage return is kept as content.
        if (c->code == U'\n') break;
        // The length spans both quotes and the escapes as written: "a\n" takes 5 source bytes for
        // a value of 2.
        if (c->code == U'"') return ReadToken{TokenType::string_literal(std::move(value)), end_of(*c) - start};
        utf8::append(value, c->code);
    }
    return fail(TdslLexError::UnterminatedString{start});
}

ReadResult read_line_comment(CharCursor& cursor, std::uint64_t start) {
    std::string text;
    // The two slashes count towards the length, so an empty comment has length 2. The end of the
    // source closes the comment normally.
    std::uint64_t end = start + 2;
    while (auto c = cursor.peek()) {
        // The line ending is only peeked at and stays for the next read.
        if (c->is(U'\n') || c->is(U'\r')) break;
        if (!c->valid) return encoding_error(*c);
        cursor.next();
        utf8::append(text, c->code);
        end = end_of(*c);
    }
    return ReadToken{TokenType::comment(std::move(text)), end - start};
}

ReadResult read_block_comment(CharCursor& cursor, std::uint64_t start) {
    std::string text;
    while (auto c = cursor.next()) {
        if (!c->valid) return encoding_error(*c);
        if (c->code == U'*') {
            // Peeking matters for a run of stars: with two stars and a slash, the first star must
            // not take the second, which still has to meet the slash. Comments do not nest; the
            // first star followed by a slash closes.
            if (auto slash = cursor.peek(); slash && slash->is(U'/')) {
                cursor.next();
                return ReadToken{TokenType::comment(std::move(text)), end_of(*slash) - start};
            }
        }
        utf8::append(text, c->code);
    }
    return fail(TdslLexError::UnterminatedComment{start});
}

// At most two characters are joined, so <<= gives LeftShift and leaves the equals sign in the
// look-ahead.
ReadResult read_operator(CharCursor& cursor, SourceChar first) {
    using K = TokenKind;
    // The two-character form when the next character completes it, else the
    // one-character kind with the next character left in the look-ahead.
    const auto pair = [&](K single, std::initializer_list<std::pair<char32_t, K>> doubles) -> ReadResult {
        if (auto c = cursor.peek()) {
            for (const auto& [second, kind] : doubles) {
                if (c->is(second)) {
                    cursor.next();
                    return ReadToken{kind, 2};
                }
            }
        }
        return ReadToken{single, 1};
    };
    const auto single = [](K kind) -> ReadResult { return ReadToken{kind, 1}; };

    // An undecodable byte must not reach the switch, where the default case would report it as an
    // unexpected character.
    if (first.valid) {
        switch (first.code) {
            case U'!': return pair(K::Not, {{U'=', K::NotEqual}});
            case U'%': return pair(K::Modulo, {{U'=', K::ModuloAssign}});
            case U'&': return pair(K::BitwiseAnd, {{U'&', K::And}});
            case U'*': return pair(K::Multiply, {{U'=', K::MultiplyAssign}});
            case U'+': return pair(K::Plus, {{U'=', K::PlusAssign}, {U'+', K::Increment}});
            case U'-': return pair(K::Minus, {{U'=', K::MinusAssign}, {U'-', K::Decrement}, {U'>', K::Arrow}});
            case U'/': return pair(K::Divide, {{U'=', K::DivideAssign}});
            case U':': return pair(K::Colon, {{U':', K::Scope}});
            case U'<': return pair(K::Less, {{U'=', K::LessEqual}, {U'<', K::LeftShift}});
            case U'=': return pair(K::Assign, {{U'=', K::Equal}});
            case U'>': return pair(K::Greater, {{U'=', K::GreaterEqual}, {U'>', K::RightShift}});
            case U'|': return pair(K::BitwiseOr, {{U'|', K::Or}});
            case U'(': return single(K::LeftParen);
            case U')': return single(K::RightParen);
            case U'{': return single(K::LeftBrace);
            case U'}': return single(K::RightBrace);
            case U'[': return single(K::LeftBracket);
            case U']': return single(K::RightBracket);
            case U';': return single(K::Semicolon);
            case U',': return single(K::Comma);
            case U'.': return single(K::Dot);
            case U'?': return single(K::Question);
            case U'#': return single(K::Hash);
            case U'^': return single(K::BitwiseXor);
            case U'~': return single(K::BitwiseNot);
            default: return fail(TdslLexError::UnexpectedCharacter{first.code, first.offset});
        }
    }
    return encoding_error(first);
}

}  // namespace quintavo::dsl
