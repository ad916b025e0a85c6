// The indicator checks over checked programs built by hand: the call rules
// never see a call from source, since the built-in library holds none of the
// eight names.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "dsl/semantic/check_support.h"
#include "dsl/semantic/indicator_checks.h"

namespace quintavo::dsl::indicator_checks_test {
namespace {

using K = TdslType::Kind;
using TE = TypedExpression;
using TS = TypedStatement;

// The builders below put together typed nodes directly, so no parser or type checker runs before
// the rule under test. Each gives its node the type Double whatever it stands for, so even a name
// used as a price series is a Double here. Arguments are taken by value and moved into the node,
// which lets calls nest freely.
TE num(double value) { return TE{TE::Number{value}, K::Double}; }
TE name(std::string text) { return TE{TE::Identifier{std::move(text)}, K::Double}; }
// A negative literal can reach the rules in two shapes: as Number{-5}, or as a Minus node around
// Number{5}. This builds the second, and nesting it twice gives a positive value again.
TE negated(TE operand) { return TE{TE::Unary{std::move(operand), UnaryOperator::Minus}, K::Double}; }
TE call(std::string function, std::vector<TE> arguments) {
    return TE{TE::Call{std::move(function), std::move(arguments)}, K::Double};
}
TS statement(TE expression) { return TS{TS::Expression{std::move(expression)}, K::Double}; }

// Success and failure are both turned into one string, so a table row can hold either "ok" or the
// full error text. The error is read only when the result holds no success.
std::string judged(const std::string& function, std::vector<TE> arguments) {
    const auto result = check_indicator_parameters(function, arguments);
    return result ? "ok" : to_string(result.error());
}

// Spells out the text that to_string must give, character by character. The pieces go in
// unescaped, so they must hold no quotes, backslashes or line breaks, which to_string would
// escape. The position is fixed at None, as the nodes built here carry none.
std::string parameter_error(std::string_view indicator, std::string_view parameter, std::string_view value,
                            std::string_view reason) {
    return "InvalidIndicatorParameter { indicator: \"" + std::string(indicator) + "\", parameter: \"" +
           std::string(parameter) + "\", value: \"" + std::string(value) + "\", reason: \"" + std::string(reason) +
           "\", position: None }";
}

// One row: the call's function name, its arguments, and either "ok" or the exact error text.
struct Case {
    std::string function;
    std::vector<TE> arguments;
    std::string expected;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a failure. The rebuilt call is
// added to the message because rows share a single source line, which alone would not tell them
// apart.
void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::string shown = c.function + "(";
        for (const auto& argument : c.arguments) shown += testing::print(argument) + " ";
        EXPECT_EQ(judged(c.function, c.arguments), c.expected) << shown << ")";
    }
}

// Every ordered comparison with NaN is false, so the rows using it fix how each rule treats a
// value that is neither in nor out of range: an RSI period of NaN is refused as not positive,
// while a NaN standard deviation or position size passes.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(IndicatorCallRules, Rsi) {
    // Fixes the indicator and parameter names, so that a row shows just the value text and the
    // reason.
    const auto rsi = [](std::string_view value, std::string_view reason) {
        return parameter_error("rsi", "period", value, reason);
    };
    // The bounds act on the whole part of the period: 0.5 counts as 0 and is not positive, 1.9
    // counts as 1 and is below 2, and 200.5 counts as 200 and still passes, while 201 does not.
    // The message keeps the value as written, without an exponent even for 1e21. A name has no
    // value to judge, a second argument takes the call out of the rule, and function names are
    // case sensitive.
    expect_cases({
        {"rsi", {num(14)}, "ok"},
        {"rsi", {num(2)}, "ok"},
        {"rsi", {num(200.5)}, "ok"},
        {"rsi", {num(0)}, rsi("0", "RSI period must be positive")},
        {"rsi", {num(0.5)}, rsi("0.5", "RSI period must be positive")},
        {"rsi", {num(kNaN)}, rsi("NaN", "RSI period must be positive")},
        {"rsi", {num(1)}, rsi("1", "RSI period should be at least 2 for meaningful results")},
        {"rsi", {num(1.9)}, rsi("1.9", "RSI period should be at least 2 for meaningful results")},
        {"rsi", {num(201)}, rsi("201", "RSI period is unusually high (>200), consider using a smaller period")},
        {"rsi",
         {num(1e21)},
         rsi("1000000000000000000000", "RSI period is unusually high (>200), consider using a smaller period")},
        // A signed literal is judged by its value.
        {"rsi", {negated(num(5))}, rsi("-5", "RSI period must be positive")},
        {"rsi", {negated(negated(num(14)))}, "ok"},
        {"rsi", {name("period")}, "ok"},
        {"rsi", {num(0), num(0)}, "ok"},
        {"RSI", {num(0)}, "ok"},
    });
}

