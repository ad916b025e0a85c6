/*
 * Checks the generator that turns typed TDSL programs into Rust source, from the exact text it
 * writes up to the numbers the built code computes. Programs come either from typed_builder calls,
 * which set each type by hand and so can hold forms the checker refuses, or from TDSL text passed
 * through the analyzer. The text checks search the generated source for fragments. The run checks
 * hand a batch of sources to a native harness, which calls each calculate on ten candles and a
 * 50-slot buffer, and compare slots. A few more build real wasm modules with rustc and inspect
 * their exports. Helpers near the top are shared by the later tests, so a change to
 * indicator_source or items_of reaches many expectations.
 */
#include "dsl/rustengine/rust_generator.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "dsl/rustengine/compile_pipeline.h"
#include "dsl/rustengine/compiler.h"
#include "dsl/tbc/keys.h"
#include "dsl/semantic/analysis.h"
#include "native_harness.h"
#include "support/temp_home.h"
#include "toolchain_support.h"
#include "typed_builder.h"
#include "wasm_inspect.h"

namespace quintavo::rustengine {
namespace {
using namespace tb;
namespace fs = std::filesystem;
using BO = BinaryOperator;
using UO = UnaryOperator;

std::string generate(dsl::TypedProgram program) {
    // A failed generation is recorded without stopping the test, and the caller goes on with an
    // empty string. The streamed error() is evaluated just when the check fails, so it is read
    // from a failed result alone.
    auto source = generate_rust_source(std::move(program));
    EXPECT_TRUE(source) << source.error();
    return source.value_or("");
}

// The text before the helpers, which every module carries unchanged.
std::string items_of(const std::string& source) {
    // When the marker is not found, find gives npos and substr keeps the whole source. Checks that
    // some text is absent depend on this cut: tdsl_tick_n, for one, is a helper's name and would
    // be found in its own definition.
    return source.substr(0, source.find("\n// Helpers of the generated code"));
}

// ---- text forms ---------------------------------------------------------------

TEST(RustGenerator, ProgramLayoutAndCalculatePrologue) {
    const std::string source = generate(indicator("Close", {}, {ret(call("close", {}, doubles()))}));
    // The whole text is compared, not fragments of it. The five column pointers share the type
    // *const f64, so two swapped arguments would still compile and a caller, which passes them by
    // position, would silently feed highs as lows. Note that the columns come in the order closes,
    // highs, lows, opens, volumes.
    EXPECT_EQ(items_of(source),
              "// Generated from YOUR TDSL code - zero hardcoding\n"
              "// This is a 1:1 translation of your logic\n"
              "// Compiled to WebAssembly for cross-platform execution\n"
              "\n"
              "#![allow(unused, unused_parens, unreachable_code, non_snake_case, unused_unsafe, while_true, "
              "arithmetic_overflow, unconditional_panic, overflowing_literals)]\n"
              "\n"
              "// Indicator: Close\n"
              "#[no_mangle]\n"
              "pub extern \"C\" fn calculate(\n"
              "    closes_ptr: *const f64,\n"
              "    highs_ptr: *const f64,\n"
              "    lows_ptr: *const f64,\n"
              "    opens_ptr: *const f64,\n"
              "    volumes_ptr: *const f64,\n"
              "    data_len: i32,\n"
              "    result_ptr: *mut f64,\n"
              "    buffer_size: i32,\n"
              "    start_index: i32,\n"
              ") {\n"
              "    unsafe {\n"
              "        let data_len = data_len as usize;\n"
              "        let buffer_size = buffer_size as usize;\n"
              "        let start_index = start_index as usize;\n"
              "        let chart_closes = std::slice::from_raw_parts(closes_ptr, data_len);\n"
              "        let chart_highs = std::slice::from_raw_parts(highs_ptr, data_len);\n"
              "        let chart_lows = std::slice::from_raw_parts(lows_ptr, data_len);\n"
              "        let chart_opens = std::slice::from_raw_parts(opens_ptr, data_len);\n"
              "        let chart_volumes = std::slice::from_raw_parts(volumes_ptr, data_len);\n"
              "        let output_buffer = std::slice::from_raw_parts_mut(result_ptr, buffer_size);\n"
              "        \n"
              "        let mut tdsl_steps: u64 = 0;\n"
              "        // Your TDSL calculate() function:\n"
              "        let return_value = chart_closes;\n"
              "        // Copy result array to output buffer\n"
              "        for (idx, &value) in return_value.iter().enumerate() {\n"
              "            if idx < output_buffer.len() {\n"
              "                output_buffer[idx] = value;\n"
              "            }\n"
              "        }\n"
              "        return;\n"
              "    }\n"
              "}\n"
              "\n");
}

TEST(RustGenerator, ParametersFollowTheirParameterTypes) {
    // One parameter of each supported kind, plus one named with a Rust keyword. A String takes two
    // arguments, pointer and length, and a Datetime arrives as f64 and is cast to u64. The
    // defaults 14 and "close" do not show up in the expected text: the values come from the
    // arguments.
    const std::string source = generate(indicator(
        "P",
        {param("period", K::Int, num(14)), param("source", K::String, str("close")), param("factor", K::Double),
         param("flag", K::Bool), param("since", K::Datetime), param("type", K::Int)},
        {}));
    // Two long fragments rather than one per parameter, so that the order is checked too. The
    // first starts at start_index, which pins the indicator's own parameters right behind the nine
    // fixed ones. The second shadows each argument with a mutable local, since TDSL code may
    // assign to its parameters.
    for (const char* line :
         {"    start_index: i32,\n    period: i32,\n    source_ptr: *const u8,\n    source_len: i32,\n"
          "    factor: f64,\n    flag: bool,\n    since: f64,\n    tdsl_type: i32,\n) {\n",
          "        // Convert parameters from WASM arguments:\n"
          "        let mut period: i32 = period;\n"
          "        let mut source = unsafe {\n"
          "            let slice = std::slice::from_raw_parts(source_ptr, source_len as usize);\n"
          "            String::from_utf8_lossy(slice).to_string()\n"
          "        };\n"
          "        let mut factor: f64 = factor;\n"
          "        let mut flag: bool = flag;\n"
          "        let mut since: u64 = (since as u64);\n"
          "        let mut tdsl_type: i32 = tdsl_type;\n        \n"}) {
        EXPECT_NE(source.find(line), std::string::npos) << line << "\n---\n" << source;
    }
}

TEST(RustGenerator, ExpressionAndStatementForms) {
    struct Case {
        const char* name;
        Body body;
        std::string line;
    };
    // The types in the tree decide the text: here num(...) without a type counts as Int and
    // dbl(...) as Double. So 7 / 2 on ints has both sides cast to f64, while n + 1 stays in i32
    // and goes through a helper that watches the range. An int literal beside a double is written
    // as 2.0, because Rust does not mix the two in arithmetic.
    const std::vector<Case> cases = {
        {"int division is a double division",
         {decl("a", K::Int, num(7)), decl("b", K::Int, num(2)),
          decl("q", K::Double, bin(id("a"), BO::Divide, id("b"), K::Double))},
         "let mut q: f64 = (a as f64) / (b as f64);"},
        {"a double times an int literal", {decl("x", K::Double, dbl(1.5)), expr(assign("x", bin(id("x", K::Double), BO::Multiply, num(2), K::Double)))},
         "x = x * 2.0;"},
        {"int sum stays int, and stops the call past the int's range",
         {decl("n", K::Int, num(1)), expr(assign("n", bin(id("n"), BO::Add, num(1), K::Int)))},
         "n = tdsl_add_i32(n, 1);"},
        {"an int remainder stays an int, converted where a double takes it",
         {decl("n", K::Int, num(7)), decl("r", K::Double, bin(id("n"), BO::Modulo, num(2), K::Int))},
         "let mut r: f64 = tdsl_rem_i32(n, 2) as f64;"},
        {"an int remainder into an int",
         {decl("n", K::Int, num(7)), decl("r", K::Int, bin(id("n"), BO::Modulo, num(2), K::Int))},
         "let mut r: i32 = tdsl_rem_i32(n, 2);"},
        {"a double stored into an int is checked",
         {decl("n", K::Int, num(7)), expr(assign("n", dbl(2.5)))},
         "n = tdsl_to_i32(2.5);"},
        {"a double index", {decl("d", K::Double, dbl(1)), ret(at(call("close", {}, doubles()), id("d", K::Double)))},
         "let return_value = tdsl_at_f64(&(chart_closes), tdsl_index(d));"},
        {"int literal for an int", {decl("x", K::Int, num(14.0))}, "let mut x: i32 = 14;"},
        {"zero values",
         {decl("d", K::Double), decl("s", K::String), decl("a", doubles()), decl("t", K::Datetime)},
         "let mut d: f64 = 0.0;\n        let mut s: String = String::new();\n"
         "        let mut a: Vec<f64> = Vec::<f64>::new();\n        let mut t: u64 = 0u64;"},
        {"placeholder writes nothing", {expr(num(0, K::Void)), decl("after", K::Int, num(1))},
         "// Your TDSL calculate() function:\n        let mut after: i32 = 1;"},
        {"string literal escapes", {decl("s", K::String, str("a\"b\\c\n"))},
         "let mut s: String = \"a\\\"b\\\\c\\n\".to_string();"},
        {"numeric condition compares with zero", {decl("n", K::Int, num(3)), if_(id("n"), {ret(num(1))})},
         "if (n != 0) {"},
        {"post increment", {decl("i", K::Int, num(0)), expr(un(UO::PostIncrement, id("i"), K::Int))},
         "({ let tdsl_old = i; i = tdsl_add_i32(tdsl_old, 1); tdsl_old });"},
        {"keyword names are prefixed", {decl("loop", K::Int, num(1)), decl("tdsl_x", K::Int, num(2))},
         "let mut tdsl_loop: i32 = 1;\n        let mut tdsl_tdsl__x: i32 = 2;"},
        {"comparison of an int and a length",
         {decl("i", K::Int, num(0)), decl("c", K::Bool, lt(id("i"), call("length", {call("close", {}, doubles())})))},
         "let mut c: bool = (i as f64) < ((chart_closes).len() as f64);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The indicator has no parameters, so the expected lines hold nothing but what the body
        // itself produces.
        const std::string source = generate(indicator("T", {}, c.body));
        EXPECT_NE(source.find(c.line), std::string::npos) << source;
    }
}

TEST(RustGenerator, NamesInCommentsCannotEndTheirLine) {
    // The name holds a real line break. It has to come out as a backslash and an n inside the
    // comment; printed raw, the rest of the name would become a Rust item of its own.
    const std::string source = generate(indicator("a\nfn evil() {}", {}, {}));
    EXPECT_NE(source.find("// Indicator: a\\nfn evil() {}\n"), std::string::npos);
    EXPECT_EQ(source.find("\nfn evil"), std::string::npos);
}

TEST(RustGenerator, ItemsWithoutCode) {
    dsl::TypedProgram empty;
    // A program without items is an error rather than a module with an empty calculate.
    EXPECT_EQ(generate_rust_source(empty).error(), "No items found in TDSL - nothing to generate");

    dsl::TypedProgram program = indicator("First", {}, {ret(num(1))});
    // A loose statement is put ahead of the first indicator, and a strategy and a second indicator
    // behind it. The generator has to pass over the statement, leave the strategy as comment
    // lines, and build First alone.
    program.items.insert(program.items.begin(), dsl::TypedItem{dsl::TypedStatement{S::Block{}, K::Void}});
    dsl::TypedStrategy strategy;
    strategy.name = "S";
    strategy.event_handlers.push_back(dsl::TypedEventHandler{{}, dsl::EventHandlerKind::ProcessBar});
    program.items.push_back(dsl::TypedItem{strategy});
    program.items.push_back(indicator("Second", {}, {ret(num(2))}).items.front());
    const std::string source = generate(program);
    EXPECT_NE(source.find("// Strategy: S\n// Event handler: ProcessBar\n"), std::string::npos);
    // The first and the last occurrence being at the same place rules out a second calculate. Two
    // #[no_mangle] functions of that name would clash when the module is built.
    EXPECT_EQ(source.find("fn calculate"), source.rfind("fn calculate"));
    EXPECT_NE(source.find("// Indicator: Second (only the first indicator is built)"), std::string::npos);
}

TEST(RustGenerator, FixedSizeArraysFromTheSourceAreAllocatedWithTheirSize) {
    // This one starts from TDSL text because the size in the brackets has to survive the parser
    // and the analysis before the generator sees it.
    constexpr std::string_view source = R"(indicator "Fixed" {
    calculate() {
        double window[5];
        int counts[3];
        double open_ended[];
        window[4] = 1;
        counts[0] = 2;
        return window;
    }
}
)";
    auto program = dsl::analyze_tdsl(dsl::build_keyword_table(), source);
    ASSERT_TRUE(program) << dsl::to_string(program.error());
    const std::string rust = generate(std::move(*program));
    // The size is passed as a u64 together with the element size, so the helper can judge the byte
    // count before anything is allocated. An array declared with empty brackets has no size to
    // keep and starts as an empty Vec.
    EXPECT_NE(rust.find("let mut window: Vec<f64> = vec![0.0; tdsl_array_len(5u64, std::mem::size_of::<f64>() as u64)];"), std::string::npos) << rust;
    EXPECT_NE(rust.find("let mut counts: Vec<i32> = vec![0; tdsl_array_len(3u64, std::mem::size_of::<i32>() as u64)];"), std::string::npos) << rust;
    EXPECT_NE(rust.find("let mut open_ended: Vec<f64> = Vec::<f64>::new();"), std::string::npos) << rust;
}

TEST(RustGenerator, NameMapping) {
    EXPECT_EQ(rust_name("rsi"), "rsi");
    // A Rust keyword gets the tdsl_ prefix. So does a name that the generated prologue declares
    // itself, such as output_buffer, or the user's variable would shadow the real buffer.
    EXPECT_EQ(rust_name("type"), "tdsl_type");
    EXPECT_EQ(rust_name("output_buffer"), "tdsl_output__buffer");
    EXPECT_EQ(rust_name("a.b"), "tdsl_a_x2e_b");
    // Doubling the underscores keeps the mapping one to one. The dot becomes _x2e_, so without the
    // doubling both names here would end up as tdsl_a_x2e_b_x2e_c and two different variables
    // would share one Rust local.
    EXPECT_NE(rust_name("a.b_x2e_c"), rust_name("a_x2e_b.c"));
    // Pairs that enclose the whole expression are peeled off, however many there are. In the next
    // case the first and last characters are parentheses too, but they belong to different pairs,
    // and cutting them would leave "a) + (b".
    EXPECT_EQ(strip_outer_parens("((a + b))"), "a + b");
    EXPECT_EQ(strip_outer_parens("(a) + (b)"), "(a) + (b)");
    EXPECT_EQ(rust_type_name(TdslType::vector(TdslType::array(K::Int))), "Vec<Vec<i32>>");
    EXPECT_EQ(rust_type_name(K::Void), "()");
}

// Forms the checker never lets through fail the run: nothing is written as a
// constant in their place.
TEST(RustGenerator, FormsWithoutAConversionFailInsteadOfBecomingConstants) {
    struct Case {
        const char* name;
        Body body;
        std::string error;
    };
    // The messages name the types as the analyzer prints them, and the built-in or variable where
    // there is one. They are compared in full below, so a reworded message has to be changed here
    // as well.
    const std::vector<Case> cases = {
        {"array arithmetic", {ret(bin(call("high", {}, doubles()), BO::Add, call("low", {}, doubles()), K::Double))},
         "No conversion from Array(Double) to Double"},
        {"array comparison", {if_(bin(call("close", {}, doubles()), BO::Greater, num(100), K::Bool), {ret(num(1))})},
         "Comparing Array(Double) with Int"},
        {"text as a number", {decl("x", K::Double, str("a"))}, "No conversion from String to Double"},
        {"index of a number", {decl("d", K::Double, dbl(1)), ret(at(id("d", K::Double), num(0)))},
         "Indexing a value of type Double"},
        {"array as an index", {ret(at(call("close", {}, doubles()), call("close", {}, doubles())))},
         "An index of type Array(Double)"},
        {"function as a value", {decl("x", K::Double, id("abs", TdslType::function({K::Double}, K::Double)))},
         "Function 'abs' used as a value"},
        {"text returned", {ret(str("x"))}, "A return value of type String"},
        {"element of a number", {decl("d", K::Double, dbl(1)), expr(set("d", num(0), dbl(2)))},
         "Element assignment to 'd' of type Double"},
        // Names the module has no value for are not read as zeros.
        {"a trading built-in", {ret(id("position_size", K::Double))},
         "Built-in 'position_size' is not available in an indicator"},
        {"the bar time", {ret(id("bar_time", K::Datetime))}, "Built-in 'bar_time' is not available in an indicator"},
        {"a member", {ret(id("a.b", K::Double))}, "Member 'a.b' of a value that is not a struct"},
        {"an element of an undeclared name", {expr(set("z", num(0), dbl(2))), ret(num(0))},
         "Element assignment to 'z', which is not declared"},
        {"an undeclared name", {expr(assign("x", num(5))), ret(id("x"))}, "Assignment to 'x', which is not declared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the generator directly, since generate() above would record the expected error as
        // a failure.
        auto source = generate_rust_source(indicator("T", {}, c.body));
        ASSERT_FALSE(source) << *source;
        EXPECT_EQ(source.error(), c.error);
    }
}

// ---- from source text ----------------------------------------------------------

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) < 1e-6; }

