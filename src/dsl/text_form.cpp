/*
 * Turns text and single characters into quoted, escaped forms for messages. Both entry points
 * share one escaping routine and differ in the delimiter they hand it; quote_text also decodes
 * UTF-8 first, while quote_char takes a code point as it is.
 */
#include "dsl/text_form.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace quintavo::dsl {
namespace {

// Control, format and private-use characters would make a diagnostic
// unreadable or invisible; they are written by code instead.
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD) return false;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
    if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return false;
    // The private-use planes begin at F0000, so one open-ended test covers both of them.
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    return true;
}

void append_escaped(std::string& out, char32_t c, char32_t quote) {
    switch (c) {
        case U'\n': out += "\\n"; return;
        case U'\r': out += "\\r"; return;
        case U'\t': out += "\\t"; return;
        case U'\0': out += "\\0"; return;
        case U'\\': out += "\\\\"; return;
        default: break;
    }
    // Only the active delimiter is escaped: an apostrophe stays bare in quote_text but takes a
    // backslash in quote_char.
    if (c == quote) {
        out += '\\';
        out += static_cast<char>(c);
        return;
    }
    if (!is_printable(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    utf8::append(out, c);
}

}  // namespace

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = utf8::decode(text, at);
        // A genuine U+FFFD in the input counts as printable and is copied unchanged, so the
        // escaped form marks undecodable bytes alone.
        if (decoded.valid)
            append_escaped(out, decoded.code, U'"');
        else
            out += "\\u{fffd}";
        at += decoded.length;
    }
    out += '"';
    return out;
}

std::string quote_char(char32_t character) {
    std::string out = "'";
    append_escaped(out, character, U'\'');
    out += '\'';
    return out;
}

}  // namespace quintavo::dsl
