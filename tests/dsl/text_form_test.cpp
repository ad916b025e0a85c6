#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dsl/text_form.h"
#include "dsl/token_reader.h"

namespace quintavo::dsl {
namespace {

TEST(TextForm, TextsAndCharactersAreQuotedWithEscapes) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const std::vector<Case> texts = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"it's", "\"it's\""},
        {std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")"},
        {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x88\""},
        {"\xC2\x85\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{85}\u{200b}\u{feff}")"},
        {"a\xFF", R"("a\u{fffd}")"},
    };
    for (const auto& c : texts) EXPECT_EQ(quote_text(c.text), c.expected) << c.expected;

    struct CharCase {
        char32_t character;
        std::string_view expected;
    };
    const std::vector<CharCase> chars = {
        {U'$', "'$'"},     {U'\'', R"('\'')"},  {U'"', "'\"'"},    {U'\\', R"('\\')"},
        {U'\0', R"('\0')"}, {U'\f', R"('\u{c}')"}, {U'\u00E9', "'\xC3\xA9'"},
    };
    for (const auto& c : chars) EXPECT_EQ(quote_char(c.character), c.expected) << c.expected;
}

TEST(TextForm, LexErrorsNameTheVariantAndFields) {
    using E = TdslLexError;
    struct Case {
        TdslLexError error;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {{E::UnexpectedCharacter{U'$', 12}}, "UnexpectedCharacter { character: '$', position: 12 }"},
        {{E::UnexpectedCharacter{U'\'', 0}}, R"(UnexpectedCharacter { character: '\'', position: 0 })"},
        {{E::InvalidNumber{"1e+", 3}}, R"(InvalidNumber { number: "1e+", position: 3 })"},
        {{E::UnterminatedString{30}}, "UnterminatedString { position: 30 }"},
        {{E::UnterminatedComment{0}}, "UnterminatedComment { position: 0 }"},
        {{E::InvalidEscapeSequence{"\\q", 4}}, R"(InvalidEscapeSequence { sequence: "\\q", position: 4 })"},
        {{E::InvalidIdentifier{"9a", 1}}, R"(InvalidIdentifier { identifier: "9a", position: 1 })"},
        {{E::EncodingError{"bad", 2}}, R"(EncodingError { message: "bad", position: 2 })"},
        {{E::Generic{"x\ny", 5}}, R"(Generic { message: "x\ny", position: 5 })"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.expected);
}

}  // namespace
}  // namespace quintavo::dsl
