// Generated indicators built by rustc and run through the compile and
// execute commands, against an evaluator of their checked programs written
// here: ints, remainders, doubles stored into ints and calls whose arguments
// change variables. Each value the module answers, or the reason it stops,
// must be the evaluator's.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compile_commands.h"
#include "dsl/semantic/analysis.h"
#include "dsl/tokens.h"
#include "support/session_seeds.h"

namespace quintavo::rustengine {
namespace {

using dsl::BinaryOperator;
using dsl::TdslType;
using dsl::TypedExpression;
using dsl::TypedStatement;
using dsl::UnaryOperator;
using K = TdslType::Kind;
namespace fs = std::filesystem;

// Starts with a space because it is appended straight after the name of the operation or value
// that overflowed.
constexpr std::string_view kRange = " left the range -2147483648 to 2147483647";

// Why a run stops: the module's own words.
struct Stop {
    // The test compares this in full, after the execute command's own prefix, so a change of
    // wording in the module has to be made here too.
    std::string reason;
};

// An evaluator of the checked program: ints are 32-bit and every operation
// on them that leaves their range stops the run, as does a remainder by
// zero; a double stored into an int keeps its whole part and stops the run
// when it is not a number, infinite or out of range. Arguments run in
// source order, all of them.
class Evaluator {
public:
    struct Value {
        // Says which field counts: i for an int or a bool (0 or 1), d for a double, array for an
        // array.
        enum class Held { Int, Double, Bool, Array } held = Held::Double;
        // 64 bits wide so that an operation on two 32-bit ints can be done first and checked
        // afterwards: the largest product, -2147483648 times itself, is 2^62 and still fits.
        std::int64_t i = 0;
        double d = 0;
        std::vector<double> array;

        static Value of_int(std::int64_t v) { return {Held::Int, v, 0, {}}; }
        static Value of_double(double v) { return {Held::Double, 0, v, {}}; }
        static Value of_bool(bool v) { return {Held::Bool, v ? 1 : 0, 0, {}}; }
        static Value of_array(std::vector<double> v) { return {Held::Array, 0, 0, std::move(v)}; }
        double number() const { return held == Held::Double ? d : static_cast<double>(i); }
        // NaN differs from 0 and is therefore true.
        bool truth() const { return held == Held::Double ? d != 0 : i != 0; }
    };

    Evaluator(std::vector<double> closes, std::int64_t m) : closes_(std::move(closes)) {
        // Puts the run's m in place before the first statement; the default written in the
        // program's parameters block is not read here.
        vars_["m"] = {Value::of_int(m), K::Int};
    }

    // The returned series, or why the run stopped.
    std::vector<double> run(const dsl::TypedIndicator& indicator) {
        // A Stop thrown by a statement passes through to the caller. Variables and result stay in
        // the object, so each run needs a new Evaluator.
        for (const auto& s : indicator.calculate) {
            if (execute(s)) break;
        }
        return result_;
    }

private:
    struct Variable {
        Value value;
        TdslType type;
    };

    // Takes the exact 64-bit result of an operation. For 2147483647 + 1 it gets 2147483648, which
    // is above the int's maximum, and throws "Integer overflow: an int addition left the range
    // ...".
    static std::int64_t checked_int(std::int64_t v, std::string_view operation) {
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            throw Stop{fmt::format("Integer overflow: an int {}{}", operation, kRange)};
        return v;
    }

