#include "dsl/lexer.h"

namespace quintavo::dsl {
namespace {

bool is_identifier_start(const SourceChar& c) {
    return c.valid && ((c.code >= U'a' && c.code <= U'z') || (c.code >= U'A' && c.code <= U'Z') || c.code == U'_');
}

bool is_identifier_part(const SourceChar& c) {
    return is_identifier_start(c) || (c.valid && c.code >= U'0' && c.code <= U'9');
}

// The running line and column: where the next token starts.
class Position {
public:
    std::uint64_t line() const { return line_; }
    std::uint64_t column() const { return column_; }

    void advance() { ++column_; }
    void advance_by(std::uint64_t n) { column_ += n; }
    void newline() {
        ++line_;
        column_ = 1;
    }

    // Moves over a token's source text that may hold line breaks (a string
    // literal or a block comment), with the lexer's own line-break rules so
    // that later tokens stand where an editor shows them. Columns of the last
    // line move by characters (block comments) or by bytes (string literals).
    void advance_over_text(std::string_view text, bool count_bytes) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\n') {
                newline();
            } else if (c == '\r') {
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                newline();
            } else if (count_bytes || (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                advance();
            }
        }
    }

private:
    std::uint64_t line_ = 1;
    std::uint64_t column_ = 1;
};

}  // namespace

tl::expected<std::vector<Token>, TdslLexError> tokenize(const KeywordTable& keywords, std::string_view source) {
    CharCursor cursor(source);
    Position running;
    // Grown as tokens come: a token takes far more room than the bytes it
    // covers, so sizing the list by the source ahead of reading costs tens of
    // bytes per source byte for sources of long comments, texts or names.
    std::vector<Token> tokens;

    const auto push = [&](TokenType type, std::uint64_t offset, std::uint64_t length) {
        tokens.push_back(Token{std::move(type), TokenPosition{running.line(), running.column(), offset}, length});
    };

    while (auto next = cursor.next()) {
        const SourceChar c = *next;
        const std::uint64_t start = c.offset;

        if (c.is(U' ') || c.is(U'\t')) {
            running.advance();
            continue;
        }
        if (c.is(U'\n')) {
            push(TokenKind::Newline, start, 1);
            running.newline();
            continue;
        }
        if (c.is(U'\r')) {
            std::uint64_t length = 1;
            if (auto lf = cursor.peek(); lf && lf->is(U'\n')) {
                cursor.next();
                length = 2;
            }
            push(TokenKind::Newline, start, length);
            running.newline();
            continue;
        }
        if (is_identifier_start(c)) {
            std::uint64_t end = start + 1;
            while (auto part = cursor.peek()) {
                if (!is_identifier_part(*part)) break;
                cursor.next();
                end = part->offset + part->length;
            }
            const std::string_view text = source.substr(start, end - start);
            auto keyword = keywords.lookup(text);
            push(keyword ? std::move(*keyword) : TokenType::identifier(std::string(text)), start, end - start);
            running.advance_by(end - start);
            continue;
        }

        ReadResult read;
        bool multiline = false;
        bool count_bytes = true;
        if (c.is(U'"')) {
            read = read_string(cursor, start);
            multiline = true;
        } else if (c.is(U'/')) {
            auto second = cursor.peek();
            if (second && second->is(U'/')) {
                cursor.next();
                read = read_line_comment(cursor, start);
            } else if (second && second->is(U'*')) {
                cursor.next();
                read = read_block_comment(cursor, start);
                multiline = true;
                count_bytes = false;
            } else {
                read = read_operator(cursor, c);
            }
        } else if (c.valid && c.code >= U'0' && c.code <= U'9') {
            read = read_number(cursor, start);
        } else {
            read = read_operator(cursor, c);
        }
        if (!read) return tl::make_unexpected(std::move(read.error()));

        const std::uint64_t length = read->length;
        push(std::move(read->token_type), start, length);
        if (multiline)
            running.advance_over_text(source.substr(start, length), count_bytes);
        else
            running.advance_by(length);
    }

    push(TokenKind::Eof, source.size(), 0);
    return tokens;
}

}  // namespace quintavo::dsl
