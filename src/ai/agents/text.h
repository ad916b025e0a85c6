#pragma once
// Text helpers of the assistant's keyword tests and reply parsing: Unicode
// white space (the White_Space property), on UTF-8 text; the keyword tests
// lower-case with `utf8::to_lower`. Invalid bytes pass through unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace quintavo::ai {

// True for a code point with the White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t code);

// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// The words of `text` split at runs of Unicode white space; no empty words.
[[nodiscard]] std::vector<std::string_view> split_unicode_words(std::string_view text);

// True when `text` contains any of `words`; the first hit ends the test.
template <class Words>
[[nodiscard]] bool contains_any(std::string_view text, const Words& words) {
    for (std::string_view w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// `lines` joined by single line feeds, with none at the end.
[[nodiscard]] std::string join_lines(const std::vector<std::string>& lines);

}  // namespace quintavo::ai