TEST(IndicatorCallRules, MovingAverages) {
    // The period is the second argument, so a 0 in first place is ignored. As with RSI the whole
    // part counts: 500.9 passes as 500 and 501 fails. A call with one or three arguments is not
    // judged, even when the period would be 0.
    expect_cases({
        {"sma", {name("prices"), num(500)}, "ok"},
        {"sma", {name("prices"), num(2)}, "ok"},
        {"sma", {num(0), num(14)}, "ok"},
        {"sma",
         {name("prices"), num(501)},
         parameter_error("sma", "period", "501", "SMA period is unusually high (>500)")},
        {"sma", {name("prices"), num(0)}, parameter_error("sma", "period", "0", "SMA period must be positive")},
        {"sma", {name("prices"), num(-3.5)}, parameter_error("sma", "period", "-3.5", "SMA period must be positive")},
        {"ema",
         {name("prices"), num(1)},
         parameter_error("ema", "period", "1", "EMA period should be at least 2 for meaningful results")},
        {"ema", {name("prices"), num(500.9)}, "ok"},
        {"sma", {name("prices"), num(0), num(1)}, "ok"},
        {"sma", {num(0)}, "ok"},
    });
}

TEST(IndicatorCallRules, Macd) {
    // Shared by the three order rows, whose value text names both periods instead of one.
    const std::string order = "MACD fast period must be less than slow period";
    // Equal periods fail too, as fast must be strictly below slow. Positivity is tested first and
    // in argument order: with fast 0 and signal 0 the error names fast_period, and with fast 12
    // and slow -1 it names slow_period rather than the order. A signal of 0.9 has the whole part 0
    // and is refused. With three arguments even 26 before 12 passes.
    expect_cases({
        {"macd", {name("p"), num(12), num(26), num(9)}, "ok"},
        {"macd", {name("p"), num(26), num(12), num(9)}, parameter_error("macd", "periods", "fast=26, slow=12", order)},
        {"macd", {name("p"), num(12), num(12), num(9)}, parameter_error("macd", "periods", "fast=12, slow=12", order)},
        {"macd",
         {name("p"), num(12.9), num(12.1), num(9)},
         parameter_error("macd", "periods", "fast=12.9, slow=12.1", order)},
        {"macd",
         {name("p"), num(0), num(12), num(0)},
         parameter_error("macd", "fast_period", "0", "MACD periods must be positive")},
        {"macd",
         {name("p"), num(12), num(-1), num(9)},
         parameter_error("macd", "slow_period", "-1", "MACD periods must be positive")},
        {"macd",
         {name("p"), num(12), num(26), num(0.9)},
         parameter_error("macd", "signal_period", "0.9", "MACD periods must be positive")},
        // The order test needs both periods as numbers.
        {"macd", {name("p"), name("fast"), num(12), num(9)}, "ok"},
        {"macd", {num(0), num(12), num(26), num(9)}, "ok"},
        {"macd", {name("p"), num(26), num(12)}, "ok"},
    });
}

TEST(IndicatorCallRules, BollingerAndStochastic) {
    // The multiplier is compared with its fraction, unlike the periods: 0.1 passes, 5.0 is the
    // last accepted value and 5.01 fails. The period is judged first, so period 0 with multiplier
    // 9 reports the period. For stochastic the two periods are the fourth and fifth arguments; a 0
    // in third place is ignored, k_period is reported before d_period, and a call with four
    // arguments is not judged.
    expect_cases({
        {"bollinger_bands", {name("p"), num(20), num(5.0)}, "ok"},
        {"bollinger_bands",
         {name("p"), num(20), num(5.01)},
         parameter_error("bollinger_bands", "std_dev", "5.01",
                         "Bollinger Bands standard deviation multiplier is unusually high (>5.0)")},
        {"bollinger_bands",
         {name("p"), num(20), num(0)},
         parameter_error("bollinger_bands", "std_dev", "0",
                         "Bollinger Bands standard deviation multiplier must be positive")},
        {"bollinger_bands",
         {name("p"), num(0), num(9)},
         parameter_error("bollinger_bands", "period", "0", "Bollinger Bands period must be positive")},
        {"bollinger_bands", {name("p"), num(20), num(kNaN)}, "ok"},
        {"bollinger_bands", {name("p"), name("n"), num(0.1)}, "ok"},
        {"stochastic", {name("h"), name("l"), num(0), num(3), num(3)}, "ok"},
        {"stochastic",
         {name("h"), name("l"), name("c"), num(0), num(0)},
         parameter_error("stochastic", "k_period", "0", "Stochastic periods must be positive")},
        {"stochastic",
         {name("h"), name("l"), name("c"), num(3), num(0)},
         parameter_error("stochastic", "d_period", "0", "Stochastic periods must be positive")},
        {"stochastic", {name("h"), name("l"), name("c"), num(0)}, "ok"},
    });
}