    // Converts a value to the declared type of the variable that receives it; declarations and
    // assignments both pass through here, so a variable holds its own type whatever the expression
    // gave.
    static Value stored_as(const Value& v, const TdslType& type) {
        if (type.is(K::Int)) {
            if (v.held != Value::Held::Double) return Value::of_int(v.i);
            // Must come before the range test: NaN compares false with both bounds, so it would
            // pass them and reach the cast, which is undefined for it.
            if (std::isnan(v.d))
                throw Stop{"Invalid int value: a value that is not a number (NaN) was stored into an int"};
            // Truncating an infinity leaves it infinite, so without this line it would be reported
            // as an overflow instead.
            if (std::isinf(v.d)) throw Stop{"Invalid int value: an infinite value was stored into an int"};
            // The fraction goes before the range is tested: 2147483647.5 becomes 2147483647 and is
            // stored, while 3000000000.0 stops the run.
            const double whole = std::trunc(v.d);
            if (whole < -2147483648.0 || whole > 2147483647.0)
                throw Stop{"Integer overflow: a value stored into an int" + std::string(kRange)};
            return Value::of_int(static_cast<std::int64_t>(whole));
        }
        if (type.is(K::Double)) return Value::of_double(v.number());
        if (type.is(K::Bool)) return Value::of_bool(v.truth());
        return v;
    }

    // True once the program has returned.
    bool execute(const TypedStatement& s) {
        using S = TypedStatement;
        if (const auto* e = s.as<S::Expression>()) {
            evaluate(e->expression);
        } else if (const auto* d = s.as<S::VariableDeclaration>()) {
            // A variable declared without a value starts at 0, which stored_as turns into 0.0 or
            // false as its type asks, or as an empty array.
            Value v = Value::of_int(0);
            if (d->initializer) v = evaluate(*d->initializer);
            else if (s.statement_type.is(K::Array)) v = Value::of_array({});
            // Replaces an entry of the same name, so a declaration inside a loop body starts
            // afresh on each pass.
            vars_[d->name] = {stored_as(v, s.statement_type), s.statement_type};
        } else if (const auto* i = s.as<S::If>()) {
            if (evaluate(i->condition).truth()) return block(i->then_branch);
            if (i->else_branch) return block(*i->else_branch);
        } else if (const auto* f = s.as<S::For>()) {
            // The initializer is run as a statement of its own, so its variable lands in vars_ and
            // stays there after the loop.
            if (f->initializer && execute(**f->initializer)) return true;
            // A loop without a condition goes on until its body returns or a Stop is thrown.
            while (!f->condition || evaluate(*f->condition).truth()) {
                if (block(f->body)) return true;
                if (f->update) evaluate(*f->update);
            }
        } else if (const auto* r = s.as<S::Return>()) {
            const Value v = evaluate(*r->value);
            // A single number becomes a series with that number for every candle; an array is
            // taken as it is, whatever its length.
            result_ = v.held == Value::Held::Array ? v.array : std::vector<double>(closes_.size(), v.number());
            return true;
        } else if (const auto* b = s.as<S::Block>()) {
            return block(b->statements);
        } else {
            // Marks the test as failed but lets it go on, so a new kind of statement in the
            // generator shows up here and is not silently skipped.
            ADD_FAILURE() << "a statement the generator does not write";
        }
        return false;
    }

    // Passes a return upwards: the statements after it, here and in the enclosing blocks and
    // loops, are not run.
    bool block(const std::vector<TypedStatement>& list) {
        for (const auto& s : list)
            if (execute(s)) return true;
        return false;
    }

    // Reading outside the array gives NaN and does not stop the run. A fractional index is cut
    // down, so 1.9 reads slot 1, but -0.5 is below 0 and gives NaN. NaN itself is tested by name
    // because the comparisons would let it through to the cast.
    static double element(const std::vector<double>& array, const Value& index) {
        const double at = index.number();
        if (std::isnan(at) || at < 0 || at >= static_cast<double>(array.size())) return std::nan("");
        return array[static_cast<std::size_t>(at)];
    }