// Runs every case's generated source in one native program and compares the
// slots each case names (NaN matches NaN).
template <class Case>
void expect_native_runs(const std::vector<Case>& cases, const std::vector<std::string>& sources) {
    // The folder holds the harness's build and has to outlive the run, so it is declared first. A
    // Case type needs the fields name, args and expected, and sources[k] has to belong to
    // cases[k], because they are matched by index alone.
    quintavo::testing::TempHome home;
    std::vector<std::string> args;
    for (const auto& c : cases) args.push_back(c.args);
    // One build serves the whole batch, which keeps these tests affordable. The price is that a
    // case that stops its call ends the entire program, so cases that are meant to trap have tests
    // of their own.
    const auto run = test::run_native(home.root(), sources, args);
    ASSERT_TRUE(run.error.empty()) << run.error;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const auto& buffer = run.buffers.at(k);
        // The size is asserted before the lookups because operator[] does not check its index.
        // Slot numbers in the case tables must therefore stay below 50.
        ASSERT_EQ(buffer.size(), 50u);
        for (const auto& [slot, value] : cases[k].expected)
            EXPECT_TRUE(same(buffer[slot], value)) << "slot " << slot << ": " << buffer[slot] << " != " << value;
    }
}

std::string indicator_source(std::string_view body, std::string_view parameters = "") {
    // Doubled braces are fmt's way to write a single one. The body starts on the fourth line of
    // the text and without indentation, and the positions expected in the analysis failures below
    // count on both.
    return fmt::format("indicator \"T\" {{\n    parameters {{ {} }}\n    calculate() {{\n{}\n    }}\n}}\n",
                       parameters, body);
}

