/*
 * Walks a typed program depth first and rejects calls of known indicators, and of buy and sell,
 * whose literal arguments fall outside fixed bounds. The walk picks its next step by node type; at
 * a call it goes through the arguments first and then hands the name and the arguments to the
 * rules, which choose a check by name and argument count. The first failure ends the walk and is
 * passed up as the result. The checks build their errors without a position, and the statement
 * around the call fills it in on the way out.
 */
#include "dsl/semantic/indicator_checks.h"

#include <optional>
#include <string>

#include "core/number_text.h"

namespace quintavo::dsl {
namespace {

using K = TdslType::Kind;
using E = TdslSemanticError;
using TE = TypedExpression;
using TS = TypedStatement;
using Result = tl::expected<void, E>;

// The value of a number argument. A sign in front of a literal counts, so
// that rsi(-5) is judged like any other period.
std::optional<double> number_argument(const TE& argument) {
    if (const auto* number = argument.as<TE::Number>()) return number->value;
    // Recursion lets signs stack, so -(-5) gives 5. A sign in front of anything that is not a
    // literal gives nullopt, which the checks take as nothing to judge.
    if (const auto* unary = argument.as<TE::Unary>()) {
        if (unary->op != UnaryOperator::Minus && unary->op != UnaryOperator::Plus) return std::nullopt;
        const auto operand = number_argument(*unary->operand);
        if (!operand) return std::nullopt;
        return unary->op == UnaryOperator::Minus ? -*operand : *operand;
    }
    return std::nullopt;
}

tl::unexpected<E> parameter_error(std::string_view indicator, std::string parameter, std::string value,
                                  std::string reason) {
    return tl::make_unexpected(E::invalid_indicator_parameter(std::string(indicator), std::move(parameter),
                                                              std::move(value), std::move(reason)));
}

// The period tests of sma and ema; the reasons start with the name in upper case.
Result check_moving_average(std::string_view name, double period) {
    // Any name but sma is reported as EMA, so the caller must pass one of these two.
    const std::string upper = name == "sma" ? "SMA" : "EMA";
    // The bounds are tested on the converted whole number, while the error text is built from the
    // unconverted value. Periods from 2 to 500 pass; 501 is the first one too high.
    const auto whole = saturating_i32(period);
    if (whole <= 0) return parameter_error(name, "period", plain_number(period), upper + " period must be positive");
    if (whole == 1)
        return parameter_error(name, "period", plain_number(period),
                               upper + " period should be at least 2 for meaningful results");
    if (whole > 500)
        return parameter_error(name, "period", plain_number(period), upper + " period is unusually high (>500)");
    return {};
}

// The same ladder as for the moving averages with a lower ceiling: 14 and 200 pass, 201 fails.
Result check_rsi(std::string_view name, double period) {
    const auto whole = saturating_i32(period);
    if (whole <= 0) return parameter_error(name, "period", plain_number(period), "RSI period must be positive");
    if (whole == 1)
        return parameter_error(name, "period", plain_number(period),
                               "RSI period should be at least 2 for meaningful results");
    if (whole > 200)
        return parameter_error(name, "period", plain_number(period),
                               "RSI period is unusually high (>200), consider using a smaller period");
    return {};
}

// Reads the arguments at indexes 1 to 3 without a size test, so the caller must have made sure
// that there are four.
Result check_macd(std::string_view name, const std::vector<TE>& arguments) {
    const auto fast = number_argument(arguments[1]);
    const auto slow = number_argument(arguments[2]);
    const auto signal = number_argument(arguments[3]);
    // Holds pointers to the three locals above, which outlive the array. The order of the entries
    // decides which period is named when several are not positive.
    const std::pair<const std::optional<double>*, const char*> periods[] = {
        {&fast, "fast_period"}, {&slow, "slow_period"}, {&signal, "signal_period"}};
    for (const auto& [period, parameter] : periods) {
        if (*period && saturating_i32(**period) <= 0)
            return parameter_error(name, parameter, plain_number(**period), "MACD periods must be positive");
    }
    // Compares the values as given, not as whole numbers, and only when both are literals. Equal
    // periods fail as well: 12 and 26 pass, 12 and 12 do not. Because the sign tests ran first,
    // fast=5 with slow=-1 is reported as a bad slow_period and not as a wrong order.
    if (fast && slow && *fast >= *slow) {
        return parameter_error(name, "periods", "fast=" + plain_number(*fast) + ", slow=" + plain_number(*slow),
                               "MACD fast period must be less than slow period");
    }
    return {};
}

Result check_bollinger(std::string_view name, const std::vector<TE>& arguments) {
    if (const auto period = number_argument(arguments[1]); period && saturating_i32(*period) <= 0)
        return parameter_error(name, "period", plain_number(*period), "Bollinger Bands period must be positive");
    // The multiplier stays a double, so fractions count: 0.5 and 5.0 pass, 0 and 5.1 fail. It is
    // reached only when the period has passed or is not a literal.
    if (const auto deviations = number_argument(arguments[2])) {
        if (*deviations <= 0.0) {
            return parameter_error(name, "std_dev", plain_number(*deviations),
                                   "Bollinger Bands standard deviation multiplier must be positive");
        }
        if (*deviations > 5.0) {
            return parameter_error(name, "std_dev", plain_number(*deviations),
                                   "Bollinger Bands standard deviation multiplier is unusually high (>5.0)");
        }
    }
    return {};
}

// Judges just the two periods at indexes 3 and 4, k before d, and needs five arguments. Both have
// a lower bound and no upper one.
Result check_stochastic(std::string_view name, const std::vector<TE>& arguments) {
    if (const auto k = number_argument(arguments[3]); k && saturating_i32(*k) <= 0)
        return parameter_error(name, "k_period", plain_number(*k), "Stochastic periods must be positive");
    if (const auto d = number_argument(arguments[4]); d && saturating_i32(*d) <= 0)
        return parameter_error(name, "d_period", plain_number(*d), "Stochastic periods must be positive");
    return {};
}

// A size that is computed at run time passes here. For literals the accepted range is above 0 up
// to and including 10000, so 0.01 passes and -1 fails.
Result check_size(std::string_view name, const TE& argument) {
    const auto size = number_argument(argument);
    if (!size) return {};
    if (*size <= 0.0)
        return tl::make_unexpected(
            E{E::InvalidPositionSize{*size, std::string(name) + " size must be positive", std::nullopt}});
    if (*size > 10000.0) {
        return tl::make_unexpected(E{E::InvalidPositionSize{
            *size, "Position size appears excessive. Consider using position sizing based on account balance.",
            std::nullopt}});
    }
    return {};
}

// Has no fields, so one instance can serve any number of bodies. Statements and expressions call
// each other through the scan overloads, and each failure is returned at once, which leaves the
// rest of the tree unvisited.
class Scanner {
public:
    Result block(const std::vector<TS>& statements) {
        for (const auto& statement : statements) {
            // The loop variable hides the method of the same name, hence the explicit this.
            if (auto scanned = this->statement(statement); !scanned) return scanned;
        }
        return {};
    }

