#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quintavo::utf8 {
namespace {

TEST(Utf8, ValidationIsStrict) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"EURUSD", true},
        {"\xC3\xA9", true},                 // é
        {"\xE2\x82\xAC", true},             // €
        {"\xF0\x9F\x93\x8B", true},         // 📋
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"a long ASCII run, then \xC3\xA9", true},
        {"\xC0\x80", false},                // overlong NUL
        {"\xE0\x80\xAF", false},            // overlong
        {"\xED\xA0\x80", false},            // surrogate
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\xE2\x82", false},                // truncated
        {"\x80", false},                    // lone continuation
        {"\xF8\x88\x80\x80\x80", false},    // five-byte form
        {"twelve bytes\xFF", false},        // after the eight-byte skip
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid(text), valid) << testing::PrintToString(text);
}

TEST(Utf8, FirstInvalidGivesTheOffsetAndTheBytesOfTheBadSequence) {
    struct Case {
        std::string text;
        std::size_t offset;
        std::size_t length;  // 0: the text ends inside the sequence
    };
    const std::vector<Case> cases = {
        {"a\xFF", 1, 1},
        {"\xE2\x82" "a", 0, 2},
        {"\xF0\x9F\x93" "a", 0, 3},
        {"\xE0\x80\xAF", 0, 1},            // the second byte already rules out the sequence
        {"ab\xE2\x82", 2, 0},
        {"0123456789\xF0", 10, 0},
    };
    for (const auto& c : cases) {
        const auto bad = first_invalid(c.text);
        ASSERT_TRUE(bad) << testing::PrintToString(c.text);
        EXPECT_EQ(bad->offset, c.offset) << testing::PrintToString(c.text);
        EXPECT_EQ(bad->length, c.length) << testing::PrintToString(c.text);
    }
    EXPECT_FALSE(first_invalid("\xC3\xA9t\xC3\xA9"));
}

TEST(Utf8, DecodeGivesCodePointsAndTakesOneByteOfAnInvalidSequence) {
    struct Case {
        std::string text;
        char32_t code;
        std::size_t length;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1, true},
        {"\xC3\xA9", U'\u00E9', 2, true},
        {"\xE2\x82\xAC", U'\u20AC', 3, true},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
        {"\xC0\xAF", 0, 1, false},
        {"\xE2\x82", 0, 1, false},
    };
    for (const auto& c : cases) {
        const Decoded d = decode(c.text, 0);
        EXPECT_EQ(d.code, c.code) << testing::PrintToString(c.text);
        EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.text);
        EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, AppendEncodesEveryWidthAndDecodesBack) {
    for (const char32_t code : {U'A', U'\u00E9', U'\u20AC', U'\U0001F4CB', U'\U0010FFFF'}) {
        std::string out;
        append(out, code);
        const Decoded d = decode(out, 0);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.code, code);
        EXPECT_EQ(d.length, out.size());
    }
}

TEST(Utf8, LossyReplacesEachInvalidByte) {
    EXPECT_EQ(lossy("plain"), "plain");
    EXPECT_EQ(lossy("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Utf8, ToLowerUsesTheFullMappingAndKeepsInvalidBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"EURUSD 1H", "eurusd 1h"},
        {"\xC4\xB0X\xC3\x84\xff", "i\xCC\x87x\xC3\xA4\xff"},  // İ becomes i and a combining dot
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                // ΣΑ
        {"A\xE2\x82", "a\xE2\x82"},                                // cut short
    };
    for (const auto& [text, lower] : cases) EXPECT_EQ(to_lower(text), lower) << testing::PrintToString(text);
}

}  // namespace
}  // namespace quintavo::utf8
