#include "dsl/rustengine/loop_analysis.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dsl/semantic/analysis.h"
#include "typed_builder.h"

namespace quintavo::rustengine {
namespace {

using dsl::TdslType;
using dsl::TypedStatement;
using S = TypedStatement;

std::string index_text(const std::string& counter, const IndexForm& form) {
    std::string other;
    if (const auto* k = std::get_if<std::int64_t>(&form.other)) other = std::to_string(*k);
    if (const auto* v = std::get_if<std::string>(&form.other)) other = *v;
    switch (form.shape) {
        case IndexForm::Shape::Counter: break;
        case IndexForm::Shape::CounterPlus: return counter + " + " + other;
        case IndexForm::Shape::CounterMinus: return counter + " - " + other;
        case IndexForm::Shape::PlusCounter: return other + " + " + counter;
        case IndexForm::Shape::MinusCounter: return other + " - " + counter;
    }
    return counter;
}

// "-" for a loop that is not counted; else its condition, then each access
// the counter decides ("r[i]=" for an assignment).
std::string describe(const std::optional<CountedLoop>& loop) {
    if (!loop) return "-";
    std::string out = fmt::format("{} {} ..:", loop->counter, loop->inclusive ? "<=" : "<");
    for (const auto& access : loop->accesses) {
        const bool sets = std::holds_alternative<const dsl::TypedExpression::ArrayElementAssign*>(access.node);
        out += fmt::format(" {}[{}]{}", access.array, index_text(loop->counter, access.index), sets ? "=" : "");
    }
    return out;
}

// The checked indicator of `body` (one int parameter, period), its loops in
// source order (outer before inner) and the declared type of every name.
class Analyzed {
public:
    explicit Analyzed(std::string_view body) {
        const std::string source = fmt::format(
            "indicator \"T\" {{\n    parameters {{ int period = 3; }}\n    calculate() {{\n{}\n    }}\n}}\n", body);
        auto program = dsl::analyze_tdsl(dsl::build_keyword_table(), source);
        if (!program) {
            error_ = dsl::to_string(program.error());
            return;
        }
        program_ = std::move(*program);
        const auto* indicator = program_.items.at(0).as<dsl::TypedIndicator>();
        for (const auto& p : indicator->parameters) types_.emplace(p.name, p.param_type);
        walk(indicator->calculate);
    }

    Analyzed(const Analyzed&) = delete;  // the loops point into the program
    Analyzed& operator=(const Analyzed&) = delete;

    const std::string& error() const { return error_; }

    // The analysis of each loop, with the declared names as the variables
    // where it stands.
    std::vector<std::optional<CountedLoop>> loops() const {
        const VariableTypes variables = [this](const std::string& name) -> const TdslType* {
            auto found = types_.find(name);
            return found == types_.end() ? nullptr : &found->second;
        };
        std::vector<std::optional<CountedLoop>> out;
        for (const auto* loop : loops_) out.push_back(counted_loop(*loop, variables));
        return out;
    }

private:
    void declare(const TypedStatement& s) {
        if (const auto* d = s.as<S::VariableDeclaration>()) types_.emplace(d->name, s.statement_type);
    }
    void walk(const std::vector<TypedStatement>& list) {
        for (const auto& s : list) {
            declare(s);
            if (const auto* i = s.as<S::If>()) {
                walk(i->then_branch);
                if (i->else_branch) walk(*i->else_branch);
            }
            if (const auto* b = s.as<S::Block>()) walk(b->statements);
            if (const auto* w = s.as<S::While>()) walk(w->body);
            if (const auto* f = s.as<S::For>()) {
                loops_.push_back(f);
                if (f->initializer) declare(**f->initializer);
                walk(f->body);
            }
        }
    }