    static Value arithmetic(BinaryOperator op, const TdslType& type, const Value& l, const Value& r) {
        // Both the checked type and the values at hand must be free of doubles for the int rules
        // to apply; otherwise the operation is done in doubles and cannot stop the run.
        if (type.is(K::Int) && l.held != Value::Held::Double && r.held != Value::Held::Double) {
            switch (op) {
                case BinaryOperator::Add: return Value::of_int(checked_int(l.i + r.i, "addition"));
                case BinaryOperator::Subtract: return Value::of_int(checked_int(l.i - r.i, "subtraction"));
                case BinaryOperator::Multiply: return Value::of_int(checked_int(l.i * r.i, "multiplication"));
                // The remainder: binary() deals with division before it gets here. The zero test
                // comes first because % by 0 is undefined in C++. The result needs no range check,
                // being no larger in size than the dividend, whose sign it takes: -7 % 3 is -1.
                default:
                    if (r.i == 0) throw Stop{"Integer remainder by zero: an int remainder's divisor was 0"};
                    return Value::of_int(l.i % r.i);
            }
        }
        const double x = l.number(), y = r.number();
        switch (op) {
            case BinaryOperator::Add: return Value::of_double(x + y);
            case BinaryOperator::Subtract: return Value::of_double(x - y);
            case BinaryOperator::Multiply: return Value::of_double(x * y);
            // In doubles a zero divisor gives NaN, where the int remainder above stops the run.
            default: return Value::of_double(std::fmod(x, y));
        }
    }

    Value binary(const TypedExpression::Binary& b, const TdslType& type) {
        // Unlike the arguments of a call, the right side is evaluated only if the left has not
        // settled the answer, so changes it would make to variables may not happen.
        if (b.op == BinaryOperator::And) return Value::of_bool(evaluate(*b.left).truth() && evaluate(*b.right).truth());
        if (b.op == BinaryOperator::Or) return Value::of_bool(evaluate(*b.left).truth() || evaluate(*b.right).truth());
        // Two separate statements fix the order, left before right. An operand can hold a call
        // that changes a variable the other one reads, and C++ does not order the arguments of a
        // single function call.
        const Value l = evaluate(*b.left);
        const Value r = evaluate(*b.right);
        // Comparing as doubles loses nothing for ints, since a double holds every 32-bit value
        // exactly.
        const double x = l.number(), y = r.number();
        switch (b.op) {
            // Division gives a double even between ints: 7 / 2 is 3.5, and 7 / 0 is infinite
            // without stopping the run.
            case BinaryOperator::Divide: return Value::of_double(x / y);
            case BinaryOperator::Equal: return Value::of_bool(x == y);
            case BinaryOperator::NotEqual: return Value::of_bool(x != y);
            case BinaryOperator::Less: return Value::of_bool(x < y);
            case BinaryOperator::Greater: return Value::of_bool(x > y);
            case BinaryOperator::LessEqual: return Value::of_bool(x <= y);
            case BinaryOperator::GreaterEqual: return Value::of_bool(x >= y);
            default: return arithmetic(b.op, type, l, r);
        }
    }

    Value call(const TypedExpression::Call& c) {
        std::vector<Value> args;
        // Each value is copied as its argument is reached. With d at 1, max_of(d, d = d + 0.5)
        // compares 1 with 1.5, although d is 1.5 by the time the comparison is made.
        for (const auto& a : c.arguments) args.push_back(evaluate(a));
        if (c.name == "close") return args.empty() ? Value::of_array(closes_) : Value::of_double(element(closes_, args[0]));
        // The length is a double, which makes a loop test such as i < n a comparison of doubles.
        if (c.name == "length") return Value::of_double(static_cast<double>(args[0].array.size()));
        if (c.name == "create_array") {
            const double n = args[0].number();
            // A zero, negative or NaN size gives an empty array, and a fraction is dropped: 2.7
            // makes 2 slots.
            return Value::of_array(std::vector<double>(n > 0 ? static_cast<std::size_t>(n) : 0, 0.0));
        }
        // Both branches have already run by now, so an assignment in the branch that is not chosen
        // has still taken effect.
        if (c.name == "if_then_else") return Value::of_double(args[0].truth() ? args[1].number() : args[2].number());
        if (c.name == "abs") return Value::of_double(std::fabs(args[0].number()));
        if (c.name == "floor") return Value::of_double(std::floor(args[0].number()));
        // fmax and fmin pass over a NaN: with NaN and 2 the answer is 2. A NaN close can reach
        // them through p[i].
        if (c.name == "max_of") return Value::of_double(std::fmax(args[0].number(), args[1].number()));
        if (c.name == "min_of") return Value::of_double(std::fmin(args[0].number(), args[1].number()));
        ADD_FAILURE() << "a call the generator does not write: " << c.name;
        return Value::of_double(0);
    }

