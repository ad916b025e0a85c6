#include "core/utf8.h"

#include <locale.h>

#include <cstdint>
#include <cstring>
#include <cwctype>

namespace quintavo::utf8 {
namespace {

locale_t unicode_ctype() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true, 0};
    std::size_t length = 0;
    char32_t code = 0;
    // The second byte's range carries the rules against overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        else if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        else if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 1, false, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return {0, 1, false, 0};
        const unsigned char b = byte(at + i);
        if (b < low || b > high) return {0, 1, false, i};
        low = 0x80, high = 0xBF;
        code = (code << 6) | (b & 0x3F);
    }
    return {code, length, true, 0};
}

std::optional<Invalid> first_invalid(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const auto* p = begin;
    while (p < end) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const auto at = static_cast<std::size_t>(p - begin);
        const Decoded d = decode(text, at);
        if (!d.valid) return Invalid{at, d.bad_length};
        p += d.length;
    }
    return std::nullopt;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Decoded d = decode(bytes, at);
        if (d.valid) out.append(bytes.substr(at, d.length));
        else out += "\xEF\xBF\xBD";
        at += d.length;
    }
    return out;
}

void append(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = unicode_ctype();
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte));
            ++at;
            continue;
        }
        const Decoded d = decode(text, at);
        if (!d.valid) {
            out.push_back(text[at]);
        } else if (d.code == 0x130) {
            // The one code point whose full mapping is longer than its simple one.
            out += "i\xCC\x87";
        } else {
            const wint_t lower = locale ? ::towlower_l(static_cast<wint_t>(d.code), locale) : d.code;
            append(out, static_cast<char32_t>(lower));
        }
        at += d.length;  // 1 for an invalid byte
    }
    return out;
}

}  // namespace quintavo::utf8