std::string generated(std::string_view source) {
    auto program = dsl::analyze_tdsl(dsl::build_keyword_table(), source);
    EXPECT_TRUE(program) << (program ? std::string() : dsl::to_string(program.error()));
    // EXPECT_TRUE does not leave the function, so the failed result has to be caught here before
    // it is dereferenced.
    if (!program) return "";
    return generate(std::move(*program));
}

// A loop whose count of checks is known before it starts pays its budget
// once; any other ticks on every pass. A candle column the body never
// changes is read where it lies; a changed one is copied.
TEST(FromSource, KnownLoopsPayTheirBudgetOnceAndUnchangedColumnsAreRead) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The call that stands inside a loop which pays pass by pass. Its closing parenthesis and
    // semicolon keep it from matching tdsl_tick_n, the call that pays for a whole loop at once.
    const std::string per_pass = "tdsl_tick(&mut tdsl_steps);";
    // The up-front payment needs an int counter that steps by one, a bound and a counter the body
    // leaves alone, and no way out but the condition. Continue is fine, since the pass still
    // counts. With "n = n - 1" the loop over n = 10 ends after 5 passes, so a count taken at entry
    // would be wrong. The last argument of tdsl_checks tells <= (true) from < (false).
    const std::vector<Case> cases = {
        {"counted loop over an unchanged column",
         "double p[] = close();\ndouble n = length(p);\ndouble s = 0;\n"
         "for (int i = 0; i < n; i += 1) { s += p[i]; }\nreturn s;",
         {"let p: &[f64] = chart_closes;", "tdsl_checks(i, n, false);"},
         {per_pass, "to_vec()"}},
        {"<= with a parameter", "double s = 0;\nfor (int i = 1; i <= period; i += 1) { s += i; }\nreturn s;",
         {"tdsl_tick_n(&mut tdsl_steps, tdsl_checks(i, period as f64, true));"}, {per_pass}},
        {"nested counted loops, continue inside",
         "double s = 0;\nfor (int i = 0; i < length(close()); i = i + 1) {\n"
         "for (int j = 0; j < i; j += 1) { if (j > 2) { continue; } s += 1; } }\nreturn s;",
         {"tdsl_checks(i, (chart_closes).len() as f64, false)", "tdsl_checks(j, i as f64, false)"}, {per_pass}},
        {"a written column is copied", "double p[] = close();\np[0] = 1;\nreturn p;",
         {"let mut p: Vec<f64> = chart_closes.to_vec();"}, {}},
        {"a column assigned anew is copied", "double p[] = close();\np = open();\nreturn p;",
         {"let mut p: Vec<f64> = chart_closes.to_vec();"}, {}},
        {"break", "double s = 0;\nfor (int i = 0; i < 10; i += 1) { if (s > 3) { break; } s += 1; }\nreturn s;",
         {per_pass}, {"tdsl_tick_n"}},
        {"return inside", "for (int i = 0; i < 10; i += 1) { if (i > 3) { return i; } }\nreturn 0;", {per_pass},
         {"tdsl_tick_n"}},
        {"the body changes the bound", "int n = 10;\nfor (int i = 0; i < n; i += 1) { n = n - 1; }\nreturn n;",
         {per_pass}, {"tdsl_tick_n"}},
        {"the body changes i", "double s = 0;\nfor (int i = 0; i < 10; i += 1) { i += 1; s += 1; }\nreturn s;",
         {per_pass}, {"tdsl_tick_n"}},
        {"steps of two", "double s = 0;\nfor (int i = 0; i < 10; i += 2) { s += 1; }\nreturn s;", {per_pass},
         {"tdsl_tick_n"}},
        {"a double counter", "double s = 0;\nfor (double x = 0; x < 10; x += 1) { s += 1; }\nreturn s;",
         {per_pass}, {"tdsl_tick_n"}},
        {"while", "int i = 0;\nwhile (i < 10) { i += 1; }\nreturn i;", {per_pass}, {"tdsl_tick_n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parameter is there for the cases that use period as a bound; the others simply carry
        // it along.
        const std::string source = items_of(generated(indicator_source(c.body, "int period = 3;")));
        for (const auto& text : c.present) EXPECT_NE(source.find(text), std::string::npos) << text << "\n" << source;
        for (const auto& text : c.absent) EXPECT_EQ(source.find(text), std::string::npos) << text << "\n" << source;
    }
}

// A counted loop with no loop inside it whose element reads and plain
// element assignments have indices the counter decides gets a copy that
// reads and writes them unchecked, taken when the counter's first and last
// values keep them inside their arrays; any other access stays checked.
TEST(FromSource, CountedLoopsCheckTheirIndicesOnceAtEntry) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The branch that opens the unchecked copy of a loop. Its absence means that the loop exists
    // in its checked form alone.
    const std::string fast = "if tdsl_in_bounds {";
    // An index may be the counter, the counter shifted by a constant, or a fixed value minus the
    // counter. In the last form the index falls as the counter rises, so the lower limit is tested
    // with tdsl_hi: for i = 3 and j up to 2 the smallest index is 3 - 2 = 1. The sums are done in
    // i64, where subtracting from an i32 value cannot overflow.
    const std::vector<Case> cases = {
        {"reads and an assignment at i, i - 1",
         "double p[] = close();\ndouble n = length(p);\ndouble r[] = create_array(n);\n"
         "for (int i = 1; i < n; i += 1) { r[i] = p[i] + r[i - 1]; }\nreturn r;",
         {fast, "(*p.get_unchecked((i as i64) as usize))", "(*r.get_unchecked(((i as i64) - 1i64) as usize))",
          "*r.get_unchecked_mut(tdsl_k as usize) = tdsl_v;", "tdsl_set(&mut r, tdsl_k, tdsl_v)",
          "(tdsl_lo - 1i64) >= 0 && (tdsl_hi - 1i64) < r.len() as i64"},
         {}},
        {"the inner loop of a window, v - j",
         "double p[] = close();\ndouble s = 0;\nfor (int i = 3; i < length(p); i += 1) {\n"
         "for (int j = 0; j < 3; j += 1) { s += p[i - j]; } }\nreturn s;",
         {fast, "(*p.get_unchecked((i as i64 - (j as i64)) as usize))", "(i as i64 - tdsl_hi) >= 0"}, {}},
        {"an array given a new value in the loop",
         "double p[] = close();\ndouble s = 0;\nfor (int i = 0; i < 5; i += 1) { s += p[i]; p = open(); }\nreturn s;",
         {}, {fast, "get_unchecked"}},
        {"an index the counter does not decide alone",
         "double p[] = close();\ndouble s = 0;\nfor (int i = 0; i < 5; i += 1) { s += p[i * 2]; }\nreturn s;",
         {}, {fast, "get_unchecked"}},
        {"an offset the loop changes",
         "double p[] = close();\ndouble s = 0;\nint k = 0;\n"
         "for (int i = 0; i < 5; i += 1) { s += p[k - i]; k = k + 1; }\nreturn s;",
         {}, {fast, "get_unchecked"}},
        {"a compound assignment",
         "double r[] = create_array(5);\nfor (int i = 0; i < 5; i += 1) { r[i] += 1; }\nreturn r;", {},
         {fast, "get_unchecked"}},
        {"a double index", "double p[] = close();\ndouble s = 0;\nfor (int i = 0; i < 5; i += 1) { s += p[i + 0.5]; }\nreturn s;",
         {}, {"get_unchecked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cut to the items before searching, so that text inside the helpers cannot satisfy or
        // break an expectation.
        const std::string source = items_of(generated(indicator_source(c.body, "int period = 3;")));
        for (const auto& text : c.present) EXPECT_NE(source.find(text), std::string::npos) << text << "\n" << source;
        for (const auto& text : c.absent) EXPECT_EQ(source.find(text), std::string::npos) << text << "\n" << source;
    }
}

// The compile of a program whose operands have no conversion answers the
// analysis failure, with the operand kinds and the operator's position.
TEST(FromSource, OperandsWithoutAConversionAreAnalysisFailures) {
    // The toolchain points to a folder that does not exist. The failure must come out of the
    // analysis, before rustc is needed, or the error code below would be a different one.
    const RustCompiler compiler{EmbeddedToolchain{"/nonexistent"}, dsl::build_keyword_table(),
                                tbc::tbc_keys_from_settings()};
    struct Case {
        std::string body;
        std::string context;
        std::string position;
    };
    // Positions count from one and point at the operator. In "return (high() + low()) / 2;" the
    // plus sign is the 16th character, and the line is 4 because three lines of wrapper come
    // before the body.
    const std::vector<Case> cases = {
        {"return (high() + low()) / 2;", "Operands of '+': Array(Double) and Array(Double)", "line: 4, column: 16"},
        {"return high() - low();", "Operands of '-': Array(Double) and Array(Double)", "line: 4, column: 15"},
        {"if (close() > 100) { return 1; }\nreturn 0;", "Operands of '>': Array(Double) and Int", "line: 4, column: 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const CompileResult result = compile_tdsl_to_tbc(compiler, indicator_source(c.body), "t.tdsl");
        EXPECT_FALSE(result.success);
        // Exactly one error: the mismatch must not be followed by further reports that merely
        // result from it.
        ASSERT_EQ(result.errors.size(), 1u);
        const auto& error = result.errors.front();
        EXPECT_EQ(error.error_code, "ANALYSIS_FAILED");
        // The start of the message is matched as a fixed text up to the position, while the
        // operand kinds are searched for anywhere in it.
        EXPECT_TRUE(error.message.starts_with("TDSL analysis failed: SemanticError(\"TypeMismatch { expected: Double, "
                                              "found: Array(Double), position: Some(TokenPosition { " +
                                              c.position))
            << error.message;
        EXPECT_NE(error.message.find(c.context), std::string::npos) << error.message;
    }
}

// a[a[...a[0] += 1...] += 1] += 1 holds each index once: the code grows with
// the depth, not with its power of two.
TEST(FromSource, NestedElementCompoundsStayLinear) {
    // Grows from the inside out: "a[0]", then "a[a[0] += 1]", and so on through sixteen rounds.
    // The analyzer is given this as one statement.
    std::string target = "a[0]";
    constexpr int kDepth = 16;
    for (int depth = 0; depth < kDepth; ++depth) target = "a[" + target + " += 1]";
    const std::string source =
        items_of(generated(indicator_source("double a[] = create_array(4);\n" + target + " += 1;\nreturn a;")));
    // The limit is 2000 + 16 * 400 = 8400 characters. If each level wrote its index twice, the
    // innermost one would appear 2^16 = 65536 times, so doubling cannot slip under this limit.
    EXPECT_LT(source.size(), 2000u + kDepth * 400u) << source.size();
}

struct SourceRun {
    const char* name;
    std::string source;
    // Rust text that is appended to the fixed arguments of the call. It therefore starts with a
    // comma, or is empty for an indicator without parameters, and lists the values in the order of
    // the parameters.
    std::string args;
    std::vector<std::pair<std::size_t, double>> expected;  // slot, value
};

std::vector<SourceRun> source_runs() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A return of several series puts their number in slot 0 and series k at 1 + 10 * k. A single
    // number is repeated over its whole series. For the nested compound assignments: a[0] becomes
    // 1, a[1] goes from 5 to 6, and a[6] gets 3, which are slots 1, 2 and 7. The counter i is 1
    // afterwards; evaluating the index twice would have made it 2.
    return {
        // The buffer holds 50 slots for the 10 candles; two series sit at 1 and 11.
        {"a scalar return writes series 0 of two",
         indicator_source("double p[] = close();\nif (length(p) < 100) { return 7; }\nreturn [p, sort(p)];"), "",
         {{0, 2}, {1, 7}, {10, 7}, {11, nan}, {20, nan}, {21, 0}}},
        {"an array return writes series 0 of two",
         indicator_source("double p[] = close();\nif (length(p) < 100) { return p; }\nreturn [p, p];"), "",
         {{0, 2}, {1, 10}, {10, 15}, {11, nan}, {20, nan}}},
        // Counted loops run exactly their passes: <= and <, a fraction and a
        // NaN bound, continue.
        {"counted loops",
         indicator_source("double s = 0;\nfor (int i = 2; i <= 5; i += 1) { s += i; }\n"
                          "for (int i = 0; i < 2.5; i += 1) { s += 100; }\ndouble z = 0;\n"
                          "for (int i = 0; i < z / z; i += 1) { s += 1000; }\n"
                          "for (int i = 0; i < 6; i += 1) { if (i % 2 == 0) { continue; } s += 10000 * i; }\n"
                          "double p[] = close();\nfor (int i = 0; i < length(p); i = i + 1) { s += p[i]; }\n"
                          "return s;"),
         "", {{0, 14 + 300 + 90000 + 130}}},
        {"a variable twice", indicator_source("double r[] = close();\nreturn [r, r];"), "",
         {{0, 2}, {1, 10}, {10, 15}, {11, 10}, {20, 15}}},
        {"a variable and its sorted copy",
         indicator_source("double a[] = create_array(3);\na[0] = 3; a[1] = 1; a[2] = 2;\nreturn [a, sort(a)];"), "",
         {{0, 2}, {1, 3}, {2, 1}, {3, 2}, {11, 1}, {12, 2}, {13, 3}}},
        {"the index of a compound element assignment runs once",
         indicator_source("int i = 0;\ndouble a[] = create_array(8);\na[i += 1] += 5;\n"
                          "a[a[a[0] += 1] += 1] += 3;\nreturn [a, i];"),
         "", {{0, 2}, {1, 1}, {2, 6}, {7, 3}, {8, 0}, {11, 1}, {20, 1}}},
        {"names of the prelude's statics",
         indicator_source("double TDSL_STOP = 2; double TDSL_LOOP_BUDGET = 3;\nreturn TDSL_STOP * TDSL_LOOP_BUDGET;"),
         "", {{0, 6}}},
        {"prelude and keyword names",
         indicator_source("double None = 1; double Ok = 2; int Err = 3; double Vec = 4; int i32 = 5;\n"
                          "double drop = 6; double async = 7; double dyn = 8; double try = 9; double gen = 10;\n"
                          "return None + Ok + Err + Vec + i32 + drop + async + dyn + try + gen + Option * Some;",
                          "int Option = 2; double Some = 1.5;"),
         ", 2, 1.5", {{0, 58}, {49, 58}}},
    };
}

TEST(FromSourceRun, ProgramsComputeWhatTheSourceSays) {
    const auto cases = source_runs();
    std::vector<std::string> sources;
    // Sources are pushed in the order of the cases, which is what the comparison by index relies
    // on.
    for (const auto& c : cases) sources.push_back(generated(c.source));
    expect_native_runs(cases, sources);
}

// The fixed corpus of the generator's fuzz target (regressions among them)
// builds with Debian's rustc for wasm32: the slow tier of that target, kept
// to a handful of builds.
TEST(FromSourceRun, FuzzCorpusBuildsToModules) {
    const char* root = std::getenv("QUINTAVO_SOURCE_DIR");
    // Without the environment variable the tree's root is found three folders above this source
    // file. That works as long as the path the compiler recorded can still be reached from the
    // working directory, which is why the variable takes precedence.
    const fs::path corpus = (root ? fs::path(root) : fs::path(__FILE__).parent_path() / ".." / ".." / "..") /
                            "fuzz" / "corpus" / "fuzz_generate";
    std::vector<fs::path> seeds;
    for (const auto& entry : fs::directory_iterator(corpus)) seeds.push_back(entry.path());
    // A directory is listed in no particular order; sorting makes the builds run in the same
    // sequence everywhere.
    std::sort(seeds.begin(), seeds.end());
    // An empty folder would let the loop below pass without building anything.
    ASSERT_GE(seeds.size(), 3u) << corpus;

    quintavo::testing::TempHome home;
    auto toolchain = detect_toolchain(
        ToolchainSearch{test::real_rustc_folder(home.root() / "bin").string(), home.local_data(), std::nullopt});
    ASSERT_TRUE(toolchain) << toolchain.error();
    // The keyword table and the keys stay empty because this path goes from Rust source to wasm.
    // The analysis happens in generated(), which builds its own table.
    const RustCompiler compiler{*toolchain, {}, {}};
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.filename().string());
        auto module = compile_to_wasm(compiler, generated(quintavo::testing::read_file(seed)));
        ASSERT_TRUE(module) << module.error();
        const auto shape = test::inspect_module(*module);
        ASSERT_TRUE(shape);
        // 0 is the kind WebAssembly gives to an exported function. The at() call throws when the
        // export is missing, which also fails the test.
        EXPECT_EQ(shape->exports.at("calculate"), 0);
    }
}