    std::string error_;
    dsl::TypedProgram program_;
    std::vector<const S::For*> loops_;
    std::map<std::string, TdslType> types_;
};

std::vector<std::string> described_loops(std::string_view body) {
    const Analyzed analyzed(body);
    EXPECT_EQ(analyzed.error(), "");
    std::vector<std::string> out;
    for (const auto& loop : analyzed.loops()) out.push_back(describe(loop));
    return out;
}

// Which loops are counted, and which of their element accesses have an
// index the counter decides over an array whose length the loop keeps.
TEST(LoopAnalysis, CountedLoopsAndTheIndicesTheirCounterDecides) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> loops;
    };
    const std::string prelude = "double p[] = close();\ndouble n = length(p);\ndouble r[] = create_array(n);\n"
                                "double m = 2;\nint k = 2;\ndouble s = 0;\n";
    const std::vector<Case> cases = {
        // Counted loops and every index form.
        {"a recurrence", "for (int i = 1; i < n; i += 1) { r[i] = p[i] + r[i - 1]; }",
         {"i < ..: p[i] r[i - 1] r[i]="}},
        {"offsets by a number and by an unchanged variable",
         "for (int i = 0; i < period; i += 1) { s += p[i + 2] + p[i - 2] + p[i + k] + p[i - k] + p[k + i] + p[k - i]; }",
         {"i < ..: p[i + 2] p[i - 2] p[i + k] p[i - k] p[k + i] p[k - i]"}},
        {"<= as the condition", "for (int i = 0; i <= period; i += 1) { r[i] = p[i]; }", {"i <= ..: p[i] r[i]="}},
        {"bounds of the candle count and lengths",
         "for (int i = 0; i < candle_count(); i += 1) { s += p[i]; }\n"
         "for (int i = 0; i < length(close()) - 1; i += 1) { s += p[i + 1]; }\n"
         "for (int i = 0; i < length(p) + k; i += 1) { s += p[i]; }",
         {"i < ..: p[i]", "i < ..: p[i + 1]", "i < ..: p[i]"}},
        {"a continue keeps the loop counted", "for (int i = 0; i < period; i += 1) { if (i == 2) { continue; } s += p[i]; }",
         {"i < ..: p[i]"}},
        {"element assignments keep an array's length",
         "for (int i = 0; i < 9; i += 1) { r[i] = p[i]; r[i + 1] = r[i] * 2; }",
         {"i < ..: p[i] r[i] r[i]= r[i + 1]="}},

        // Indices the counter does not decide alone.
        {"other index forms",
         "for (int i = 0; i < period; i += 1) { s += p[i * 2] + p[2 + i] + p[i + m] + p[i + 0.5] + p[p[i]] + p[i - period]; }",
         {"i < ..: p[i] p[i - period]"}},
        {"an offset the loop assigns", "for (int i = 0; i < period; i += 1) { s += p[k - i]; k = k + 1; }", {"i < ..:"}},
        {"an offset the loop steps", "for (int i = 0; i < period; i += 1) { s += p[i + k]; k += 1; }", {"i < ..:"}},
        {"an offset the loop declares", "for (int i = 0; i < period; i += 1) { int j = 1; s += p[i + j]; }",
         {"i < ..:"}},
        {"a compound element assignment", "for (int i = 0; i < 5; i += 1) { r[i] += 1; }", {"i < ..:"}},

        // Arrays whose length the loop may change.
        {"an array given a new value", "for (int i = 0; i < 5; i += 1) { s += p[i]; p = open(); }", {"i < ..:"}},
        {"an array made anew", "for (int i = 0; i < 9; i += 1) { r[i] = p[i]; r = create_array(3); }",
         {"i < ..: p[i]"}},
        {"an array the loop declares", "for (int i = 0; i < period; i += 1) { double q[] = close(); s += q[i] + p[i]; }",
         {"i < ..: p[i]"}},

        // A loop inside: the outer loop is counted with no accesses.
        {"a nested loop",
         "for (int i = 3; i < n; i += 1) { double t = 0; for (int j = 0; j < 4; j += 1) { t += p[i - j]; } r[i] = t; }",
         {"i < ..:", "j < ..: p[i - j]"}},

        // Loops that are not counted.
        {"a step of two", "for (int i = 0; i < period; i += 2) { s += p[i]; }", {"-"}},
        {"a falling counter", "for (int i = 9; i > 0; i -= 1) { s += p[i]; }", {"-"}},
        {"a counter the body writes", "for (int i = 0; i < period; i += 1) { s += p[i]; i = i + 1; }", {"-"}},
        {"a bound the body writes", "int b = 5;\nfor (int i = 0; i < b; i += 1) { s += p[i]; b = b - 1; }", {"-"}},
        {"a bound the body declares again", "int b = 5;\nfor (int i = 0; i < b; i += 1) { int b = 1; s += p[i]; }",
         {"-"}},
        {"a product as bound", "for (int i = 0; i < period * 2; i += 1) { s += p[i]; }", {"-"}},
        {"a condition on another name", "int j = 0;\nfor (int i = 0; j < period; i += 1) { s += p[i]; }", {"-"}},
        {"a double counter", "for (double i = 0; i < period; i += 1) { s += p[i]; }", {"-"}},
        {"no update", "for (int i = 0; i < period;) { s += p[i]; }", {"-"}},
        {"a break", "for (int i = 0; i < period; i += 1) { s += p[i]; if (s > 10) { break; } }", {"-"}},
        {"a return", "for (int i = 0; i < period; i += 1) { if (s > 10) { return s; } s += p[i]; }", {"-"}},
        {"a break of a nested loop only",
         "for (int i = 0; i < period; i += 1) { while (s < 10) { s += 1; break; } }", {"i < ..:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(described_loops(prelude + c.body + "\nreturn s;"), c.loops) << c.body;
    }
}

// The source language has no ++, but checked trees may step with it: i++
// and ++i count the loop as i += 1 does, and a step of an offset or of the
// counter changes it as an assignment would.
TEST(LoopAnalysis, IncrementsStepLikeAdditions) {
    using namespace tb;
    const VariableTypes variables = [](const std::string& name) -> const TdslType* {
        static const std::map<std::string, TdslType> types = {{"i", K::Int}, {"k", K::Int}, {"p", doubles()}};
        auto found = types.find(name);
        return found == types.end() ? nullptr : &found->second;
    };
    auto loop = [](TypedExpression update, Body body) {
        auto s = for_(decl("i", K::Int, num(0)), lt(id("i"), num(5)), std::move(update), std::move(body));
        return *s.as<S::For>();
    };
    auto read = [](TypedExpression index) { return expr(at(id("p", doubles()), std::move(index))); };
    auto plus_k = [] { return bin(id("i"), BinaryOperator::Add, id("k"), K::Int); };
    struct Case {
        const char* name;
        S::For loop;
        std::string expected;
    };
    const Case cases[] = {
        {"i++", loop(un(UnaryOperator::PostIncrement, id("i"), K::Int), {read(id("i"))}), "i < ..: p[i]"},
        {"++i", loop(un(UnaryOperator::PreIncrement, id("i"), K::Int), {read(plus_k())}), "i < ..: p[i + k]"},
        {"i-- is no step up", loop(un(UnaryOperator::PostDecrement, id("i"), K::Int), {read(id("i"))}), "-"},
        {"k++ in the body", loop(inc("i"), {read(plus_k()), expr(un(UnaryOperator::PostIncrement, id("k"), K::Int))}),
         "i < ..:"},
        {"++i in the body", loop(inc("i"), {expr(un(UnaryOperator::PreIncrement, id("i"), K::Int))}), "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(counted_loop(c.loop, variables)), c.expected) << c.name;
}

// The extent of an index over the counter's first and last values decides
// whether the loop's entry finds every pass inside the array.
TEST(LoopAnalysis, IndexExtentsOverTheCounterDecideTheEntryCheck) {
    struct Case {
        const char* index;
        std::int64_t first, last, other;
        std::int64_t length;
        std::pair<std::int64_t, std::int64_t> extent;
        bool inside;
    };
    const Case cases[] = {
        {"i", 0, 4, 0, 5, {0, 4}, true},
        {"i", 0, 4, 0, 4, {0, 4}, false},  // the last pass is past the end
        {"i - 1", 0, 4, 1, 9, {-1, 3}, false},  // the first pass is before the start
        {"i + 2", 1, 4, 2, 7, {3, 6}, true},
        {"i + k", 0, 4, 3, 7, {3, 7}, false},
        {"i - k", 3, 9, 3, 7, {0, 6}, true},
        {"k + i", 0, 4, 5, 10, {5, 9}, true},
        {"k - i", 0, 4, 9, 10, {5, 9}, true},
        {"k - i", 0, 4, 3, 10, {-1, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const Analyzed analyzed(fmt::format("double p[] = close();\nint k = 1;\ndouble s = 0;\n"
                                            "for (int i = 0; i < 5; i += 1) {{ s += p[{}]; }}\nreturn s;",
                                            c.index));
        ASSERT_EQ(analyzed.error(), "");
        const auto loops = analyzed.loops();
        ASSERT_EQ(loops.size(), 1u);
        ASSERT_TRUE(loops[0]);
        ASSERT_EQ(loops[0]->accesses.size(), 1u);
        const auto extent = loops[0]->accesses[0].index.extent(c.first, c.last, c.other);
        EXPECT_EQ(extent, c.extent);
        EXPECT_EQ(extent.first >= 0 && extent.second < c.length, c.inside);
    }
}

// What a body changes, nested statements and a loop's own parts included:
// the generator reads an unchanged candle column where it lies, and takes a
// name as fixed only when the body neither writes it nor declares it twice.
TEST(LoopAnalysis, BodyWritesListWhatTheBodyChanges) {
    auto program = dsl::analyze_tdsl(dsl::build_keyword_table(),
                                     "indicator \"T\" {\n calculate() {\n"
                                     "double p[] = close();\ndouble r[] = create_array(5);\nint k = 0;\n"
                                     "for (int i = 0; i < 5; i += 1) { r[i] = p[i]; k += 1; }\n"
                                     "if (k > 1) { double t = 1; r[0] = t; } else { double t = 2; r[1] = t; }\n"
                                     "return r;\n}\n}\n");
    ASSERT_TRUE(program) << dsl::to_string(program.error());
    const auto writes = body_writes(program->items.at(0).as<dsl::TypedIndicator>()->calculate);
    EXPECT_EQ(writes.written, (std::set<std::string>{"i", "k", "r"}));
    EXPECT_EQ(writes.declared, (std::map<std::string, int>{{"i", 1}, {"k", 1}, {"p", 1}, {"r", 1}, {"t", 2}}));
    EXPECT_EQ(writes.replaced, (std::set<std::string>{"i", "k", "p", "r", "t"}));
    EXPECT_EQ(writes.reads.size(), 1u);  // p[i]
    EXPECT_EQ(writes.sets.size(), 3u);   // r[i], r[0], r[1]
    EXPECT_TRUE(writes.loops);
    EXPECT_TRUE(writes.fixed("p"));
    for (const char* name : {"i", "k", "r", "t"}) EXPECT_FALSE(writes.fixed(name)) << name;
}


// Which arrays a body may build where it returns them: "name@position" for
// each, in declaration order; the series count decides how many of the
// return's values count (fewer than two: the first only).
TEST(LoopAnalysis, ArraysBuiltWhereTheyAreReturned) {
    struct Case {
        const char* body;
        std::size_t series;
        std::vector<std::string> built;
    };
    const std::string make = "double p[] = close();\ndouble a[] = create_array(length(p));\n"
                             "double b[] = create_array(3);\n";
    const std::vector<Case> cases = {
        {"return a;", 1, {"a@0"}},
        {"a[0] = 1; for (int i = 0; i < 3; i += 1) { b[i] = a[0]; }\nreturn [a, b];", 2, {"a@0", "b@1"}},
        {"return [b, p, a];", 3, {"a@2", "b@0"}},
        {"return [a, b];", 1, {"a@0"}},               // one series: b is not returned
        {"return [a, a];", 2, {}},                    // twice
        {"if (p[0] > 1) { return b; }\nreturn a;", 1, {}},  // not the only return
        {"a = b;\nreturn a;", 1, {}},                 // a new value
        {"return p;", 1, {}},                         // a column, not made here
        {"double c[] = close();\nreturn c;", 1, {}},  // not create_array
        {"{ double c[] = create_array(2); }\nreturn a;", 1, {"a@0"}},
        {"return [a, b[0] = 2];", 2, {}},             // a value that changes b
        {"return length(a);", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto program = dsl::analyze_tdsl(dsl::build_keyword_table(),
                                         "indicator \"T\" {\n calculate() {\n" + make + c.body + "\n}\n}\n");
        ASSERT_TRUE(program) << dsl::to_string(program.error());
        const auto& body = program->items.at(0).as<dsl::TypedIndicator>()->calculate;
        const auto arrays = in_place_arrays(body, c.series);
        std::vector<std::string> built;
        for (const auto& s : body)
            if (const auto* d = s.as<S::VariableDeclaration>())
                if (const auto found = arrays.find(d); found != arrays.end())
                    built.push_back(fmt::format("{}@{}", d->name, found->second));
        EXPECT_EQ(built, c.built);
    }
}

}  // namespace
}  // namespace quintavo::rustengine
