// tokenize over arbitrary bytes: no crash, no hang, and a successful result
// always describes the source it came from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dsl/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quintavo::dsl::KeywordTable keywords = quintavo::dsl::build_keyword_table();
    const std::string_view source(reinterpret_cast<const char*>(data), size);

    auto tokens = quintavo::dsl::tokenize(keywords, source);
    if (!tokens) {
        (void)quintavo::dsl::to_string(tokens.error());
        return 0;
    }
    if (tokens->empty() || !tokens->back().token_type.is(quintavo::dsl::TokenKind::Eof)) __builtin_trap();
    if (tokens->back().position.offset != size) __builtin_trap();
    std::uint64_t end = 0;
    std::uint64_t line = 1;
    for (const auto& token : *tokens) {
        // Tokens never overlap, stay inside the source and never go back a line.
        if (token.position.offset < end || token.position.offset + token.length > size) __builtin_trap();
        if (token.position.line < line || token.position.column == 0) __builtin_trap();
        if (token.length == 0 && !token.token_type.is(quintavo::dsl::TokenKind::Eof)) __builtin_trap();
        end = token.position.offset + token.length;
        line = token.position.line;
        (void)quintavo::dsl::to_string(token.token_type);
    }
    return 0;
}