    Value evaluate(const TypedExpression& e) {
        using E = TypedExpression;
        if (const auto* n = e.as<E::Number>()) {
            if (e.expr_type.is(K::Int)) return Value::of_int(static_cast<std::int64_t>(n->value));
            return Value::of_double(n->value);
        }
        // Throws out_of_range for an unknown name; the test catches only Stop, so this would
        // surface as a test failure and not as an expected stop.
        if (const auto* id = e.as<E::Identifier>()) return vars_.at(id->name).value;
        if (const auto* ix = e.as<E::Index>()) {
            // Takes a copy of the array before the index is evaluated, so an index that changes an
            // element does not alter what is read.
            const Value array = evaluate(*ix->array);
            return Value::of_double(element(array.array, evaluate(*ix->index)));
        }
        if (const auto* b = e.as<E::Binary>()) return binary(*b, e.expr_type);
        if (const auto* u = e.as<E::Unary>()) {
            const Value v = evaluate(*u->operand);
            if (u->op == UnaryOperator::Not) return Value::of_bool(!v.truth());
            if (u->op == UnaryOperator::Plus) return v;
            // Negating can leave the range as well: -(-2147483648) would be 2147483648, which
            // stops the run.
            if (v.held != Value::Held::Double && !e.expr_type.is(K::Double))
                return Value::of_int(checked_int(-v.i, "negation"));
            return Value::of_double(-v.number());
        }
        if (const auto* c = e.as<E::Call>()) return call(*c);
        if (const auto* a = e.as<E::Assign>()) {
            Variable& var = vars_.at(a->name);
            const Value v = evaluate(*a->value);
            var.value = stored_as(v, var.type);
            // The assignment's own value is what was stored, not what was computed: assigning 2.7
            // to an int gives 2.
            return var.value;
        }
        if (const auto* a = e.as<E::ArrayElementAssign>()) {
            const Value at = evaluate(*a->index);
            // The old element is read before the right side runs. With e[0] at 1, e[0] +=
            // max_of(e[0] += 2.5, 0) keeps 1 as the old value; the inner assignment gives 3.5 and
            // the outer one stores 4.5. Reading it later would give 7.
            const double old = element(vars_.at(a->name).value.array, at);
            const Value v = evaluate(*a->value);
            // The old value is passed as a double, so a compound assignment to an element takes
            // the double path even when the right side is an int.
            const Value result =
                a->compound ? arithmetic(*a->compound, e.expr_type, Value::of_double(old), v) : v;
            const double stored = result.number();
            auto& array = vars_.at(a->name).value.array;
            const double k = at.number();
            // A write outside the array is dropped without stopping the run, yet the expression
            // still answers the value it would have stored.
            if (!std::isnan(k) && k >= 0 && k < static_cast<double>(array.size()))
                array[static_cast<std::size_t>(k)] = stored;
            return Value::of_double(stored);
        }
        ADD_FAILURE() << "an expression the generator does not write";
        return Value::of_double(0);
    }

    // Also gives the number of candles when a program returns a single number.
    std::vector<double> closes_;
    // One map for the whole program, with no scopes. This is enough because the generator gives
    // each variable it declares a name of its own.
    std::map<std::string, Variable> vars_;
    // Empty unless a return statement was reached.
    std::vector<double> result_;
};

// Indicators of one loop over the candles whose statements mix ints and
// doubles: small numbers mostly, the int's edges now and then.
class ProgramWriter {
public:
    // The seed is the only source of chance here, so one build of the test writes the same
    // programs again when given the same seed.
    explicit ProgramWriter(std::uint64_t seed) : random_(seed) {}