// ---- compiled and run ------------------------------------------------------------

struct RunCase {
    const char* name;
    dsl::TypedProgram program;
    std::string args;
    std::vector<std::pair<std::size_t, double>> expected;  // slot, value (NaN matches NaN)
};

// The counter is raised at the top of the pass, before the continue, so skipping an even number
// cannot stall the loop. The body sees 1 to 10 and adds 1 + 3 + 5 + 7 + 9 = 25.
Body sum_odd_with_while() {
    return {decl("i", K::Int, num(0)), decl("s", K::Int, num(0)),
            while_(lt(id("i"), num(10)),
                   {expr(inc("i")),
                    if_(bin(bin(id("i"), BO::Modulo, num(2), K::Int), BO::Equal, num(0), K::Bool), {cont()}),
                    expr(assign("s", bin(id("s"), BO::Add, id("i"), K::Int)))}),
            ret(id("s"))};
}

// Continue in a for loop still has to run the update, or i would stay at 1 forever. Odd values are
// skipped and 8 meets the break, which leaves 0 + 2 + 4 + 6 = 12.
Body even_sum_with_for() {
    return {decl("s", K::Int, num(0)),
            for_(decl("i", K::Int, num(0)), lt(id("i"), num(10)), inc("i"),
                 {if_(bin(bin(id("i"), BO::Modulo, num(2), K::Int), BO::Equal, num(1), K::Bool), {cont()}),
                  if_(bin(id("i"), BO::Greater, num(6), K::Bool), {brk()}),
                  expr(assign("s", bin(id("s"), BO::Add, id("i"), K::Int)))}),
            ret(id("s"))};
}

