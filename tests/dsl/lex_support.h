#pragma once
// Compact forms of lexer results for table tests: one text per token,
// "Kind(value) line:column@offset+length", or the error's text form.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dsl/lexer.h"

namespace quintavo::dsl::testing {

inline const KeywordTable& keywords() {
    static const KeywordTable table = build_keyword_table();
    return table;
}

inline std::string describe(const Token& token) {
    return fmt::format("{} {}:{}@{}+{}", to_string(token.token_type), token.position.line, token.position.column,
                       token.position.offset, token.length);
}

// The tokens of a source, or a single entry "error: <text form>".
inline std::vector<std::string> lex(std::string_view source) {
    auto tokens = tokenize(keywords(), source);
    if (!tokens) return {"error: " + to_string(tokens.error())};
    std::vector<std::string> out;
    for (const auto& token : *tokens) out.push_back(describe(token));
    return out;
}

}  // namespace quintavo::dsl::testing
