/*
 * Walks UTF-8 text one code point at a time to trim it or split it at white space. Both results
 * are views into the caller's text, which must outlive them; only joining builds a new string.
 */
#include "ai/agents/text.h"

#include "core/utf8.h"

namespace quintavo::ai {
namespace {

// One code point at `at` with its length, or the invalid byte itself.
struct CodePoint {
    char32_t code;
    std::size_t length;
    bool valid;
};
CodePoint code_at(std::string_view text, std::size_t at) {
    const auto d = utf8::decode(text, at);
    // Length 1 for an invalid byte keeps the loops moving and lets decoding resume at the next
    // byte.
    return {d.code, d.valid ? d.length : 1, d.valid};
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const CodePoint c = code_at(text, begin);
        if (!c.valid || !is_unicode_space(c.code)) break;
        begin += c.length;
    }
    // Scans forward and remembers the end of the last non-space: for " a b " begin is 1 and end
    // goes 2, then 4, giving "a b". Text of white space alone leaves end at begin, so the result
    // is empty.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const CodePoint c = code_at(text, at);
        at += c.length;
        if (!c.valid || !is_unicode_space(c.code)) end = at;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint c = code_at(text, at);
        const bool space = c.valid && is_unicode_space(c.code);
        if (space && in_word) {
            words.push_back(text.substr(start, at - start));
            in_word = false;
        } else if (!space && !in_word) {
            start = at;
            in_word = true;
        }
        at += c.length;
    }
    // A word that runs to the end of the text has no space after it to close it.
    if (in_word) words.push_back(text.substr(start));
    return words;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace quintavo::ai