    std::string program() {
        std::string body;
        const int statements = pick(1, 4);
        // Each statement is written at the indent of the loop body in the text below, where a, b,
        // d, e, p, m and i can all be named. The expression writers count on those names and do
        // not track declarations.
        for (int k = 0; k < statements; ++k) body += statement(2, "            ");
        return fmt::format(R"(indicator "Generated" {{
    parameters {{ int m = 3; }}
    calculate() {{
        double p[] = close();
        double n = length(p);
        double out[] = create_array(n);
        double e[] = create_array(2);
        int a = {};
        int b = {};
        double d = {};
        for (int i = 0; i < n; i += 1) {{
{}            out[i] = {};
        }}
        return out;
    }}
}}
)",
                           int_literal(), int_literal(), double_literal(), body, pick(0, 1) ? int_expr(2) : double_expr(2));
    }

private:
    // Both ends are included: pick(0, 5) has six outcomes.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    template <std::size_t N>
    std::string one_of(const std::array<const char*, N>& texts) {
        return texts[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
    }

    std::string int_literal() {
        // Five times in six a small number, so that most runs do not end at once in an overflow.
        if (pick(0, 5) > 0) return one_of(std::array{"0", "1", "2", "3", "7", "10"});
        // Numbers that overflow quickly: 65536 * 65536 is 4294967296, and 2147483647 + 1 is
        // already out of range.
        return one_of(std::array{"65536", "1000000000", "2147483647"});
    }
    std::string double_literal() {
        if (pick(0, 3) > 0) return one_of(std::array{"0.5", "2.5", "0.25", "1.75"});
        // Values around and beyond the int's limits, for storing into ints. The negative one has
        // its own brackets so that it can follow an operator.
        return one_of(std::array{"1000000000000.0", "2147483647.5", "3000000000.0", "(-2147483648.5)"});
    }

    std::string int_expr(int depth) {
        // Depth 0 has to end in a plain name or number, which bounds the recursion; above that,
        // one time in three ends early.
        if (depth == 0 || pick(0, 2) == 0) {
            switch (pick(0, 4)) {
                case 0: return int_literal();
                case 1: return "a";
                case 2: return "b";
                case 3: return "m";
                default: return "i";
            }
        }
        if (pick(0, 6) == 0) return "(-" + int_expr(depth - 1) + ")";
        // The brackets make the parsed tree the one drawn here, whatever the operators'
        // precedence. There is no "/" in the list because a quotient is a double.
        return "(" + int_expr(depth - 1) + one_of(std::array{" + ", " - ", " * ", " % "}) + int_expr(depth - 1) + ")";
    }

    std::string double_expr(int depth) {
        if (depth == 0 || pick(0, 3) == 0) {
            switch (pick(0, 5)) {
                case 0: return double_literal();
                case 1: return "d";
                case 2: return "p[i]";
                case 3: return one_of(std::array{"e[0]", "e[1]"});
                // A quotient of two ints, whose divisor may well be 0, is a source of infinities
                // and NaN that the statements then carry on.
                case 4: return "(" + int_expr(1) + " / " + int_expr(1) + ")";
                // An int where a double is expected, so that the conversion between the two is
                // tried as well.
                default: return int_expr(1);
            }
        }
        switch (pick(0, 4)) {
            case 0: return "if_then_else(" + condition(depth - 1) + ", " + argument(depth - 1) + ", " + argument(depth - 1) + ")";
            case 1: return "max_of(" + argument(depth - 1) + ", " + argument(depth - 1) + ")";
            case 2: return one_of(std::array{"abs(", "floor("}) + double_expr(depth - 1) + ")";
            default:
                // The right side is an int about half the time, which mixes the two types within
                // one operation.
                return "(" + double_expr(depth - 1) + one_of(std::array{" + ", " - ", " * ", " / ", " % "}) +
                       (pick(0, 1) ? double_expr(depth - 1) : int_expr(depth - 1)) + ")";
        }
    }

    // An argument of a call, which may change a variable or an element.
    std::string argument(int depth) {
        // Four draws in six change something, so a call often has arguments that read what a
        // neighbouring argument writes. That makes a wrong order of evaluation visible in the
        // result.
        switch (pick(0, 5)) {
            case 0: return "e[0] += " + double_literal();
            case 1: return "e[1] -= " + int_literal();
            case 2: return "d = d + " + double_literal();
            case 3: return "a += " + int_literal();
            default: return double_expr(depth);
        }
    }

    std::string condition(int depth) {
        // Compares a double with an int. For NaN only != is true, so these conditions also show
        // how each side treats it.
        return "(" + double_expr(depth) + one_of(std::array{" < ", " > ", " == ", " != "}) + int_expr(depth) + ")";
    }

    std::string statement(int depth, const std::string& indent) {
        // An if uses up one level of depth and its branches are written with the rest, so
        // statement(2, ...) nests ifs at most two deep.
        if (depth > 0 && pick(0, 4) == 0) {
            return indent + "if " + condition(1) + " {\n" + statement(depth - 1, indent + "    ") + indent + "} else {\n" +
                   statement(depth - 1, indent + "    ") + indent + "}\n";
        }
        switch (pick(0, 9)) {
            case 0: return indent + "a = " + int_expr(2) + ";\n";
            // Stores a double expression into an int: the fraction is dropped, and NaN, an
            // infinity or a large value stops the run.
            case 1: return indent + "a = " + double_expr(2) + ";\n";
            case 2: return indent + "b += " + int_expr(2) + ";\n";
            case 3: return indent + "b = " + double_expr(2) + ";\n";
            case 4: return indent + "d = " + double_expr(2) + ";\n";
            case 5: return indent + "d += " + int_expr(2) + ";\n";
            case 6: return indent + "e[0] += " + double_expr(2) + ";\n";
            // The divisor may be 0, which leads to the stop for a remainder by zero.
            case 7: return indent + "a %= " + int_expr(1) + ";\n";
            // No expression reads these variables; what counts is that working out the initial
            // value may overflow and stop the run. The counter keeps the names distinct.
            case 8: return indent + fmt::format("int r{} = {};\n", declared_++, int_expr(2));
            default: return indent + "b *= " + double_expr(1) + ";\n";
        }
    }

    std::mt19937_64 random_;
    // Not reset between programs, so the names go on counting up over the life of the writer.
    int declared_ = 0;
};

