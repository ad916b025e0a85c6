/*
 * Pins how a typed program's first indicator turns into metadata: parameters with defaults in
 * their own type, display settings, and the number and names of the returned series. The early
 * tests take the building blocks one at a time, namely literal conversion, type mapping, series
 * naming, JSON output and the display copy. The last two run the whole extraction, once over a
 * hand-built tree and once over analyzed source text. Values are mostly compared as text such as
 * "Int(14)", so a right number held under the wrong type still fails.
 */
#include "dsl/rustengine/metadata.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dsl/semantic/analysis.h"
#include "typed_builder.h"

namespace quintavo::rustengine {
namespace {

// Defaults are stored in the parameter's own type: the executor passes them
// as the module's signature declares.
TEST(ParameterDefaults, LiteralsConvertToTheParametersType) {
    using P = tbc::ParameterType;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        P type;
        tbc::DefaultLiteral literal;
        std::string expected;
    };
    // Doubles lose their fraction toward zero, so -14.7 gives -14 where rounding down would give
    // -15. Values beyond 32 bits stop at the nearest limit and NaN becomes 0; a bare C++ cast of
    // either to a 32-bit int would be undefined. Text is parsed for a number, so "20" gives 20,
    // while "close" holds none and gives 0.0. A missing literal gives the zero, false or empty
    // text of the parameter's type.
    const std::vector<Case> cases = {
        {P::Int, 14.7, "Int(14)"},
        {P::Int, -14.7, "Int(-14)"},
        {P::Int, 3e9, "Int(2147483647)"},
        {P::Int, -3e9, "Int(-2147483648)"},
        {P::Int, nan, "Int(0)"},
        {P::Int, true, "Int(1)"},
        {P::Int, std::string("20"), "Int(20)"},
        {P::Double, 2.0, "Double(2.0)"},
        {P::Double, std::string("close"), "Double(0.0)"},
        {P::Bool, 1.0, "Bool(true)"},
        {P::Bool, 0.0, "Bool(false)"},
        {P::Bool, std::string("true"), "Bool(true)"},
        {P::String, 5.0, "String(\"5.0\")"},
        {P::String, std::string("close"), "String(\"close\")"},
        {P::Int, std::monostate{}, "Int(0)"},
        {P::Double, std::monostate{}, "Double(0.0)"},
        {P::String, std::monostate{}, "String(\"\")"},
        {P::Bool, std::monostate{}, "Bool(false)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(tbc::to_string(tbc::default_value_for(c.type, c.literal)), c.expected);
    }
    // The index names the alternative to build: 0 holds an int, 1 a double, 2 a string. The
    // printed text switches to an exponent for large doubles and escapes inner quotes.
    EXPECT_EQ(tbc::to_string(tbc::ParamValue(std::in_place_index<1>, 1e16)), "Double(1e16)");
    EXPECT_EQ(tbc::to_string(tbc::ParamValue(std::in_place_index<2>, "a\"b")), "String(\"a\\\"b\")");
}

TEST(ParameterDefaults, TypesOtherThanTheFourBasicOnesAreDouble) {
    using K = dsl::TdslType::Kind;
    EXPECT_EQ(parameter_type_of(K::Int), tbc::ParameterType::Int);
    EXPECT_EQ(parameter_type_of(K::Bool), tbc::ParameterType::Bool);
    EXPECT_EQ(parameter_type_of(K::String), tbc::ParameterType::String);
    EXPECT_EQ(parameter_type_of(dsl::TdslType::price(dsl::Currency::USD)), tbc::ParameterType::Double);
    EXPECT_EQ(parameter_type_of(K::Datetime), tbc::ParameterType::Double);
    // The element type plays no part: an array of ints is Double, not Int.
    EXPECT_EQ(parameter_type_of(dsl::TdslType::array(K::Int)), tbc::ParameterType::Double);
}

TEST(ReturnShape, CountsAndNamesTheSeries) {
    EXPECT_EQ(tbc::return_type_info(false, 1).return_count, 1u);
    EXPECT_FALSE(tbc::return_type_info(false, 1).return_names);
    // A count of zero still reports one series, and a single series carries no names.
    EXPECT_EQ(tbc::return_type_info(false, 0).return_count, 1u);
    const auto three = tbc::return_type_info(false, 3);
    EXPECT_EQ(three.return_count, 3u);
    EXPECT_EQ(three.return_names, (std::vector<std::string>{"Middle", "Upper", "Lower"}));
    EXPECT_EQ(tbc::series_name(4), "Histogram");
    EXPECT_EQ(tbc::series_name(7), "Line3");
    // Positions count from zero, and past the fixed names the number shown is the position plus
    // one, so position 8 reads "Series9".
    EXPECT_EQ(tbc::series_name(8), "Series9");
}

TEST(MetadataJson, SortedKeysAndNulls) {
    tbc::IndicatorMetadata m;
    m.name = "RSI";
    tbc::ParameterDefinition p;
    p.name = "period";
    p.param_type = tbc::ParameterType::Int;
    p.default_value = tbc::ParamValue(std::in_place_index<0>, 14);
    m.parameters.push_back(p);
    tbc::ParameterDefinition q;
    q.name = "k";
    // The type of this parameter is left unset, and the expected JSON shows that it then reads
    // "Double".
    q.default_value = tbc::ParamValue(std::in_place_index<1>, std::numeric_limits<double>::quiet_NaN());
    m.parameters.push_back(q);
    // JSON has no number for infinity or NaN. Each is written as null in its place, so the list of
    // levels keeps its length and order.
    m.display_settings.levels = {30.0, std::numeric_limits<double>::infinity()};
    m.display_settings.line_style = dsl::LineStyle::DashDot;
    m.display_settings.buffers.push_back(tbc::BufferDefinition{1, dsl::DisplayType::Dots, "red", "Signal", 1.5, false});
    m.return_type = tbc::return_type_info(false, 2);

    // The comparison is on the exact text, so key order and number format count too: 30.0 keeps
    // its decimal. The multi-return flag stays false beside a count of 2, since it is passed in
    // separately from the count.
    EXPECT_EQ(tbc::metadata_to_json(m).dump(),
              R"({"display_settings":{"buffers":[{"buffer_type":"Dots","color":"red","index":1,"name":"Signal",)"
              R"("visible":false,"width":1.5}],"color":null,"display_type":"Line","levels":[30.0,null],)"
              R"("line_style":"DashDot","line_width":null,"outputs":null,"separate_window":false},"name":"RSI",)"
              R"("parameters":[{"allowed_values":null,"default_value":{"Int":14},"max_length":null,)"
              R"("max_value":null,"min_value":null,"name":"period","param_type":"Int"},)"
              R"({"allowed_values":null,"default_value":{"Double":null},"max_length":null,"max_value":null,)"
              R"("min_value":null,"name":"k","param_type":"Double"}],)"
              R"("return_type":{"is_multi_return":false,"return_count":2,"return_names":["Middle","Upper"]}})");
}

TEST(MetadataDisplay, CopiedFromTheDeclarationsWithoutDefaults) {
    dsl::DisplaySettings d;
    d.levels = {20, 80};
    d.separate_window = true;
    d.outputs = 2;
    d.buffers.push_back(dsl::DisplayBuffer::with_index(3));
    const auto s = display_settings_from(d);
    EXPECT_FALSE(s.color);
    EXPECT_EQ(s.levels, (std::vector<double>{20, 80}));
    EXPECT_TRUE(s.separate_window);
    EXPECT_EQ(s.outputs, 2);
    ASSERT_EQ(s.buffers.size(), 1u);
    EXPECT_EQ(s.buffers[0].index, 3);
    // Compared with the declaration's own name, so the test holds whatever name with_index gives.
    EXPECT_EQ(s.buffers[0].name, d.buffers[0].name);
    EXPECT_TRUE(s.buffers[0].visible);
}

TEST(MetadataExtraction, FirstIndicatorWithConvertedDefaultsAndItsSeries) {
    using namespace tb;
    dsl::TypedProgram program;
    dsl::TypedStrategy strategy;
    strategy.name = "S";
    program.items.push_back(dsl::TypedItem{strategy});
    // A strategy alone does not satisfy the extraction, which reports an error. The strategy stays
    // in front as the indicators are added below, so the later call must step over it.
    EXPECT_EQ(extract_metadata_from_program(program).error(), "No indicator found in typed program");

    // Covers a fraction cut off (20.9 to 20), a negated literal, an int product stored as a double
    // (2 * 3 to 6.0), a price and a missing default. The three-valued return sits inside an if and
    // the plain one follows it, so looking at just the top level or the last return would miss the
    // three series.
    auto first = indicator(
        "Bands",
        {param("period", K::Int, num(20.9, K::Int)), param("shift", K::Int, un(UnaryOperator::Minus, num(5), K::Int)),
         param("scale", K::Double, bin(num(2), BinaryOperator::Multiply, num(3), K::Int)),
         param("price", TdslType::price(dsl::Currency::USD), num(1)), param("on", K::Bool)},
        {if_(boolean(true), {ret_multi({dbl(1), dbl(2), dbl(3)})}), ret(dbl(0))});
    // Set before the push below, which copies the item; a later change to `first` would not reach
    // the program.
    std::get<dsl::TypedIndicator>(first.items[0].kind).display.color = "red";
    program.items.push_back(first.items[0]);
    program.items.push_back(indicator("Second", {}, {}).items[0]);

    auto metadata = extract_metadata_from_program(program);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->name, "Bands");
    std::vector<std::string> parameters;
    for (const auto& p : metadata->parameters)
        parameters.push_back(p.name + ": " + std::string(to_string(p.param_type)) + " = " +
                             tbc::to_string(p.default_value));
    EXPECT_EQ(parameters, (std::vector<std::string>{"period: Int = Int(20)", "shift: Int = Int(-5)",
                                                    "scale: Double = Double(6.0)", "price: Double = Double(1.0)",
                                                    "on: Bool = Bool(false)"}));
    EXPECT_EQ(metadata->display_settings.color, "red");
    EXPECT_FALSE(metadata->return_type.is_multi_return);
    EXPECT_EQ(metadata->return_type.return_count, 3u);
    EXPECT_EQ(metadata->return_type.return_names, (std::vector<std::string>{"Middle", "Upper", "Lower"}));
}

// A default that is an expression of literals and parameters is its value;
// one that literals do not decide is the zero of its type.
TEST(MetadataExtraction, DefaultsThatLiteralsDecideAreTheirValue) {
    // Defaults may name parameters declared later: slow is 26, so fast is 25 and scale is 2 * 25 +
    // 0.5 = 50.5. Division keeps its fraction even between ints, giving 0.25, while a remainder by
    // zero has no value and falls to 0. The parameters a and b name each other; the results fit a
    // name counting as 0 while its own default is being worked out, so b is 0 + 1 and a takes that
    // 1.
    auto program = dsl::analyze_tdsl(dsl::build_keyword_table(), R"(indicator "D" {
    parameters {
        int fast = slow - 1;
        int slow = 26;
        double scale = 2 * fast + 0.5;
        int rest = 7 % 4;
        int by_zero = 7 % 0;
        double ratio = 1 / 4;
        bool off = !true;
        int a = b;
        int b = a + 1;
        double last = length(close());
    }
    calculate() { return 0; }
})");
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(program) << dsl::to_string(program.error());
    auto metadata = extract_metadata_from_program(*program);
    ASSERT_TRUE(metadata) << metadata.error();
    std::vector<std::string> defaults;
    for (const auto& p : metadata->parameters) defaults.push_back(p.name + " = " + tbc::to_string(p.default_value));
    EXPECT_EQ(defaults, (std::vector<std::string>{"fast = Int(25)", "slow = Int(26)", "scale = Double(50.5)",
                                                  "rest = Int(3)", "by_zero = Int(0)", "ratio = Double(0.25)",
                                                  "off = Bool(false)", "a = Int(1)", "b = Int(1)",
                                                  "last = Double(0.0)"}));
}

}  // namespace
}  // namespace quintavo::rustengine
