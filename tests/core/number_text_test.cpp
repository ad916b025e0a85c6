#include "core/number_text.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quintavo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumberText, PlainFormHasNoExponent) {
    const std::pair<double, std::string> cases[] = {
        {50000, "50000"},
        {0.1, "0.1"},
        {0.0000001, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {1.2345678901234568e23, "123456789012345690000000"},  // shortest digits, then zeros
        {123.456, "123.456"},
        {-1.5, "-1.5"},
        {0, "0"},
        {-0.0, "-0"},
        {1.0 / 3, "0.3333333333333333"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::nan(""), "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(plain_number(value), text) << text;
}

TEST(NumberText, JsonFormKeepsAPointOnWholeNumbers) {
    const std::pair<double, const char*> cases[] = {
        {100, "100.0"},       {1e21, "1e21"},      {1e-7, "1e-7"},
        {0.1, "0.1"},         {-1.5, "-1.5"},      {0, "0.0"},
        {-0.0, "-0.0"},       {1e15, "1000000000000000.0"},
        {1e16, "1e16"},       {1.5e16, "1.5e16"},  {123456.789, "123456.789"},
        {0.00001, "0.00001"}, {1e-6, "1e-6"},      {-2.5e-10, "-2.5e-10"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},   {0.30000000000000004, "0.30000000000000004"},
        {std::nan(""), "null"}, {kInf, "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json_number(value), text) << text;
}

TEST(NumberText, LiteralFormHasAPointOrAnExponent) {
    struct Case {
        double value;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {5, "5.0"},
        {0.25, "0.25"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {100, "100.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {3.14, "3.14"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {9999999999999998, "9999999999999998.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {1.5e300, "1.5e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {9e-5, "9e-5"},
        {2.5e-5, "2.5e-5"},
        {5e-324, "5e-324"},
        {-2.5e-5, "-2.5e-5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(literal_number(c.value), c.expected) << c.expected;
}

// The exchanges' amount texts: one sign, decimal digits, the three words;
// beyond the range the nearest value.
TEST(DecimalText, ReadsWholeTextsOfTheStandardSyntaxOnly) {
    const std::pair<std::string_view, std::optional<double>> cases[] = {
        {"0.0123", 0.0123},
        {"-1.25", -1.25},
        {"+1.5", 1.5},
        {"1e3", 1000},
        {"1E-2", 0.01},
        {".5", 0.5},
        {"5.", 5},
        {"-0", -0.0},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1.5e400", kInf},
        {"1e-400", 0},
        {"inf", kInf},
        {"-Infinity", -kInf},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"--1", std::nullopt},
        {"nan(abc)", std::nullopt},
        {"nan()", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,000", std::nullopt},
        {"0x10", std::nullopt},
        {"1e", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = read_decimal_text(text);
        EXPECT_EQ(got, expected) << '"' << text << '"';
        if (got && expected && *expected == 0) EXPECT_EQ(std::signbit(*got), std::signbit(*expected)) << text;
    }
    for (std::string_view text : {"nan", "NaN", "-nan", "+NAN"}) {
        const auto got = read_decimal_text(text);
        ASSERT_TRUE(got) << text;
        EXPECT_TRUE(std::isnan(*got)) << text;
    }
}

TEST(NumberText, AppendingAddsToWhatIsThere) {
    std::string out = "x=";
    append_plain_number(out, 0.5);
    out += ',';
    append_json_number(out, 2);
    out += ',';
    append_literal_number(out, 1e20);
    EXPECT_EQ(out, "x=0.5,2.0,1e20");
}

TEST(WholeNumber, TruncatesTowardZeroAndClampsTo32Bits) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const struct {
        double value;
        std::int32_t expected;
    } cases[] = {
        {14.0, 14},          {14.9, 14},           {-2.7, -2},     {-0.5, 0},   {0.0, 0},
        {2147483647.0, kMax}, {2147483647.5, kMax}, {3e9, kMax},    {kInf, kMax}, {-2147483648.0, kMin},
        {-3e9, kMin},        {-kInf, kMin},        {std::nan(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(saturating_i32(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace quintavo
