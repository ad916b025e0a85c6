// The complete indicators of the suite parse to the expected trees: their
// header (parameters, display, state) and each statement of calculate().
#include <gtest/gtest.h>

#include "indicator_sources.h"
#include "parse_support.h"

namespace quintavo::dsl {
namespace {

// One parse case. The header and the statements are kept apart so that a mismatch in a long
// calculate() body is reported by statement and not as one huge string.
struct Expected {
    std::string_view source;
    // Printed form of the indicator up to and including the state list. It stops short of the body
    // and the closing parenthesis, which expect_indicator appends as " {})".
    std::string header;
    // One printed text for each top-level statement of calculate(), in source order; nested
    // statements appear inside the text of their loop or if.
    std::vector<std::string> statements;
};

// Runs source text through the lexer and the parser, then compares the printed tree in two parts.
// The ASSERT macros return from the function they stand in, so this helper must return void, and a
// failed one ends the helper but not the calling test.
void expect_indicator(const Expected& expected) {
    // Inside quintavo::dsl the name testing finds the project's own nested namespace, not
    // GoogleTest's.
    auto tokens = tokenize(testing::keywords(), expected.source);
    ASSERT_TRUE(tokens) << to_string(tokens.error());
    // The token list is moved out, so tokens must not be read after this call.
    auto program = parse_program(std::move(*tokens));
    // The parser reports a list of errors; the first is enough to locate the failure. The message
    // is evaluated only when the assertion fails.
    ASSERT_TRUE(program) << to_string(program.error().front());
    // Must come before items[0] is read. It also shows that comments and newlines around the
    // indicator add no items of their own.
    ASSERT_EQ(program->items.size(), 1u);
    // Taken by value, so clearing the body below changes this copy and not the program. std::get
    // throws if the item is some other kind of declaration.
    auto indicator = std::get<IndicatorDeclaration>(program->items[0].node);
    std::vector<std::string> statements;
    // The statements have to be printed before the body is cleared.
    for (const auto& statement : indicator.calculate) statements.push_back(testing::print(statement));
    // With the body empty the printer writes "{}" in its place, which is what lets the header be
    // compared alone.
    indicator.calculate.clear();
    EXPECT_EQ(testing::print(Item{indicator}), expected.header + " {})");
    EXPECT_EQ(statements, expected.statements);
}

// Numbers print as doubles whatever the declared type, so the Int parameter 14 appears as 14.0,
// and the absent state block prints as [].
TEST(Indicators, Sma) {
    expect_indicator({testing::kSmaSource,
                      "(indicator \"SMA\" [(Int period 14.0)] (display Line color:\"blue\") []",
                      {
                          "(var prices Array(Double, None) (call close))",
                          "(var n Double (call length prices))",
                          "(var result Array(Double, None) (call create_array n))",
                          "(for (var i Int (Subtract period 1.0)) (Less i n) (PlusAssign i 1.0) {(var total Double 0.0)"
                          " (for (var j Int 0.0) (Less j period) (PlusAssign j 1.0) {(PlusAssign total (index prices"
                          " (Subtract i j)))}) (Assign (index result i) (Divide total period))})",
                          "(return result)",
                      }});
}

// The missing display block prints as (display Line), the default type with no other settings, and
// the leading comment leaves no trace. Precedence shows in the nesting: a * k + b * (1 - k) is an
// Add of two Multiply nodes, with the parentheses kept only as structure. An if without else
// prints a single brace group.
TEST(Indicators, Ema) {
    expect_indicator({testing::kEmaSource,
                      "(indicator \"EMA\" [(Int period 20.0)] (display Line) []",
                      {
                          "(var prices Array(Double, None) (call close))",
                          "(var n Double (call length prices))",
                          "(var result Array(Double, None) (call create_array n))",
                          "(var k Double (Divide 2.0 (Add period 1.0)))",
                          "(if (Greater n 0.0) {(Assign (index result 0.0) (index prices 0.0))})",
                          "(for (var i Int 1.0) (Less i n) (PlusAssign i 1.0) {(Assign (index result i) (Add (Multiply"
                          " (index prices i) k) (Multiply (index result (Subtract i 1.0)) (Subtract 1.0 k))))})",
                          "(return result)",
                      }});
}

// Display settings print in the printer's order, not the source's: separate_window comes first in
// the text but last here. An else branch is the second brace group of its if, and -change becomes
// (Minus change). The expression 100 - 100 / (1 + gain / loss) checks that division binds tighter
// than subtraction and addition.
TEST(Indicators, Rsi) {
    expect_indicator({testing::kRsiSource,
                      "(indicator \"RSI\" [(Int period 14.0)] (display Line color:\"purple\" levels:[30.0 70.0]"
                      " separate) []",
                      {
                          "(var prices Array(Double, None) (call close))",
                          "(var n Double (call length prices))",
                          "(var result Array(Double, None) (call create_array n))",
                          "(var gain Double 0.0)",
                          "(var loss Double 0.0)",
                          "(for (var i Int 1.0) (Less i n) (PlusAssign i 1.0) {(var change Double (Subtract (index"
                          " prices i) (index prices (Subtract i 1.0)))) (var up Double (call max_of change 0.0)) (var"
                          " down Double (call max_of (Minus change) 0.0)) (if (LessEqual i period) {(PlusAssign gain"
                          " (Divide up period)) (PlusAssign loss (Divide down period))} {(Assign gain (Divide (Add"
                          " (Multiply gain (Subtract period 1.0)) up) period)) (Assign loss (Divide (Add (Multiply loss"
                          " (Subtract period 1.0)) down) period))}) (if (GreaterEqual i period) {(if (Equal loss 0.0)"
                          " {(Assign (index result i) 100.0)} {(Assign (index result i) (Subtract 100.0 (Divide 100.0"
                          " (Add 1.0 (Divide gain loss)))))})})})",
                          "(return result)",
                      }});
}

// A buffer prints its index, name, color, width and type. None of the three sets a width and the
// first two set no type, so 1.0 and Line are the defaults; only buffer 2 carries Histogram. The
// state entry prints with its persistent marker, and the returned list keeps the order of the
// arrays.
TEST(Indicators, Macd) {
    expect_indicator({testing::kMacdSource,
                      "(indicator \"MACD\" [(Int fast 12.0) (Int slow 26.0) (Int signal_period 9.0)] (display Line"
                      " outputs:3 separate (buffer 0 \"MACD\" \"blue\" 1.0 Line) (buffer 1 \"Signal\" \"orange\" 1.0 Line)"
                      " (buffer 2 \"Histogram\" \"gray\" 1.0 Histogram)) [(persistent Double last_signal 0.0)]",
                      {
                          "(var prices Array(Double, None) (call close))",
                          "(var n Double (call length prices))",
                          "(var macd Array(Double, None) (call create_array n))",
                          "(var signal_line Array(Double, None) (call create_array n))",
                          "(var histogram Array(Double, None) (call create_array n))",
                          "(var fast_ema Double 0.0)",
                          "(var slow_ema Double 0.0)",
                          "(var kf Double (Divide 2.0 (Add fast 1.0)))",
                          "(var ks Double (Divide 2.0 (Add slow 1.0)))",
                          "(var kg Double (Divide 2.0 (Add signal_period 1.0)))",
                          "(for (var i Int 0.0) (Less i n) (PlusAssign i 1.0) {(if (Equal i 0.0) {(Assign fast_ema"
                          " (index prices 0.0)) (Assign slow_ema (index prices 0.0))} {(Assign fast_ema (Add (Multiply"
                          " (index prices i) kf) (Multiply fast_ema (Subtract 1.0 kf)))) (Assign slow_ema (Add"
                          " (Multiply (index prices i) ks) (Multiply slow_ema (Subtract 1.0 ks))))}) (Assign (index"
                          " macd i) (Subtract fast_ema slow_ema)) (if (Equal i 0.0) {(Assign (index signal_line i)"
                          " (index macd i))} {(Assign (index signal_line i) (Add (Multiply (index macd i) kg) (Multiply"
                          " (index signal_line (Subtract i 1.0)) (Subtract 1.0 kg))))}) (Assign (index histogram i)"
                          " (Subtract (index macd i) (index signal_line i)))})",
                          "(return [macd signal_line histogram])",
                      }});
}

// The quoted title keeps its space, and a whole-number width such as 1 prints as 1.0 beside 1.5.
// Both loops over j must appear as separate statements inside the outer loop, and the call to sqrt
// as an operand of Multiply.
TEST(Indicators, Bollinger) {
    expect_indicator({testing::kBollingerSource,
                      "(indicator \"Bollinger Bands\" [(Int period 20.0) (Double deviations 2.0)] (display Line"
                      " outputs:3 (buffer 0 \"Middle\" \"blue\" 1.0 Line) (buffer 1 \"Upper\" \"red\" 1.5 Line) (buffer 2"
                      " \"Lower\" \"red\" 1.5 Line)) []",
                      {
                          "(var prices Array(Double, None) (call close))",
                          "(var n Double (call length prices))",
                          "(var middle Array(Double, None) (call create_array n))",
                          "(var upper Array(Double, None) (call create_array n))",
                          "(var lower Array(Double, None) (call create_array n))",
                          "(for (var i Int (Subtract period 1.0)) (Less i n) (PlusAssign i 1.0) {(var total Double 0.0)"
                          " (for (var j Int 0.0) (Less j period) (PlusAssign j 1.0) {(PlusAssign total (index prices"
                          " (Subtract i j)))}) (var mean Double (Divide total period)) (var squares Double 0.0) (for"
                          " (var j Int 0.0) (Less j period) (PlusAssign j 1.0) {(var d Double (Subtract (index prices"
                          " (Subtract i j)) mean)) (PlusAssign squares (Multiply d d))}) (var spread Double (Multiply"
                          " deviations (call sqrt (Divide squares period)))) (Assign (index middle i) mean) (Assign"
                          " (index upper i) (Add mean spread)) (Assign (index lower i) (Subtract mean spread))})",
                          "(return [middle upper lower])",
                      }});
}

}  // namespace
}  // namespace quintavo::dsl