std::vector<double> closes_of(std::mt19937_64& random) {
    // Holds 0, a negative number, fractions and 1e10, which is too large for an int.
    static constexpr std::array<double, 7> kCloses = {10.5, -3.25, 0, 1e10, 7, 100.75, 2.5};
    std::vector<double> closes;
    for (int k = 0; k < 5; ++k) closes.push_back(kCloses[random() % kCloses.size()]);
    // One set in four has a NaN at some bar.
    if (random() % 4 == 0) closes[random() % closes.size()] = std::nan("");
    return closes;
}

std::string candles_of(const std::vector<double>& closes) {
    std::vector<Candle> candles;
    // Only the close varies, as the programs in this file read nothing else of a candle; the first
    // field counts up from 1.
    for (std::size_t k = 0; k < closes.size(); ++k)
        candles.push_back({static_cast<std::int64_t>(k) + 1, 1, 2, 0.5, closes[k], 100});
    return runtime::serialize_candle(candles);
}

// For the trace of a failing case, so that the closes can be read off and tried again.
std::string shown(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t k = 0; k < values.size(); ++k) out += (k ? ", " : "") + fmt::format("{}", values[k]);
    return out + "]";
}

class GeneratedPrograms : public test::CompileCommands {};

TEST_F(GeneratedPrograms, ModulesAnswerWhatTheCheckedProgramMeans) {
    start(real_compiler());
    fs::create_directories(workspace());
    const dsl::KeywordTable keywords = dsl::build_keyword_table();
    for (const auto& run : quintavo::testing::session_runs(2, 3)) {
        SCOPED_TRACE(run.replay);
        ProgramWriter writer(run.seed);
        // The closes have a generator of their own, derived from the same seed, so the number of
        // closes drawn does not shift which programs are written.
        std::mt19937_64 random(run.seed * 7919 + 1);
        for (std::size_t step = 0; step < run.steps; ++step) {
            const std::string source = writer.program();
            SCOPED_TRACE(source);
            // The evaluator works on this checked program while the compile command gets the
            // source text, so the two share no generated code. The pointer taken below points into
            // checked, which has to outlive the loops.
            auto checked = dsl::analyze_tdsl(keywords, source);
            ASSERT_TRUE(checked) << dsl::to_string(checked.error());
            const auto* indicator = checked->items.front().as<dsl::TypedIndicator>();
            ASSERT_NE(indicator, nullptr);
            // Every step uses the same file name, so the executions below must run the module just
            // built; values from the previous step's module would fail the comparison.
            const Json report = compile(source, "generated.tdsl");
            ASSERT_EQ(report["success"], true) << report.dump(2);
            for (int set = 0; set < 2; ++set) {
                const std::vector<double> closes = closes_of(random);
                // The default 3, then 0, which makes a remainder by m stop, and -1 for a negative
                // operand.
                for (const std::int64_t m : {3, 0, -1}) {
                    SCOPED_TRACE(fmt::format("m = {}, closes {}", m, shown(closes)));
                    std::optional<Stop> stop;
                    std::vector<double> expected;
                    try {
                        // The expected answer is worked out first: a Stop leaves expected empty
                        // and decides which of the two checks below applies.
                        expected = Evaluator(closes, m).run(*indicator);
                    } catch (const Stop& s) {
                        stop = s;
                    }
                    const Outcome outcome = execute("generated.tbc", {{"m", m}}, candles_of(closes));
                    if (stop) {
                        EXPECT_FALSE(outcome.ok) << outcome.value;
                        EXPECT_EQ(outcome.value, "Execution failed: Failed to call WASM calculate function: " +
                                                     stop->reason);
                        // A stopped run has no record, hence no values to compare.
                        continue;
                    }
                    const Json record = record_of(outcome);
                    ASSERT_TRUE(record.is_object()) << outcome.value;
                    const Json& values = record["values"];
                    // An ASSERT, because the loop below indexes values by the expected length.
                    ASSERT_EQ(values.size(), expected.size()) << record.dump();
                    for (std::size_t k = 0; k < expected.size(); ++k) {
                        // The record holds no infinity or NaN: each is null there.
                        if (!std::isfinite(expected[k])) {
                            EXPECT_TRUE(values[k].is_null()) << "bar " << k << ": " << values[k];
                        } else {
                            // Exact equality with no tolerance: a module that rounds differently
                            // or reorders operations on doubles fails here.
                            EXPECT_TRUE(values[k].is_number() && values[k].get<double>() == expected[k])
                                << "bar " << k << ": " << values[k] << " where " << expected[k] << " was due";
                        }
                    }
                }
            }
        }
    }
}