TEST(IndicatorCallRules, PositionSizes) {
    // The same reason is expected whichever size goes over the limit, so it is kept out of the
    // row.
    const std::string excessive =
        "Position size appears excessive. Consider using position sizing based on account balance.";
    // The limit of 10000 is itself allowed, and fractions count: 0.01 is positive and 10000.5 is
    // too much. Sizes are printed as floating-point numbers, 0 as 0.0, where the indicator errors
    // print 0. Extra arguments do not switch the rule off, since buy(-1, 2) is still judged by its
    // first argument, but a call with none passes.
    expect_cases({
        {"buy", {num(10000)}, "ok"},
        {"buy", {num(0.01)}, "ok"},
        {"buy", {num(10000.5)}, "InvalidPositionSize { size: 10000.5, reason: \"" + excessive + "\", position: None }"},
        {"sell", {num(0)}, "InvalidPositionSize { size: 0.0, reason: \"sell size must be positive\", position: None }"},
        {"buy",
         {negated(num(1)), num(2)},
         "InvalidPositionSize { size: -1.0, reason: \"buy size must be positive\", position: None }"},
        {"buy", {num(kNaN)}, "ok"},
        {"buy", {}, "ok"},
        {"sell", {name("size")}, "ok"},
    });
}

// Builds an indicator from name and type pairs. Fields not set here keep their defaults, and the
// default return type must be one the rules accept, or every "ok" below would fail.
TypedIndicator indicator_with(std::vector<std::pair<std::string, TdslType>> parameters, std::vector<TS> body = {}) {
    TypedIndicator indicator;
    indicator.name = "Ind";
    // The parameter is filled by field order: the name first, the type last, and four empty
    // optional fields between them. A field added or moved in the struct changes what this line
    // means.
    for (auto& [parameter, type] : parameters)
        indicator.parameters.push_back({parameter, std::nullopt, std::nullopt, std::nullopt, std::nullopt, type});
    indicator.calculate = std::move(body);
    return indicator;
}

// Wraps the items in a program without metadata and gives "ok" or the text of the one error that
// check_indicator returns.
std::string checked(std::vector<TypedItem> items) {
    const auto result = check_indicator(TypedProgram{std::move(items), std::nullopt});
    return result ? "ok" : to_string(result.error());
}

TEST(IndicatorDeclarationRules, ParametersAndReturnType) {
    const std::string basic = "Indicator parameters must be basic types (int, double, bool, string)";
    EXPECT_EQ(checked({}), "ok");
    // The four accepted kinds together in one indicator, so none of them may be refused.
    EXPECT_EQ(checked({TypedItem{indicator_with({{"a", K::Int}, {"b", K::Double}, {"c", K::Bool}, {"d", K::String}})}}),
              "ok");
    // Both p and v are of a refused kind, and p is expected because it is declared first.
    EXPECT_EQ(checked({TypedItem{
                  indicator_with({{"a", K::Int}, {"p", TdslType::price(Currency::Generic)}, {"v", K::Void}})}}),
              parameter_error("Ind", "p", "Price(Generic)", basic));
    EXPECT_EQ(checked({TypedItem{indicator_with({{"v", K::Void}})}}), parameter_error("Ind", "v", "Void", basic));
    EXPECT_EQ(checked({TypedItem{indicator_with({{"arr", TdslType::array(K::Double)}})}}),
              parameter_error("Ind", "arr", "Array(Double)", basic));
    EXPECT_EQ(checked({TypedItem{indicator_with({{"u", K::Unknown}})}}), parameter_error("Ind", "u", "Unknown", basic));

    // With no parameters to fail on, the error can come only from the return type. It is reported
    // under the parameter name "return_type".
    auto returns_bool = indicator_with({});
    returns_bool.return_type = K::Bool;
    EXPECT_EQ(
        checked({TypedItem{returns_bool}}),
        parameter_error("Ind", "return_type", "Bool", "Indicators must return numeric values (int, double, or price)"));
    // A price is refused as a parameter above but accepted as a return type, so the two lists of
    // types must stay apart.
    auto returns_price = indicator_with({});
    returns_price.return_type = TdslType::price(Currency::BTC);
    EXPECT_EQ(checked({TypedItem{returns_price}}), "ok");

    // The declaration is judged before the body.
    std::vector<TS> failing;
    // rsi(0) would fail by itself, so the expected parameter error shows which of the two is found
    // first.
    failing.push_back(statement(call("rsi", {num(0)})));
    EXPECT_EQ(checked({TypedItem{indicator_with({{"v", K::Void}}, std::move(failing))}}),
              parameter_error("Ind", "v", "Void", basic));
}