// The write to index 7 of a three-element array is dropped: it neither grows the array nor stops
// the call. The sum stays 1 + 2 + 4.5 = 7.5.
Body array_writes() {
    return {decl("a", doubles(), call("create_array", {num(3)}, doubles())),
            expr(set("a", num(0), num(1))), expr(set("a", num(1), dbl(2))), expr(set("a", num(2), dbl(4.5))),
            expr(set("a", num(7), num(100))), ret(call("sum", {id("a", doubles())}))};
}

// The break has to leave the inner loop alone. Each of the three outer passes counts j = 0 and
// breaks at j = 1, giving 3; if it left both loops the result would be 1.
Body nested_break() {
    return {decl("s", K::Int, num(0)),
            for_(decl("i", K::Int, num(0)), lt(id("i"), num(3)), inc("i"),
                 {for_(decl("j", K::Int, num(0)), lt(id("j"), num(3)), inc("j"),
                       {if_(bin(id("j"), BO::Equal, num(1), K::Bool), {brk()}), expr(un(UO::PreIncrement, id("s"), K::Int))})}),
            ret(id("s"))};
}

std::vector<RunCase> run_cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<RunCase> cases;
    // Appends one case. A case with parameters also has to pass args with a matching value for
    // each of them, since the harness puts that text into the call as it stands and a mismatch
    // breaks the build of the whole batch.
    auto add = [&](const char* name, Body body, std::vector<std::pair<std::size_t, double>> expected,
                   std::vector<dsl::TypedIndicatorParameter> params = {}, std::string args = "") {
        cases.push_back(RunCase{name, indicator("T", std::move(params), std::move(body)), std::move(args),
                                std::move(expected)});
    };
    // A returned column fills as many slots as it has elements, so slot 10 keeps its zero. The
    // scalar in the next case is written to the entire buffer, up to slot 49.
    add("close column", {ret(call("close", {}, doubles()))}, {{0, 10}, {9, 15}, {10, 0}});
    add("scalar int fills the buffer", {ret(num(5))}, {{0, 5}, {49, 5}});
    add("int division", {ret(bin(num(7), BO::Divide, num(2), K::Double))}, {{0, 3.5}});
    add("int times double", {decl("n", K::Int, num(3)), decl("y", K::Double, dbl(0.5)),
                             ret(bin(id("n"), BO::Multiply, id("y", K::Double), K::Double))}, {{0, 1.5}});
    add("int below double", {decl("n", K::Int, num(2)), if_(lt(id("n"), dbl(2.5)), {ret(num(1))}), ret(num(0))},
        {{0, 1}});
    add("bool plus bool", {ret(bin(boolean(true), BO::Add, boolean(true), K::Int))}, {{0, 2}});
    add("unary minus", {decl("n", K::Int, num(4)), ret(un(UO::Minus, id("n"), K::Int))}, {{0, -4}});
    // Numbers used as conditions are compared with zero: 3 holds and 0 does not, so the
    // conjunction is false and the second return is taken.
    add("numeric and", {if_(bin(num(3), BO::And, num(0), K::Bool), {ret(num(1))}), ret(num(2))}, {{0, 2}});
    add("not of a number", {if_(un(UO::Not, num(0), K::Bool), {ret(num(1))}), ret(num(2))}, {{0, 1}});
    // Postfix increment yields the old value: j is 5 while i becomes 6, hence 5 * 10 + 6 = 56. A
    // prefix reading would give 66.
    add("increments", {decl("i", K::Int, num(5)), decl("j", K::Int, un(UO::PostIncrement, id("i"), K::Int)),
                       ret(bin(bin(id("j"), BO::Multiply, num(10), K::Int), BO::Add, id("i"), K::Int))},
        {{0, 56}});
    add("while with continue", sum_odd_with_while(), {{0, 25}});
    add("for continue runs the update", even_sum_with_for(), {{0, 12}});
    add("nested break", nested_break(), {{0, 3}});
    add("array writes, one out of range", array_writes(), {{0, 7.5}});
    // Reading past the end answers NaN instead of stopping the call, unlike int overflow.
    add("index past the end", {ret(at(fn_id("close"), num(20)))}, {{0, nan}});
    // Indexing the name and calling it with a number read the same column: 11 at candle 1 plus 12
    // at candle 2.
    add("close index and call", {ret(bin(at(fn_id("close"), num(1)), BO::Add, call("close", {num(2)}), K::Double))},
        {{0, 23}});
    add("length as a double", {decl("n", K::Double, call("length", {call("close", {}, doubles())})), ret(id("n", K::Double))},
        {{0, 10}});
    // NaN has no place in the usual order of doubles, so its position after sorting is fixed here:
    // behind the numbers.
    add("sort with NaN",
        {decl("a", doubles(), call("create_array", {num(3)}, doubles())), expr(set("a", num(0), dbl(3))),
         expr(set("a", num(1), dbl(nan))), expr(set("a", num(2), dbl(1))), ret(call("sort", {id("a", doubles())}, doubles()))},
        {{0, 1}, {1, 3}, {2, nan}});
    add("index_of answers the index", {ret(call("index_of", {call("close", {}, doubles()), num(13)}))}, {{0, 4}});
    // Slot 0 holds the count 5, then each scalar fills its own ten slots, so the results start at
    // 1, 11, 21, 31 and 41. gamma(5) is 4! = 24.
    add("math built-ins",
        {ret_multi({call("gamma", {num(5)}), call("erf", {num(1)}), call("bessel", {num(0)}), call("cbrt", {num(27)}),
                    call("hypot", {num(3), num(4)})})},
        {{0, 5}, {1, 24}, {11, 0.8427007929}, {21, 1}, {31, 3}, {41, 5}});
    // fmod and remainder differ in how they round the quotient. For 7 and 2 the quotient 3.5 goes
    // to the even neighbour 4, so remainder answers 7 - 8 = -1, where fmod would give 1.
    add("more built-ins",
        {ret_multi({call("fmod", {num(7), num(3)}), call("remainder", {num(7), num(2)}), call("log2", {num(8)}),
                    call("if_then_else", {boolean(true), num(1), num(2)})})},
        {{0, 4}, {1, 1}, {11, -1}, {21, 3}, {31, 1}});
    add("candle count and extremes",
        {ret_multi({call("candle_count", {}), call("max_of", {num(2), num(3)}),
                    call("max", {call("close", {}, doubles())}), call("avg", {call("high", {}, doubles())})})},
        {{1, 10}, {11, 3}, {21, 16}, {31, 14}});
    // The second series has three elements but still starts at slot 11, because the stride is the
    // number of candles and not the length of the series before it. Slot 14, behind its last
    // element, stays zero.
    add("series at the reader's stride",
        {ret_multi({call("close", {}, doubles()), call("slice", {call("close", {}, doubles()), num(0), num(3)}, doubles())})},
        {{0, 2}, {1, 10}, {10, 15}, {11, 10}, {13, 12}, {14, 0}});
    // Both names are taken in Rust or in the generated prologue, so this also shows that
    // declaration and use are renamed alike.
    add("keyword and generator names",
        {decl("type", K::Int, num(3)), decl("output_buffer", K::Int, num(4)),
         ret(bin(id("type"), BO::Add, id("output_buffer"), K::Int))},
        {{0, 7}});
    // The string is passed as a pointer and a byte count, 5 for "close", matching the two
    // arguments in the signature.
    add("string parameter", {if_(bin(id("source", K::String), BO::Equal, str("close"), K::Bool), {ret(num(1))}), ret(num(0))},
        {{0, 1}}, {param("source", K::String, str("close"))}, ", \"close\".as_ptr(), 5");
    add("bool and int parameters", {if_(id("flag", K::Bool), {ret(id("period"))}), ret(num(0))}, {{0, 14}},
        {param("period", K::Int), param("flag", K::Bool)}, ", 14, true");
    // Writing to volumes_array must change what is later read from it, so slot 11 shows the new 1
    // while slot 12 still shows the candle's own 200.
    add("built-in arrays", {expr(set("volumes_array", num(0), num(1))),
                            ret_multi({at(id("closes_array", doubles()), num(3)), id("volumes_array", doubles())})},
        {{1, 11}, {11, 1}, {12, 200}});
    // A size of 4 gives four zeros to begin with, so the write to index 3 lands and the sum is
    // 2.5. A size of 0 means no size was given, and that array has length 0.
    add("fixed-size arrays keep their size",
        {decl_sized("a", doubles(), 4), decl_sized("n", TdslType::array(K::Int), 2), decl_sized("e", doubles(), 0),
         expr(set("a", num(3), dbl(2.5))), expr(set("n", num(1), num(7))),
         ret_multi({call("length", {id("a", doubles())}, K::Int), call("sum", {id("a", doubles())}),
                    at(id("n", TdslType::array(K::Int)), num(1), K::Int), call("length", {id("e", doubles())}, K::Int)})},
        {{1, 4}, {11, 2.5}, {21, 7}, {31, 0}});
    // No number is invented: a remainder by zero and a NaN index are NaN.
    // A double remainder by zero is NaN; an int one stops the call (shown
    // through the commands, since a stop ends this whole program).
    add("modulo by zero", {decl("z", K::Double, dbl(0)), ret(bin(dbl(5), BO::Modulo, id("z", K::Double), K::Double))},
        {{0, nan}});
    add("a NaN index",
        {decl("z", K::Double, dbl(0)), ret(at(fn_id("close"), bin(id("z", K::Double), BO::Divide, id("z", K::Double), K::Double)))},
        {{0, nan}});
    return cases;
}