    // An error stands at the innermost statement it was found in.
    Result statement(const TS& statement) {
        auto scanned = std::visit([this](const auto& node) { return scan(node); }, statement.kind);
        // Runs while the recursion unwinds, innermost statement first, and place_error keeps a
        // position that is already set. A bad call in the body of a while gets the position of the
        // statement in that body; one in the condition gets that of the while itself.
        if (!scanned) place_error(scanned.error(), statement.position);
        return scanned;
    }

    // Leaves the error without a position; the enclosing statement() adds it.
    Result expression(const TE& expression) {
        return std::visit([this](const auto& node) { return scan(node); }, expression.kind);
    }

private:
    Result optional_expression(const std::optional<TE>& e) { return e ? expression(*e) : Result{}; }
    Result expressions(const std::vector<TE>& list) {
        for (const auto& e : list) {
            if (auto scanned = expression(e); !scanned) return scanned;
        }
        return {};
    }

    // std::visit needs a fitting overload for every node type, so a new kind of statement or
    // expression does not compile until it is given one here.
    Result scan(const TS::Expression& s) { return expression(s.expression); }
    Result scan(const TS::VariableDeclaration& s) { return optional_expression(s.initializer); }
    Result scan(const TS::Assignment& s) { return expression(s.value); }
    Result scan(const TS::If& s) {
        if (auto r = expression(s.condition); !r) return r;
        if (auto r = block(s.then_branch); !r) return r;
        return s.else_branch ? block(*s.else_branch) : Result{};
    }
    Result scan(const TS::While& s) {
        if (auto r = expression(s.condition); !r) return r;
        return block(s.body);
    }
    Result scan(const TS::For& s) {
        if (s.initializer) {
            // The first star opens the optional, the second follows the pointer to the statement.
            // Going through statement() gives an error in the initializer its own position before
            // the loop can add one.
            if (auto r = statement(**s.initializer); !r) return r;
        }
        if (auto r = optional_expression(s.condition); !r) return r;
        if (auto r = optional_expression(s.update); !r) return r;
        return block(s.body);
    }
    Result scan(const TS::Return& s) { return optional_expression(s.value); }
    Result scan(const TS::ReturnMultiple& s) { return expressions(s.values); }
    Result scan(const TS::Block& s) { return block(s.statements); }
    Result scan(const TS::Break&) { return {}; }
    Result scan(const TS::Continue&) { return {}; }

