#pragma once
// tokenize: one pass over a TDSL source into the token list that the parser
// reads, with the line, column and byte offset of every token.

#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/token_reader.h"
#include "dsl/tokens.h"

namespace quintavo::dsl {

// Every token in source order, ending with exactly one EOF token, or the first
// lexical error (then no tokens at all). Lines count line feeds, CR LF pairs
// and lone carriage returns once each, also inside string literals and block
// comments; columns count bytes of tokens, except that the last line of a
// block comment counts characters. Uses only its arguments: calls on different
// sources may run at the same time over one shared keyword table.
[[nodiscard]] tl::expected<std::vector<Token>, TdslLexError> tokenize(const KeywordTable& keywords,
                                                                      std::string_view source);

}  // namespace quintavo::dsl