TEST(RustGeneratorRun, CorpusComputesWhatTheSourceSays) {
    auto cases = run_cases();
    std::vector<std::string> sources;
    // Passes a copy of the program, so the case stays whole for the comparison.
    for (auto& c : cases) sources.push_back(generate(c.program));
    expect_native_runs(cases, sources);
}

TEST(RustGeneratorRun, EndlessLoopTrapsInsteadOfRunningForever) {
    quintavo::testing::TempHome home;
    // The loop has an empty body, so the step counter in the generated code is the one thing that
    // can end it.
    const std::string source = generate(indicator("Spin", {}, {while_(boolean(true), {}), ret(num(1))}));
    const auto run = test::run_native(home.root(), {source}, {""});
    ASSERT_TRUE(run.error.empty()) << run.error;
    // SIGABRT shows that the program stopped itself. The run's error text stays empty because the
    // build and the start went well.
    EXPECT_EQ(run.signal, SIGABRT);
}

// The unchecked copy of a loop computes what the checked one does, bit for
// bit, whether its indices stay inside (it runs) or leave the arrays at
// either end (the checked one runs, reading NaN and dropping the writes).
TEST(RustGeneratorRun, CountedLoopsComputeTheSameWithIndicesCheckedOnce) {
    quintavo::testing::TempHome home;
    // With n = 10 the first loop reads r[0] to r[8] and stays inside. The second starts at r[-1],
    // and the third goes on to p[11] and r[11]. In the fourth the inner loop reaches i - j = 0 at
    // the least, while the fifth reaches -1 for i = 2 and is inside from i = 3 on, so both copies
    // run within one call. The last one reads p[9] down to p[5].
    const std::vector<std::string> loops = {
        "for (int i = 1; i < n; i += 1) { r[i] = p[i] * 0.25 + r[i - 1] * 0.75; }",
        "for (int i = 0; i < n; i += 1) { r[i] = p[i] + r[i - 1]; }",
        "for (int i = 2; i < n + 2; i += 1) { r[i] = p[i] + p[i - 2]; }",
        "for (int i = 3; i < n; i += 1) { double s = 0; for (int j = 0; j < 4; j += 1) { s += p[i - j]; } r[i] = s; }",
        "for (int i = 2; i < n; i += 1) { double s = 0; for (int j = 0; j < 4; j += 1) { s += p[i - j]; } r[i] = s; }",
        "for (int i = 0; i <= 4; i += 1) { r[i + 5] = p[9 - i]; }",
    };
    std::vector<std::string> sources;
    for (const auto& loop : loops) {
        const std::string source = generated(indicator_source(
            "double p[] = close();\ndouble n = length(p);\ndouble r[] = create_array(n);\n" + loop + "\nreturn r;"));
        // Without the branch both variants would be the same text and the comparison would say
        // nothing.
        ASSERT_NE(source.find("if tdsl_in_bounds {"), std::string::npos) << source;
        std::string checked = source;
        const std::string entry = "let tdsl_in_bounds = ";
        // Puts "false && " in front of each entry condition, which forces the checked copy. After
        // an insertion the search goes on behind the matched text; otherwise it would find the
        // same place again and never finish.
        for (std::size_t at = 0; (at = checked.find(entry, at)) != std::string::npos; at += entry.size())
            checked.insert(at + entry.size(), "false && ");
        // Pushed in pairs: loop k has its source at 2k and its forced-checked twin at 2k + 1, and
        // the reading below uses the same arithmetic.
        sources.push_back(source);
        sources.push_back(checked);
    }
    const auto run = test::run_native(home.root(), sources, std::vector<std::string>(sources.size(), ""));
    ASSERT_TRUE(run.error.empty()) << run.error;
    for (std::size_t k = 0; k < loops.size(); ++k) {
        SCOPED_TRACE(loops[k]);
        const auto& versioned = run.buffers.at(2 * k);
        const auto& checked = run.buffers.at(2 * k + 1);
        ASSERT_EQ(versioned.size(), checked.size());
        // Compared with == and not with same(), whose tolerance of 1e-6 would hide a difference in
        // the last digits. NaN is unequal to itself and needs its own test.
        for (std::size_t slot = 0; slot < checked.size(); ++slot)
            EXPECT_TRUE(versioned[slot] == checked[slot] || (std::isnan(versioned[slot]) && std::isnan(checked[slot])))
                << slot << ": " << versioned[slot] << " vs " << checked[slot];
    }
}