    Result scan(const TE::Number&) { return {}; }
    Result scan(const TE::Bool&) { return {}; }
    Result scan(const TE::String&) { return {}; }
    Result scan(const TE::Identifier&) { return {}; }
    Result scan(const TE::List& e) { return expressions(e.elements); }
    Result scan(const TE::Conversion& e) { return expression(*e.operand); }
    Result scan(const TE::Unary& e) { return expression(*e.operand); }
    Result scan(const TE::Index& e) {
        if (auto r = expression(*e.array); !r) return r;
        return expression(*e.index);
    }
    Result scan(const TE::Binary& e) {
        if (auto r = expression(*e.left); !r) return r;
        return expression(*e.right);
    }
    Result scan(const TE::Call& e) {
        // Arguments come first, so in sma(rsi(0), 1) the RSI period is reported and the SMA period
        // is never reached.
        if (auto r = expressions(e.arguments); !r) return r;
        return check_indicator_parameters(e.name, e.arguments);
    }
    Result scan(const TE::Assign& e) { return expression(*e.value); }
    Result scan(const TE::ArrayElementAssign& e) {
        if (auto r = expression(*e.index); !r) return r;
        return expression(*e.value);
    }
};

bool is_basic(const TdslType& type) {
    return type.is(K::Int) || type.is(K::Double) || type.is(K::Bool) || type.is(K::String);
}

// Differs from is_basic in both directions: Price is allowed as a result but not as a parameter,
// Bool and String the other way round.
bool is_numeric_result(const TdslType& type) { return type.is(K::Int) || type.is(K::Double) || type.is(K::Price); }

// Reports the first parameter that breaks the rule and puts the name of its type in the value
// field. The return type is looked at only when all parameters have passed.
Result check_declaration(const TypedIndicator& indicator) {
    for (const auto& parameter : indicator.parameters) {
        if (!is_basic(parameter.param_type)) {
            return parameter_error(indicator.name, parameter.name, to_string(parameter.param_type),
                                   "Indicator parameters must be basic types (int, double, bool, string)");
        }
    }
    if (!is_numeric_result(indicator.return_type)) {
        return parameter_error(indicator.name, "return_type", to_string(indicator.return_type),
                               "Indicators must return numeric values (int, double, or price)");
    }
    return {};
}

}  // namespace

Result check_indicator_parameters(std::string_view name, const std::vector<TypedExpression>& arguments) {
    // The count tests guard the indexing in the checks. A known name with another number of
    // arguments, such as rsi with two, matches no branch and passes, just like an unknown name.
    // For sma(x, 1) the count is 2, the period is 1 and the call fails as too short.
    const auto count = arguments.size();
    if ((name == "sma" || name == "ema") && count == 2) {
        const auto period = number_argument(arguments[1]);
        return period ? check_moving_average(name, *period) : Result{};
    }
    if (name == "rsi" && count == 1) {
        const auto period = number_argument(arguments[0]);
        return period ? check_rsi(name, *period) : Result{};
    }
    if (name == "macd" && count == 4) return check_macd(name, arguments);
    if (name == "bollinger_bands" && count == 3) return check_bollinger(name, arguments);
    if (name == "stochastic" && count == 5) return check_stochastic(name, arguments);
    if ((name == "buy" || name == "sell") && count >= 1) return check_size(name, arguments[0]);
    return {};
}

Result check_indicator(const TypedProgram& program) {
    Scanner scanner;
    for (const auto& item : program.items) {
        if (const auto* strategy = item.as<TypedStrategy>()) {
            for (const auto& handler : strategy->event_handlers) {
                if (auto r = scanner.block(handler.body); !r) return r;
            }
        } else if (const auto* indicator = item.as<TypedIndicator>()) {
            // The declaration is judged before the body, so a bad parameter type hides any bad
            // call inside the same indicator.
            if (auto r = check_declaration(*indicator); !r) return r;
            if (auto r = scanner.block(indicator->calculate); !r) return r;
        } else if (const auto* statement = item.as<TypedStatement>()) {
            if (auto r = scanner.statement(*statement); !r) return r;
        }
    }
    return {};
}

}  // namespace quintavo::dsl
