// Every number a diagnostic prints reads back to the same double, both as a
// decimal and as a TDSL number literal.
#include <bit>
#include <charconv>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "core/number_text.h"
#include "lex_support.h"

namespace quintavo::dsl {
namespace {

// Random bit patterns cover every exponent; short decimals cover the values
// people write (prices, periods, levels) and the edges of the layout rules.
std::vector<double> sample_values() {
    std::mt19937_64 random(20240611);
    std::vector<double> values = {0.0, 1e16, 1e-4, 9999999999999998.0, 1e16 - 2, 0.0001 - 1e-20,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min()};
    while (values.size() < 100000) {
        const double from_bits = std::bit_cast<double>(random());
        if (std::isfinite(from_bits)) values.push_back(std::fabs(from_bits));
        const auto digits = static_cast<double>(random() % 100000000);
        values.push_back(digits / std::pow(10.0, static_cast<double>(random() % 24)));
        values.push_back(digits * std::pow(10.0, static_cast<double>(random() % 24)));
    }
    return values;
}

TEST(NumberText, PrintedNumbersReadBackToTheSameValue) {
    for (const double value : sample_values()) {
        for (const double signed_value : {value, -value}) {
            const auto text = literal_number(signed_value);
            double back = 0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
            ASSERT_EQ(result.ec, std::errc()) << text;
            ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(signed_value)) << text;
        }
    }
}

TEST(NumberText, PrintedNumbersLexAsOneNumberOfTheSameValue) {
    for (const double value : sample_values()) {
        const auto text = literal_number(value);
        const auto tokens = tokenize(testing::keywords(), text);
        ASSERT_TRUE(tokens) << text;
        ASSERT_EQ(tokens->size(), 2u) << text;
        const auto& token = tokens->front();
        ASSERT_EQ(token.token_type.kind(), TokenKind::Number) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(token.token_type.number_value()), std::bit_cast<std::uint64_t>(value))
            << text;
        ASSERT_EQ(token.length, text.size()) << text;
    }
}

}  // namespace
}  // namespace quintavo::dsl