// A counted loop over the budget, or one whose counter would wrap around
// and never end, traps before its first pass.
TEST(RustGeneratorRun, CountedLoopsPastTheBudgetTrap) {
    quintavo::testing::TempHome home;
    // The first loop's bound still fits an int, so the sheer number of passes has to stop it. The
    // second spans just 648 values, but its bound is the largest int: i <= 2147483647 holds for
    // any i, and the condition can never turn false.
    for (const char* loop : {"for (int i = 0; i < 2000000000.0; i += 1) { s += 1; }",
                             "for (int i = 2147483000; i <= 2147483647; i += 1) { s += 1; }"}) {
        SCOPED_TRACE(loop);
        const std::string source = generated(indicator_source(std::string("double s = 0;\n") + loop + "\nreturn s;"));
        // Makes sure the loop is one that pays up front; otherwise the abort could come from a
        // tick inside the loop and the test would cover something else.
        ASSERT_NE(source.find("tdsl_tick_n"), std::string::npos) << source;
        const auto run = test::run_native(home.root(), {source}, {""});
        ASSERT_TRUE(run.error.empty()) << run.error;
        EXPECT_EQ(run.signal, SIGABRT);
    }
}

// A size past any 32-bit address space still compiles (for wasm32 too) and
// stops the call before allocating, so the call traps instead of running
// with a short array.
TEST(RustGeneratorRun, ArrayTooLargeForTheAddressSpaceTraps) {
    quintavo::testing::TempHome home;
    const std::string source =
        generate(indicator("Huge", {}, {decl_sized("a", doubles(), std::uint64_t{1} << 40), ret(num(1))}));
    EXPECT_NE(source.find("vec![0.0; tdsl_array_len(1099511627776u64, std::mem::size_of::<f64>() as u64)]"),
              std::string::npos)
        << source;
    const auto run = test::run_native(home.root(), {source}, {""});
    ASSERT_TRUE(run.error.empty()) << run.error;
    // A missing buffer 0 is the sign that calculate did not come back.
    EXPECT_EQ(run.buffers.count(0), 0u) << "the call returned";  // natively a panic, in the module a trap

    auto toolchain = detect_toolchain(
        ToolchainSearch{test::real_rustc_folder(home.root() / "bin").string(), home.local_data(), std::nullopt});
    ASSERT_TRUE(toolchain) << toolchain.error();
    // The native run says nothing about 32-bit integer widths, so the same source is also built
    // for wasm32. Building is enough here; the module is not run.
    auto module = compile_to_wasm(RustCompiler{*toolchain, {}, {}}, source);
    EXPECT_TRUE(module) << module.error();
}

// ---- the suite's indicators -------------------------------------------------------

TypedExpression closes() { return call("close", {}, doubles()); }
// The tree for length(close()). It is built anew on each call, since expressions are moved into
// the tree that uses them.
TypedExpression n_candles() { return call("length", {closes()}); }
// Indexes the column through the built-in's name, the form a user writes as close[i].
TypedExpression close_at(TypedExpression i) { return at(fn_id("close"), std::move(i)); }
// The type is a label the caller puts on the result and is not worked out from the operands. It
// defaults to Int here, which suits index arithmetic, but to Double in plus below, so differences
// of prices have to pass K::Double.
TypedExpression minus(TypedExpression a, TypedExpression b, TdslType t = K::Int) {
    return bin(std::move(a), BO::Subtract, std::move(b), t);
}
TypedExpression plus(TypedExpression a, TypedExpression b, TdslType t = K::Double) {
    return bin(std::move(a), BO::Add, std::move(b), t);
}
TypedExpression times(TypedExpression a, TypedExpression b) { return bin(std::move(a), BO::Multiply, std::move(b), K::Double); }
// Labelled Double even for two ints, so num(0) over num(0) becomes 0.0 / 0.0 in the generated
// code, which is NaN.
TypedExpression over(TypedExpression a, TypedExpression b) { return bin(std::move(a), BO::Divide, std::move(b), K::Double); }
TypedExpression dvar(std::string n) { return id(std::move(n), K::Double); }
TypedExpression avar(std::string n) { return id(std::move(n), doubles()); }

// for (int i = 0; i < length(close()); i = i + 1) { body }
TypedStatement each_candle(Body body) {
    // The counter is always called i, and the bodies below refer to it by that name. Loops nested
    // inside use j.
    return for_(decl("i", K::Int, num(0)), lt(id("i"), n_candles()), inc("i"), std::move(body));
}

// `out` = the simple moving average of `src` over `period` (NaN before it fills).
Body sma_into(const std::string& out, const std::function<TypedExpression(TypedExpression)>& src) {
    // The indicator must have a parameter named period. With period 3 the candles 0 and 1 get NaN
    // and candle 2 is the first with a full window, which also keeps i - j from going below zero.
    // src is called once, while the tree is built, with the expression i - j, and s starts at zero
    // again for each candle.
    return {decl(out, doubles(), call("create_array", {n_candles()}, doubles())),
            each_candle({if_(lt(id("i"), minus(id("period"), num(1))),
                             {expr(set(out, id("i"), over(num(0), num(0))))},
                             Body{decl("s", K::Double, dbl(0)),
                                  for_(decl("j", K::Int, num(0)), lt(id("j"), id("period")), inc("j"),
                                       {expr(assign("s", plus(dvar("s"), src(minus(id("i"), id("j"))))))}),
                                  expr(set(out, id("i"), over(dvar("s"), id("period"))))})})};
}

// `out` = the exponential moving average of the array `src` with `length`.
Body ema_into(const std::string& out, const std::string& src, TypedExpression length) {
    // The array src has to be declared by an earlier part of the body. The factor is 2 / (length +
    // 1), so 0.5 for length 3, and candle 0 takes the source value as its seed because there is no
    // earlier output to read. The factor's name includes out, so several averages can stand in one
    // program.
    return {decl(out, doubles(), call("create_array", {n_candles()}, doubles())),
            decl("k_" + out, K::Double, over(num(2), plus(length, num(1), K::Int))),
            each_candle({if_(bin(id("i"), BO::Equal, num(0), K::Bool), {expr(set(out, id("i"), at(avar(src), id("i"))))},
                             Body{expr(set(out, id("i"),
                                           plus(times(at(avar(src), id("i")), dvar("k_" + out)),
                                                times(at(avar(out), minus(id("i"), num(1))),
                                                      minus(num(1), dvar("k_" + out), K::Double)))))})})};
}