// Puts the same failing call into one place of the tree after another. A place the walk skipped
// would give "ok" instead of the RSI error.
TEST(IndicatorWalk, FindsCallsEverywhereInOrder) {
    const std::string rsi_zero = parameter_error("rsi", "period", "0", "RSI period must be positive");
    // A function rather than a value, so that each case gets a fresh tree to move into its
    // statement.
    const auto rsi0 = [] { return call("rsi", {num(0)}); };
    const auto body_of = [](TS s) {
        std::vector<TS> body;
        body.push_back(std::move(s));
        return body;
    };
    // The indicator has no parameters and the default return type, so its declaration passes and
    // any error comes from the statement.
    const auto in_indicator = [&](TS s) { return checked({TypedItem{indicator_with({}, body_of(std::move(s)))}}); };

    // A call to a function without a rule passes, though its argument is 0.
    EXPECT_EQ(in_indicator(statement(call("abs", {num(0)}))), "ok");
    EXPECT_EQ(in_indicator(TS{TS::VariableDeclaration{"x", rsi0()}, K::Double}), rsi_zero);
    EXPECT_EQ(in_indicator(TS{TS::Return{TE{TE::Binary{num(1), rsi0(), BinaryOperator::Add}, K::Double}}, K::Double}),
              rsi_zero);
    // The first branch is empty and the call sits in the else branch, so walking only the first
    // would miss it.
    EXPECT_EQ(in_indicator(TS{TS::If{num(1), {}, body_of(statement(rsi0()))}, K::Void}), rsi_zero);
    EXPECT_EQ(in_indicator(TS{TS::While{name("c"), body_of(statement(rsi0()))}, K::Void}), rsi_zero);
    // The start and the condition are absent and the call is in the update slot, so the walk must
    // cope with empty slots and still reach the last one.
    EXPECT_EQ(in_indicator(TS{TS::For{std::nullopt, std::nullopt, rsi0(), {}}, K::Void}), rsi_zero);
    EXPECT_EQ(in_indicator(TS{TS::ReturnMultiple{{name("a"), rsi0()}}, K::Void}), rsi_zero);
    EXPECT_EQ(in_indicator(statement(TE{TE::ArrayElementAssign{"a", rsi0(), num(1)}, K::Double})), rsi_zero);
    EXPECT_EQ(in_indicator(statement(TE{TE::List{{rsi0()}}, K::Unknown})), rsi_zero);
    EXPECT_EQ(in_indicator(statement(TE{TE::Conversion{K::Double, rsi0()}, K::Double})), rsi_zero);
    EXPECT_EQ(in_indicator(statement(TE{TE::Index{name("a"), rsi0()}, K::Double})), rsi_zero);

    // Inner calls are judged before the outer one.
    EXPECT_EQ(in_indicator(statement(call("macd", {call("sma", {name("p"), num(1)}), num(26), num(12), num(9)}))),
              parameter_error("sma", "period", "1", "SMA period should be at least 2 for meaningful results"));

    // Strategy handler bodies and top-level statements are walked too; the
    // first failing item ends the walk.
    TypedStrategy strategy;
    // The same strategy is used in both orders below, with a sell error that cannot be mistaken
    // for the RSI one.
    strategy.event_handlers.push_back({body_of(statement(call("sell", {num(0)}))), EventHandlerKind::ProcessBar});
    EXPECT_EQ(checked({TypedItem{strategy}, TypedItem{statement(rsi0())}}),
              "InvalidPositionSize { size: 0.0, reason: \"sell size must be positive\", position: None }");
    // With the items swapped the other error is expected, so the result depends on program order
    // and not on the kind of item.
    EXPECT_EQ(checked({TypedItem{statement(rsi0())}, TypedItem{strategy}}), rsi_zero);
}

}  // namespace
}  // namespace quintavo::dsl::indicator_checks_test
