/*
 * Table tests that run short sources through the lexer and compare each token's kind, value,
 * position and length as one line of text. Lines and columns count from 1 and offsets from 0;
 * offsets and lengths are in bytes of the source, not of the decoded value. A successful result
 * ends with an EOF token of length 0, while a failure yields a single error entry. The cases share
 * one keyword table, built on first use by the lex helper.
 */
#include <gtest/gtest.h>

#include "dsl/lexer.h"
#include "lex_support.h"

namespace quintavo::dsl {
namespace {

using testing::lex;

// One row: a source and the full list of entries expected from it, EOF included.
struct LexCase {
    // A view with its own length, so a source may contain a NUL byte. It refers to string
    // literals, which outlive the table.
    std::string_view source;
    std::vector<std::string> expected;
};

void expect_cases(const std::vector<LexCase>& cases) {
    // EXPECT, not ASSERT, so one bad row does not hide the rows after it; the source is added to
    // tell them apart.
    for (const auto& c : cases) EXPECT_EQ(lex(c.source), c.expected) << "source: " << c.source;
}

// CR LF is a single Newline of length 2, a lone CR or LF is one of length 1, and LF followed by CR
// is two. Spaces and tabs yield no token but move the column by one each, so x after a tab stands
// at 1:2.
TEST(Lexer, LinesColumnsAndOffsets) {
    expect_cases({
        {"", {"EOF 1:1@0+0"}},
        {"a\r\nb", {"Identifier(\"a\") 1:1@0+1", "Newline 1:2@1+2", "Identifier(\"b\") 2:1@3+1", "EOF 2:2@4+0"}},
        {"\tx", {"Identifier(\"x\") 1:2@1+1", "EOF 1:3@2+0"}},
        {"\r", {"Newline 1:1@0+1", "EOF 2:1@1+0"}},
        {"\ra", {"Newline 1:1@0+1", "Identifier(\"a\") 2:1@1+1", "EOF 2:2@2+0"}},
        {"\n\r", {"Newline 1:1@0+1", "Newline 2:1@1+1", "EOF 3:1@2+0"}},
        {"x  y", {"Identifier(\"x\") 1:1@0+1", "Identifier(\"y\") 1:4@3+1", "EOF 1:5@4+0"}},
        // A two-byte character moves the columns by its bytes.
        {"\"\xC3\xA9\"x", {"StringLiteral(\"\xC3\xA9\") 1:1@0+4", "Identifier(\"x\") 1:5@4+1", "EOF 1:6@5+0"}},
        // Block comments move the line on and count the last line's characters.
        {"/*\nab*/x", {"Comment(\"\\nab\") 1:1@0+7", "Identifier(\"x\") 2:5@7+1", "EOF 2:6@8+0"}},
        {"/*\n\xC3\xA9*/x", {"Comment(\"\\n\xC3\xA9\") 1:1@0+7", "Identifier(\"x\") 2:4@7+1", "EOF 2:5@8+0"}},
    });
}

// Keywords match whole words and exact case: close is a keyword while close_position, If and True
// are identifiers. A digit cannot start a name, so 1x splits into a number and an identifier, and
// .5 is a Dot followed by the number 5.
TEST(Lexer, IdentifiersAndKeywords) {
    expect_cases({
        {"log10 bar_time", {"Identifier(\"log10\") 1:1@0+5", "Identifier(\"bar_time\") 1:7@6+8", "EOF 1:15@14+0"}},
        {"1x", {"Number(1.0) 1:1@0+1", "Identifier(\"x\") 1:2@1+1", "EOF 1:3@2+0"}},
        {"_", {"Identifier(\"_\") 1:1@0+1", "EOF 1:2@1+0"}},
        {"if If", {"If 1:1@0+2", "Identifier(\"If\") 1:4@3+2", "EOF 1:6@5+0"}},
        {"true false True", {"Boolean(true) 1:1@0+4", "Boolean(false) 1:6@5+5", "Identifier(\"True\") 1:12@11+4",
                             "EOF 1:16@15+0"}},
        {"close vol volume close_position",
         {"Close 1:1@0+5", "Vol 1:7@6+3", "Volume 1:11@10+6", "Identifier(\"close_position\") 1:18@17+14",
          "EOF 1:32@31+0"}},
        {"M15 function", {"Identifier(\"M15\") 1:1@0+3", "Identifier(\"function\") 1:5@4+8", "EOF 1:13@12+0"}},
        {"a.b", {"Identifier(\"a\") 1:1@0+1", "Dot 1:2@1+1", "Identifier(\"b\") 1:3@2+1", "EOF 1:4@3+0"}},
        {".5", {"Dot 1:1@0+1", "Number(5.0) 1:2@1+1", "EOF 1:3@2+0"}},
    });
}

// A dot joins a number only when a digit follows, and only once, so 1.2.3 is 1.2, Dot, 3. One
// suffix letter such as f or L is absorbed and counted in the length: 1.5f has length 4, but the
// second f of 1ff becomes an identifier. Values too large for a double become inf and too small
// ones 0, without an error. There is no hexadecimal form, so 0x1F splits after the 0.
TEST(Lexer, Numbers) {
    expect_cases({
        {"42", {"Number(42.0) 1:1@0+2", "EOF 1:3@2+0"}},
        {"3.14", {"Number(3.14) 1:1@0+4", "EOF 1:5@4+0"}},
        {"2.5E-3", {"Number(0.0025) 1:1@0+6", "EOF 1:7@6+0"}},
        {"1e3", {"Number(1000.0) 1:1@0+3", "EOF 1:4@3+0"}},
        {"1.5f", {"Number(1.5) 1:1@0+4", "EOF 1:5@4+0"}},
        {"7L", {"Number(7.0) 1:1@0+2", "EOF 1:3@2+0"}},
        {"5.0", {"Number(5.0) 1:1@0+3", "EOF 1:4@3+0"}},
        {"1.", {"Number(1.0) 1:1@0+1", "Dot 1:2@1+1", "EOF 1:3@2+0"}},
        {"1.2.3", {"Number(1.2) 1:1@0+3", "Dot 1:4@3+1", "Number(3.0) 1:5@4+1", "EOF 1:6@5+0"}},
        {"1..5", {"Number(1.0) 1:1@0+1", "Dot 1:2@1+1", "Dot 1:3@2+1", "Number(5.0) 1:4@3+1", "EOF 1:5@4+0"}},
        {"1e5e3", {"Number(100000.0) 1:1@0+3", "Identifier(\"e3\") 1:4@3+2", "EOF 1:6@5+0"}},
        {"1e5.3", {"Number(100000.0) 1:1@0+3", "Dot 1:4@3+1", "Number(3.0) 1:5@4+1", "EOF 1:6@5+0"}},
        {"0x1F", {"Number(0.0) 1:1@0+1", "Identifier(\"x1F\") 1:2@1+3", "EOF 1:5@4+0"}},
        {"1e400", {"Number(inf) 1:1@0+5", "EOF 1:6@5+0"}},
        {"1e-400", {"Number(0.0) 1:1@0+6", "EOF 1:7@6+0"}},
        {"1e99999999999999999999", {"Number(inf) 1:1@0+22", "EOF 1:23@22+0"}},
        {"0.1000000000000000055511151231257827", {"Number(0.1) 1:1@0+36", "EOF 1:37@36+0"}},
        {"1ff", {"Number(1.0) 1:1@0+2", "Identifier(\"f\") 1:3@2+1", "EOF 1:4@3+0"}},
    });
}

// Expected values are shown escaped again, so a decoded tab prints as \t. An unknown escape such
// as \q keeps its backslash, which then prints doubled. The length covers the quotes and the
// escapes as written: "a\tb" has three decoded characters but length 6.
TEST(Lexer, StringLiterals) {
    expect_cases({
        {R"("a\tb")", {"StringLiteral(\"a\\tb\") 1:1@0+6", "EOF 1:7@6+0"}},
        {R"("a\qb")", {"StringLiteral(\"a\\\\qb\") 1:1@0+6", "EOF 1:7@6+0"}},
        {R"("\"\'\0\\\n\r")", {"StringLiteral(\"\\\"'\\0\\\\\\n\\r\") 1:1@0+14", "EOF 1:15@14+0"}},
        {R"("")", {"StringLiteral(\"\") 1:1@0+2", "EOF 1:3@2+0"}},
        {"\"it's\"", {"StringLiteral(\"it's\") 1:1@0+6", "EOF 1:7@6+0"}},
        // A carriage return is kept as it is.
        {"\"a\rb\"", {"StringLiteral(\"a\\rb\") 1:1@0+5", "EOF 2:3@5+0"}},
    });
}

// A line break inside a literal (after a backslash, or a lone carriage
// return) moves the running line on, so every later token stands where an
// editor shows it.
TEST(Lexer, LineBreakInsideStringMovesTheLineOn) {
    expect_cases({
        {"\"a\\\nb\" x", {"StringLiteral(\"a\\\\\\nb\") 1:1@0+6", "Identifier(\"x\") 2:4@7+1", "EOF 2:5@8+0"}},
        {"\"a\\\n\\\nbc\"\ny",
         {"StringLiteral(\"a\\\\\\n\\\\\\nbc\") 1:1@0+9", "Newline 3:4@9+1", "Identifier(\"y\") 4:1@10+1",
          "EOF 4:2@11+0"}},
        {"\"\\\n\xC3\xA9\"x", {"StringLiteral(\"\\\\\\n\xC3\xA9\") 1:1@0+6", "Identifier(\"x\") 2:4@6+1", "EOF 2:5@7+0"}},
        {"\"a\rb\" x", {"StringLiteral(\"a\\rb\") 1:1@0+5", "Identifier(\"x\") 2:4@6+1", "EOF 2:5@7+0"}},
        // A lone carriage return inside a block comment counts like one outside it.
        {"/*\r*/x", {"Comment(\"\\r\") 1:1@0+5", "Identifier(\"x\") 2:3@5+1", "EOF 2:4@6+0"}},
        {"/*\r\n*/x", {"Comment(\"\\r\\n\") 1:1@0+6", "Identifier(\"x\") 2:3@6+1", "EOF 2:4@7+0"}},
    });
}

// The value leaves out the comment marks, but the length includes them. A line comment stops
// before the line break, CR LF included, which then gets its own Newline token. Block comments do
// not nest: the first closing mark ends the comment, and the leftover one is read as Multiply and
// Divide.
TEST(Lexer, Comments) {
    expect_cases({
        {"// note\nx", {"Comment(\" note\") 1:1@0+7", "Newline 1:8@7+1", "Identifier(\"x\") 2:1@8+1", "EOF 2:2@9+0"}},
        {"//x\r\ny", {"Comment(\"x\") 1:1@0+3", "Newline 1:4@3+2", "Identifier(\"y\") 2:1@5+1", "EOF 2:2@6+0"}},
        {"//", {"Comment(\"\") 1:1@0+2", "EOF 1:3@2+0"}},
        {"// caf\xC3\xA9", {"Comment(\" caf\xC3\xA9\") 1:1@0+8", "EOF 1:9@8+0"}},
        {"/* a */", {"Comment(\" a \") 1:1@0+7", "EOF 1:8@7+0"}},
        {"/**/", {"Comment(\"\") 1:1@0+4", "EOF 1:5@4+0"}},
        {"/***/", {"Comment(\"*\") 1:1@0+5", "EOF 1:6@5+0"}},
        {"/* /* a */ */",
         {"Comment(\" /* a \") 1:1@0+10", "Multiply 1:12@11+1", "Divide 1:13@12+1", "EOF 1:14@13+0"}},
        {"a/b", {"Identifier(\"a\") 1:1@0+1", "Divide 1:2@1+1", "Identifier(\"b\") 1:3@2+1", "EOF 1:4@3+0"}},
        {"/", {"Divide 1:1@0+1", "EOF 1:2@1+0"}},
        {"/=", {"DivideAssign 1:1@0+2", "EOF 1:3@2+0"}},
    });
}

// The longest operator wins, up to two characters, reading from the left: <<= gives LeftShift then
// Assign, and +++ gives Increment then Plus. Pairs that form no operator, such as => and **, split
// into single tokens.
TEST(Lexer, OperatorsAndPunctuation) {
    expect_cases({
        {"<<=", {"LeftShift 1:1@0+2", "Assign 1:3@2+1", "EOF 1:4@3+0"}},
        {"=>", {"Assign 1:1@0+1", "Greater 1:2@1+1", "EOF 1:3@2+0"}},
        {"->", {"Arrow 1:1@0+2", "EOF 1:3@2+0"}},
        {"::", {"Scope 1:1@0+2", "EOF 1:3@2+0"}},
        {"**", {"Multiply 1:1@0+1", "Multiply 1:2@1+1", "EOF 1:3@2+0"}},
        {"+++", {"Increment 1:1@0+2", "Plus 1:3@2+1", "EOF 1:4@3+0"}},
    });

    struct Form {
        std::string_view text;
        std::string_view kind;
    };
    // Each text must lex to exactly one token, so a two-character operator that got split would
    // fail here.
    const std::vector<Form> forms = {
        {"!", "Not"},        {"!=", "NotEqual"},      {"%", "Modulo"},        {"%=", "ModuloAssign"},
        {"&", "BitwiseAnd"}, {"&&", "And"},           {"*", "Multiply"},      {"*=", "MultiplyAssign"},
        {"+", "Plus"},       {"+=", "PlusAssign"},    {"++", "Increment"},    {"-", "Minus"},
        {"-=", "MinusAssign"}, {"--", "Decrement"},   {":", "Colon"},         {"<", "Less"},
        {"<=", "LessEqual"}, {"<<", "LeftShift"},     {"=", "Assign"},        {"==", "Equal"},
        {">", "Greater"},    {">=", "GreaterEqual"},  {">>", "RightShift"},   {"|", "BitwiseOr"},
        {"||", "Or"},        {"(", "LeftParen"},      {")", "RightParen"},    {"{", "LeftBrace"},
        {"}", "RightBrace"}, {"[", "LeftBracket"},    {"]", "RightBracket"},  {";", "Semicolon"},
        {",", "Comma"},      {".", "Dot"},            {"?", "Question"},      {"#", "Hash"},
        {"^", "BitwiseXor"}, {"~", "BitwiseNot"},
    };
    for (const auto& form : forms) {
        const auto n = form.text.size();
        // The expected pair follows from the length alone: "<=" gives "LessEqual 1:1@0+2" and "EOF
        // 1:3@2+0". The parentheses around the vector are required, because braces do not shield
        // commas from the macro.
        EXPECT_EQ(lex(form.text), (std::vector<std::string>{fmt::format("{} 1:1@0+{}", form.kind, n),
                                                             fmt::format("EOF 1:{}@{}+0", n + 1, n)}))
            << form.text;
    }
}

TEST(Lexer, ErrorsEndTheWholeCall) {
    expect_cases({
        {"'", {"error: UnexpectedCharacter { character: '\\'', position: 0 }"}},
        {"x = 1;\ny = $;", {"error: UnexpectedCharacter { character: '$', position: 11 }"}},
        {"@", {"error: UnexpectedCharacter { character: '@', position: 0 }"}},
        {"`", {"error: UnexpectedCharacter { character: '`', position: 0 }"}},
        {"\\", {"error: UnexpectedCharacter { character: '\\\\', position: 0 }"}},
        {"a \xC3\xA9", {"error: UnexpectedCharacter { character: '\xC3\xA9', position: 2 }"}},
        {"\f", {"error: UnexpectedCharacter { character: '\\u{c}', position: 0 }"}},
        {std::string_view("a\0", 2), {"error: UnexpectedCharacter { character: '\\0', position: 1 }"}},
        {"1e", {"error: InvalidNumber { number: \"1e\", position: 0 }"}},
        {"x 1e+", {"error: InvalidNumber { number: \"1e+\", position: 2 }"}},
        {"1E-f", {"error: InvalidNumber { number: \"1E-f\", position: 0 }"}},
        {"\"abc\nx\"", {"error: UnterminatedString { position: 0 }"}},
        {"x = \"abc", {"error: UnterminatedString { position: 4 }"}},
        {"\"abc\\", {"error: UnterminatedString { position: 0 }"}},
        {"/*", {"error: UnterminatedComment { position: 0 }"}},
        {"a /*/", {"error: UnterminatedComment { position: 2 }"}},
        {"/* a *", {"error: UnterminatedComment { position: 0 }"}},
        // Bytes that are not UTF-8 are reported where they stand, in literals
        // and comments too.
        {"a \xFF", {"error: EncodingError { message: \"Invalid UTF-8 sequence\", position: 2 }"}},
        {"\"\xC3\"", {"error: EncodingError { message: \"Invalid UTF-8 sequence\", position: 1 }"}},
        {"// \xED\xA0\x80", {"error: EncodingError { message: \"Invalid UTF-8 sequence\", position: 3 }"}},
        {"/* \xC0\xAF */", {"error: EncodingError { message: \"Invalid UTF-8 sequence\", position: 3 }"}},
    });
}

// The list is not sized by the source ahead of reading: a megabyte of one
// comment, text or name takes a handful of tokens' room, not tens of megabytes.
TEST(Lexer, TokenListIsSizedByTheTokensNotTheSource) {
    const std::string filler(1 << 20, 'a');
    // One source each for a comment, a string and an identifier, all about a megabyte long.
    for (const std::string& source : {"// " + filler, "\"" + filler + "\"", filler}) {
        auto tokens = tokenize(testing::keywords(), source);
        ASSERT_TRUE(tokens);
        // The single long token plus EOF.
        EXPECT_EQ(tokens->size(), 2u);
        // Capacity shows what was reserved, which size() would hide. Only the first three
        // characters go into the message, enough to tell the sources apart without printing a
        // megabyte.
        EXPECT_LE(tokens->capacity(), 16u) << source.substr(0, 3);
    }
}

// Checks that positions stay consistent over a whole fragment: after the newline at offset 33 the
// column returns to 1 while the offset runs on, putting Return at 2:1@34. Comments and newlines
// stay in the list as tokens.
TEST(Lexer, ProgramTokensInOrder) {
    const auto tokens = lex("double rsi = close[1] * 2.5; // x\nreturn rsi;");
    const std::vector<std::string> expected = {
        "Double 1:1@0+6",         "Identifier(\"rsi\") 1:8@7+3", "Assign 1:12@11+1",
        "Close 1:14@13+5",        "LeftBracket 1:19@18+1",       "Number(1.0) 1:20@19+1",
        "RightBracket 1:21@20+1", "Multiply 1:23@22+1",          "Number(2.5) 1:25@24+3",
        "Semicolon 1:28@27+1",    "Comment(\" x\") 1:30@29+4",   "Newline 1:34@33+1",
        "Return 2:1@34+6",        "Identifier(\"rsi\") 2:8@41+3", "Semicolon 2:11@44+1",
        "EOF 2:12@45+0",
    };
    EXPECT_EQ(tokens, expected);
}

}  // namespace
}  // namespace quintavo::dsl