// Joins the parts in the order given. That order matters: a part may use only the variables that
// the parts before it have declared.
Body concat_bodies(std::vector<Body> parts) {
    Body out;
    for (auto& p : parts) out.insert(out.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
    return out;
}

dsl::TypedProgram sma() {
    return indicator("SMA", {param("period", K::Int, num(3))},
                     concat_bodies({sma_into("result", close_at), {ret(avar("result"))}}));
}

dsl::TypedProgram ema() {
    // The closes are first stored in a variable, because ema_into takes the name of an array and
    // not an expression.
    return indicator("EMA", {param("period", K::Int, num(3))},
                     concat_bodies({{decl("src", doubles(), closes())}, ema_into("result", "src", id("period")),
                                    {ret(avar("result"))}}));
}

dsl::TypedProgram rsi() {
    // A fall is stored as a positive loss. Candle 0 has no predecessor, so both arrays keep the
    // zero that create_array put there.
    Body body = {decl("gains", doubles(), call("create_array", {n_candles()}, doubles())),
                 decl("losses", doubles(), call("create_array", {n_candles()}, doubles())),
                 each_candle({if_(bin(id("i"), BO::Greater, num(0), K::Bool),
                                  {decl("d", K::Double, minus(close_at(id("i")), close_at(minus(id("i"), num(1))), K::Double)),
                                   if_(bin(dvar("d"), BO::Greater, num(0), K::Bool), {expr(set("gains", id("i"), dvar("d")))},
                                       Body{expr(set("losses", id("i"), un(UO::Minus, dvar("d"), K::Double)))})})})};
    // No branch guards the division. Without losses but with gains rs is infinite and the result
    // is 100 - 100 / inf = 100; when both averages are zero, as on candle 0, 0 / 0 makes the
    // result NaN.
    Body tail = {decl("result", doubles(), call("create_array", {n_candles()}, doubles())),
                 each_candle({decl("rs", K::Double, over(at(avar("avg_gain"), id("i")), at(avar("avg_loss"), id("i")))),
                              expr(set("result", id("i"),
                                       minus(num(100), over(num(100), plus(num(1), dvar("rs"))), K::Double)))}),
                 ret(avar("result"))};
    return indicator("RSI", {param("period", K::Int, num(14))},
                     concat_bodies({std::move(body), ema_into("avg_gain", "gains", id("period")),
                                    ema_into("avg_loss", "losses", id("period")), std::move(tail)}));
}

// Each stage reads what the one before has written: fast and slow from the closes, line from those
// two, signal as the average of line over 9 candles, and hist from line and signal. Three returned
// series come after the count in slot 0.
dsl::TypedProgram macd() {
    Body body = {decl("src", doubles(), closes())};
    Body diff = {decl("line", doubles(), call("create_array", {n_candles()}, doubles())),
                 each_candle({expr(set("line", id("i"), minus(at(avar("fast"), id("i")), at(avar("slow"), id("i")), K::Double)))})};
    Body hist = {decl("hist", doubles(), call("create_array", {n_candles()}, doubles())),
                 each_candle({expr(set("hist", id("i"), minus(at(avar("line"), id("i")), at(avar("signal"), id("i")), K::Double)))}),
                 ret_multi({avar("line"), avar("signal"), avar("hist")})};
    return indicator("MACD", {param("fast_period", K::Int, num(12)), param("slow_period", K::Int, num(26))},
                     concat_bodies({std::move(body), ema_into("fast", "src", id("fast_period")),
                                    ema_into("slow", "src", id("slow_period")), std::move(diff),
                                    ema_into("signal", "line", num(9)), std::move(hist)}));
}

dsl::TypedProgram bollinger() {
    // The squared deviations are divided by period, not by period - 1. For the first candles
    // middle is NaN, and since it enters each difference and both sums, the bands are NaN there
    // too, without a check of their own.
    Body bands = {decl("upper", doubles(), call("create_array", {n_candles()}, doubles())),
                  decl("lower", doubles(), call("create_array", {n_candles()}, doubles())),
                  each_candle({decl("v", K::Double, dbl(0)),
                               for_(decl("j", K::Int, num(0)), lt(id("j"), id("period")), inc("j"),
                                    {decl("d", K::Double, minus(close_at(minus(id("i"), id("j"))), at(avar("middle"), id("i")), K::Double)),
                                     expr(assign("v", plus(dvar("v"), times(dvar("d"), dvar("d")))))}),
                               decl("sd", K::Double, call("sqrt", {over(dvar("v"), id("period"))})),
                               expr(set("upper", id("i"), plus(at(avar("middle"), id("i")), times(id("mult", K::Double), dvar("sd"))))),
                               expr(set("lower", id("i"), minus(at(avar("middle"), id("i")), times(id("mult", K::Double), dvar("sd")), K::Double)))}),
                  ret_multi({avar("middle"), avar("upper"), avar("lower")})};
    return indicator("Bollinger", {param("period", K::Int, num(3)), param("mult", K::Double, dbl(2))},
                     concat_bodies({sma_into("middle", close_at), std::move(bands)}));
}

TEST(SuiteIndicators, RunNativelyWithTheExpectedValues) {
    quintavo::testing::TempHome home;
    const auto run = test::run_native(home.root(), {generate(sma()), generate(ema()), generate(bollinger())},
                                      {", 3", ", 3", ", 3, 2.0"});
    ASSERT_TRUE(run.error.empty()) << run.error;
    const auto& c = test::harness_closes();
    const auto& sma_out = run.buffers.at(0);
    EXPECT_TRUE(std::isnan(sma_out[1]));
    EXPECT_DOUBLE_EQ(sma_out[2], (c[0] + c[1] + c[2]) / 3);
    EXPECT_DOUBLE_EQ(sma_out[9], (c[7] + c[8] + c[9]) / 3);

    const auto& ema_out = run.buffers.at(1);
    double e = c[0];
    // Repeats the recurrence by hand: with period 3 the factor is 2 / (3 + 1) = 0.5, and the first
    // close is the seed.
    for (std::size_t i = 1; i < c.size(); ++i) e = c[i] * 0.5 + e * 0.5;
    EXPECT_DOUBLE_EQ(ema_out[9], e);

    const auto& bands = run.buffers.at(2);
    const std::size_t n = c.size();
    EXPECT_EQ(bands[0], 3.0);
    const double mid = (c[7] + c[8] + c[9]) / 3;
    double v = 0;
    for (int j = 0; j < 3; ++j) v += (c[9 - j] - mid) * (c[9 - j] - mid);
    // Candle 9 is the last one, so the three series hold it at slots 10, 20 and 30. The order is
    // that of the return: middle, upper, lower.
    EXPECT_DOUBLE_EQ(bands[1 + 9], mid);
    // The spread is worked out here in a different sequence of operations than in the generated
    // code, so a small tolerance stands in for exact equality.
    EXPECT_NEAR(bands[1 + n + 9], mid + 2 * std::sqrt(v / 3), 1e-12);
    EXPECT_NEAR(bands[1 + 2 * n + 9], mid - 2 * std::sqrt(v / 3), 1e-12);
}

TEST(SuiteIndicators, BuildToModulesThatExportMemoryAndCalculateAndImportNothing) {
    quintavo::testing::TempHome home;
    auto toolchain = detect_toolchain(
        ToolchainSearch{test::real_rustc_folder(home.root() / "bin").string(), home.local_data(), std::nullopt});
    ASSERT_TRUE(toolchain) << toolchain.error();
    const RustCompiler compiler{*toolchain, {}, {}};
    struct Suite {
        const char* name;
        dsl::TypedProgram program;
    };
    std::vector<Suite> suite;
    suite.push_back({"SMA", sma()});
    suite.push_back({"EMA", ema()});
    suite.push_back({"RSI", rsi()});
    suite.push_back({"MACD", macd()});
    suite.push_back({"Bollinger", bollinger()});
    // Takes the cases by reference that is not const, because each program is moved into the
    // generator and not used afterwards.
    for (auto& s : suite) {
        SCOPED_TRACE(s.name);
        auto module = compile_to_wasm(compiler, generate(std::move(s.program)));
        ASSERT_TRUE(module) << module.error();
        const auto shape = test::inspect_module(*module);
        ASSERT_TRUE(shape);
        // A module that imports nothing can be instantiated by a host that supplies no functions
        // of its own.
        EXPECT_EQ(shape->import_count, 0u);
        // 2 is WebAssembly's kind for a memory. A host needs it exported, since calculate takes
        // its columns and its result buffer as addresses in that memory.
        EXPECT_EQ(shape->exports.at("memory"), 2);
        EXPECT_EQ(shape->exports.at("calculate"), 0);
    }
}

}  // namespace
}  // namespace quintavo::rustengine