// Arrays a module builds where it returns them (in its output buffer) answer
// what the same arrays copied there at the return answer: the slots they do
// not write are 0 even over a buffer pre-loaded from an earlier run of the
// batch's incremental form (start index above 0) or left by an earlier run
// from index 0, an array that does not fit
// its series is cut at the series' end, and a shorter one leaves the rest of
// its series 0.
TEST_F(GeneratedPrograms, ArraysBuiltWhereTheyAreReturnedAnswerAsCopiedOnes) {
    start(real_compiler());
    fs::create_directories(workspace());
    struct Case {
        std::string name;
        std::string body;
        std::vector<double> closes;        // of the run before
        std::vector<std::vector<double>> before;  // its series
        std::vector<std::vector<double>> after;   // over closes {1, 12, 1}, pre-loaded from the run before
    };
    // Writes r only where the close is above 10. Over {1, 12, 1} that is slot 1 alone, so slots 0
    // and 2 show what the buffer held: 0 if it was cleared, 11 and 13 if the earlier run shows
    // through.
    const std::string above = "    for (int i = 0; i < length(p); i += 1) { if (p[i] > 10) { r[i] = p[i]; } }\n";
    // In "three", longer has 5 slots holding 1 to 5 and is cut to {1, 2, 3}. shorter has 2 slots:
    // over {11, 12, 13} both become 5 and the missing third reads 0, and over {1, 12, 1} only slot
    // 1 does, giving {0, 5, 0}.
    const std::vector<Case> cases = {
        {"one",
         "    double r[] = create_array(length(p));\n" + above + "    return r;\n",
         {11, 12, 13}, {{11, 12, 13}}, {{0, 12, 0}}},
        {"early",  // a second return: copied as written
         "    double r[] = create_array(length(p));\n" + above +
             "    if (length(p) > 100) { return p; }\n    return r;\n",
         {11, 12, 13}, {{11, 12, 13}}, {{0, 12, 0}}},
        {"three",
         "    double r[] = create_array(length(p));\n" + above +
             "    double longer[] = create_array(length(p) + 2);\n"
             "    for (int i = 0; i < length(longer); i += 1) { longer[i] = i + 1; }\n"
             "    double shorter[] = create_array(length(p) - 1);\n"
             "    for (int i = 0; i < length(shorter); i += 1) { if (p[i] > 10) { shorter[i] = 5; } }\n"
             "    return [r, longer, shorter];\n",
         {11, 12, 13}, {{11, 12, 13}, {1, 2, 3}, {5, 5, 0}}, {{0, 12, 0}, {1, 2, 3}, {0, 5, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = "indicator \"" + c.name + "\" {\n    calculate() {\n    double p[] = close();\n" +
                                   c.body + "    }\n}\n";
        const Json report = compile(source, c.name + ".tdsl");
        ASSERT_EQ(report["success"], true) << report.dump(2);
        const std::string tbc = c.name + ".tbc";
        // Brings both shapes of record to a list of series: several come under "series", a single
        // one under "values".
        const auto series_of = [](const Json& record) {
            std::vector<std::vector<double>> out;
            if (record["series"].is_array())
                for (const auto& s : record["series"]) out.push_back(s.get<std::vector<double>>());
            else out.push_back(record["values"].get<std::vector<double>>());
            return out;
        };
        // All three closes are above 10, so every slot of r is filled with something other than 0,
        // and a leftover would show in the runs that follow.
        EXPECT_EQ(series_of(record_of(execute(tbc, Json::object(), candles_of(c.closes), "IN"))), c.before);
        // Uses the same file, parameters, symbol and timeframe as the run before, so that it
        // follows on from that run's series.
        const Outcome batch = commands_.call(
            "batch_execute_indicators",
            {{"requests", Json::array({{{"tbc_path", tbc}, {"parameters", Json::object()}, {"start_index", 1}}})},
             {"symbol", "IN"},
             {"timeframe", "M1"},
             {"ohlcvData", candles_of({1, 12, 1})}});
        ASSERT_TRUE(batch.ok) << batch.value;
        // Checks the shape first, because the next line indexes into the answer and a failed
        // request would have no "Ok" entry.
        ASSERT_TRUE(batch.value.is_array() && batch.value.size() == 1 && batch.value[0].contains("Ok")) << batch.value;
        EXPECT_EQ(series_of(batch.value[0]["Ok"]), c.after);
        // From index 0 again, over the instances those runs left behind.
        for (int again = 0; again < 3; ++again)
            EXPECT_EQ(series_of(record_of(execute(tbc, Json::object(), candles_of({1, 12, 1}), "IN"))), c.after);
    }
}

}  // namespace
}  // namespace quintavo::rustengine
