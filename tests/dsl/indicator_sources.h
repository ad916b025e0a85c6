/*
 * Holds indicator programs as raw string constants, which the tests pass to the lexer and parser
 * as source text. Nothing here computes an indicator; the arithmetic matters only as grammar to be
 * parsed. The expected trees in the indicator tests mirror these texts statement by statement, so
 * an edit to a name, a literal or the order of statements must be made there too. Each raw string
 * ends at the first closing parenthesis followed by a double quote, so that pair cannot appear
 * inside a program.
 */
#pragma once
// Complete indicators written for the test suites of the language front end
// and the compiler: each uses the built-in library and exercises a different
// part of the grammar.

#include <string_view>

namespace quintavo::dsl::testing {

// Nested loops, with a compound assignment to a scalar and a plain one to an array element. The
// outer loop starts at period - 1 so that prices[i - j] stays in range: with period 14 the first i
// is 13 and j runs from 0 to 13, reading prices[13] down to prices[0].
inline constexpr std::string_view kSmaSource = R"(indicator "SMA" {
    parameters {
        int period = 14;
    }
    display {
        type: "line"
        color: "blue"
    }
    calculate() {
        double prices[] = close();
        double n = length(prices);
        double result[] = create_array(n);
        for (int i = period - 1; i < n; i += 1) {
            double total = 0;
            for (int j = 0; j < period; j += 1) {
                total += prices[i - j];
            }
            result[i] = total / period;
        }
        return result;
    }
}
)";

// Opens with a line comment and has no display block, so both must be acceptable to the parser.
// The n > 0 test guards prices[0] when there are no bars, and the loop starts at 1 because each
// value needs result[i - 1]. With period 20, k is 2 / 21.
inline constexpr std::string_view kEmaSource = R"(// Exponential moving average, seeded with the first close.
indicator "EMA" {
    parameters {
        int period = 20;
    }
    calculate() {
        double prices[] = close();
        double n = length(prices);
        double result[] = create_array(n);
        double k = 2.0 / (period + 1);
        if (n > 0) {
            result[0] = prices[0];
        }
        for (int i = 1; i < n; i += 1) {
            result[i] = prices[i] * k + result[i - 1] * (1 - k);
        }
        return result;
    }
}
)";

// Covers unary minus, else branches and nested ifs. Up to i == period the averages build up in
// shares of 1 / period, then they are smoothed; at i == period both ifs run, completing the
// averages and writing the first result. A zero loss is handled apart because it is a divisor.
// With gain 1 and loss 0.5 the result is 100 - 100 / 3, about 66.7.
inline constexpr std::string_view kRsiSource = R"(indicator "RSI" {
    parameters {
        int period = 14;
    }
    display {
        separate_window: true
        levels: [30, 70]
        color: "purple"
    }
    calculate() {
        double prices[] = close();
        double n = length(prices);
        double result[] = create_array(n);
        double gain = 0;
        double loss = 0;
        for (int i = 1; i < n; i += 1) {
            double change = prices[i] - prices[i - 1];
            double up = max_of(change, 0);
            double down = max_of(-change, 0);
            if (i <= period) {
                gain += up / period;
                loss += down / period;
            } else {
                gain = (gain * (period - 1) + up) / period;
                loss = (loss * (period - 1) + down) / period;
            }
            if (i >= period) {
                if (loss == 0) {
                    result[i] = 100;
                } else {
                    result[i] = 100 - 100 / (1 + gain / loss);
                }
            }
        }
        return result;
    }
}
)";

// Covers numbered buffers, a state block and a returned list, whose three arrays match outputs: 3.
// The i == 0 branches seed the averages and keep signal_line[i - 1] from being read at index -1.
// Both averages start at prices[0], so the first macd, signal and histogram values are 0.
inline constexpr std::string_view kMacdSource = R"(indicator "MACD" {
    parameters {
        int fast = 12;
        int slow = 26;
        int signal_period = 9;
    }
    display {
        separate_window: true
        outputs: 3
        buffer[0] { name: "MACD"; color: "blue"; }
        buffer[1] { name: "Signal"; color: "orange"; }
        buffer[2] { name: "Histogram"; type: "histogram"; color: "gray"; }
    }
    state {
        persistent double last_signal = 0;
    }
    calculate() {
        double prices[] = close();
        double n = length(prices);
        double macd[] = create_array(n);
        double signal_line[] = create_array(n);
        double histogram[] = create_array(n);
        double fast_ema = 0;
        double slow_ema = 0;
        double kf = 2.0 / (fast + 1);
        double ks = 2.0 / (slow + 1);
        double kg = 2.0 / (signal_period + 1);
        for (int i = 0; i < n; i += 1) {
            if (i == 0) {
                fast_ema = prices[0];
                slow_ema = prices[0];
            } else {
                fast_ema = prices[i] * kf + fast_ema * (1 - kf);
                slow_ema = prices[i] * ks + slow_ema * (1 - ks);
            }
            macd[i] = fast_ema - slow_ema;
            if (i == 0) {
                signal_line[i] = macd[i];
            } else {
                signal_line[i] = macd[i] * kg + signal_line[i - 1] * (1 - kg);
            }
            histogram[i] = macd[i] - signal_line[i];
        }
        return [macd, signal_line, histogram];
    }
}
)";

// Covers a double parameter, fractional widths and two sibling loops that each declare their own
// j. For a period of 2 over prices 1 and 3, mean is 2, squares is 2 and spread is 2 * sqrt(1) = 2,
// giving bands at 4 and 0.
inline constexpr std::string_view kBollingerSource = R"(indicator "Bollinger Bands" {
    parameters {
        int period = 20;
        double deviations = 2.0;
    }
    display {
        type: "line"
        outputs: 3
        buffer[0] { name: "Middle"; color: "blue"; width: 1; }
        buffer[1] { name: "Upper"; color: "red"; width: 1.5; }
        buffer[2] { name: "Lower"; color: "red"; width: 1.5; }
    }
    calculate() {
        double prices[] = close();
        double n = length(prices);
        double middle[] = create_array(n);
        double upper[] = create_array(n);
        double lower[] = create_array(n);
        for (int i = period - 1; i < n; i += 1) {
            double total = 0;
            for (int j = 0; j < period; j += 1) {
                total += prices[i - j];
            }
            double mean = total / period;
            double squares = 0;
            for (int j = 0; j < period; j += 1) {
                double d = prices[i - j] - mean;
                squares += d * d;
            }
            double spread = deviations * sqrt(squares / period);
            middle[i] = mean;
            upper[i] = mean + spread;
            lower[i] = mean - spread;
        }
        return [middle, upper, lower];
    }
}
)";

}  // namespace quintavo::dsl::testing
