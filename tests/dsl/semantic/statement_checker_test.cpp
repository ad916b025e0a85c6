// Programs and statements: which items are checked, indicator parameters and
// their defaults, declarations, conditions, scopes and loops.
#include <gtest/gtest.h>

#include "dsl/indicator_sources.h"
#include "dsl/semantic/check_support.h"
#include "support/log_capture.h"

namespace quintavo::dsl::statement_checker_test {
namespace {

using testing::body;

// The body is a view and owns no text. The rows use string literals, which outlive the table; a
// temporary string here would leave the view dangling.
struct Case {
    std::string_view body;
    std::string expected;
};

// The helper body gives one string for either outcome: the checked statements in printed form, or
// "error: " and the error text. A failure shows the source too, since all rows are compared on
// this one line.
void expect_bodies(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(body(c.body), c.expected) << "body: " << c.body;
}

// The source is full of undefined names outside any indicator. Checking one of these bodies would
// turn the result into an error, so success shows that they are passed over.
TEST(CheckProgram, OnlyIndicatorsAreChecked) {
    const auto checked = testing::check(
        "strategy \"S\" {\n"
        "  parameters { double risk = undefined_value; }\n"
        "  initialize() { nothing_here(1); }\n"
        "  process_bar() { x = y; }\n"
        "}\n"
        "double helper(double x) { return missing(x); }\n"
        "struct Point { double x; }\n");
    // The program is dereferenced next, so the test must stop here when the check failed, and show
    // why.
    ASSERT_TRUE(checked.program) << checked.error;
    const auto& items = checked.program->items;
    // The strategy, the function and the struct each keep their place, so the indexes below follow
    // source order.
    ASSERT_EQ(items.size(), 3u);
    const auto* strategy = items[0].as<TypedStrategy>();
    ASSERT_NE(strategy, nullptr);
    EXPECT_EQ(strategy->name, "S");
    ASSERT_EQ(strategy->parameters.size(), 1u);
    EXPECT_EQ(strategy->parameters[0].name, "risk");
    EXPECT_EQ(strategy->parameters[0].param_type, TdslType::Kind::Double);
    // The declared default, undefined_value, is dropped rather than checked; name and type
    // survive.
    EXPECT_FALSE(strategy->parameters[0].default_value);
    ASSERT_EQ(strategy->event_handlers.size(), 2u);
    EXPECT_EQ(strategy->event_handlers[0].kind, EventHandlerKind::Initialize);
    EXPECT_EQ(strategy->event_handlers[1].kind, EventHandlerKind::ProcessBar);
    // The source has x = y in this handler, so the empty body shows that the statement was left
    // out while the handler itself stayed.
    EXPECT_TRUE(strategy->event_handlers[1].body.empty());
    // The function and the struct both come out as an empty block of type Void, which holds their
    // place in the item list.
    for (std::size_t i : {1u, 2u}) {
        const auto* statement = items[i].as<TypedStatement>();
        ASSERT_NE(statement, nullptr);
        EXPECT_EQ(testing::print(*statement), "{}");
        EXPECT_EQ(statement->statement_type, TdslType::Kind::Void);
    }
    EXPECT_FALSE(checked.program->metadata);
}

TEST(CheckProgram, IndicatorParametersAndDefaults) {
    // Must exist before the check runs, as it collects the lines logged from then on.
    quintavo::testing::LogCapture log;
    const auto checked = testing::check(
        "indicator \"P\" {\n"
        "  parameters { int fast = slow - 1; int slow = 26; double label = 2; bool on; }\n"
        "  display { color: \"red\" }\n"
        "  calculate() { double fast2 = fast; }\n"
        "}\n");
    // Keeps only the two kinds of message the test is about, in logged order, so other log lines
    // can change without breaking it.
    std::vector<std::string> lines;
    for (auto& line : log.lines())
        if (line.find("TypeChecker: Adding parameter") != std::string::npos ||
            line.find("default value promoted") != std::string::npos)
            lines.push_back(std::move(line));
    ASSERT_TRUE(checked.program) << checked.error;
    const auto& indicator = *checked.program->items.at(0).as<TypedIndicator>();
    EXPECT_EQ(indicator.name, "P");
    EXPECT_EQ(indicator.display.color, "red");
    EXPECT_EQ(indicator.return_type, TdslType::Kind::Double);
    ASSERT_EQ(indicator.parameters.size(), 4u);
    // A default may name a later parameter; its recorded type is the parameter's.
    EXPECT_EQ(testing::print(*indicator.parameters[0].default_value), "(Subtract slow:Int 1.0:Int):Int");
    // Number literals are held as floating-point values, so 26 prints as 26.0 while its type is
    // still Int.
    EXPECT_EQ(testing::print(*indicator.parameters[1].default_value), "26.0:Int");
    // The literal 2 would be an Int by itself; here it takes the declared type Double.
    EXPECT_EQ(testing::print(*indicator.parameters[2].default_value), "2.0:Double");
    // Declared without a default, so none may appear, and the log below has no promotion line for
    // it either.
    EXPECT_FALSE(indicator.parameters[3].default_value);
    EXPECT_EQ(indicator.parameters[3].param_type, TdslType::Kind::Bool);
    // All four parameters are added before the first default is handled. That order is what lets
    // fast refer to slow, which is declared after it; adding and checking one parameter at a time
    // would fail on an undefined symbol.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "🔧 TypeChecker: Adding parameter 'fast' of type 'Int' to symbol table",
                         "🔧 TypeChecker: Adding parameter 'slow' of type 'Int' to symbol table",
                         "🔧 TypeChecker: Adding parameter 'label' of type 'Double' to symbol table",
                         "🔧 TypeChecker: Adding parameter 'on' of type 'Bool' to symbol table",
                         "🔧 TypeChecker: Parameter 'fast' default value promoted to type: Int",
                         "🔧 TypeChecker: Parameter 'slow' default value promoted to type: Int",
                         "🔧 TypeChecker: Parameter 'label' default value promoted to type: Double",
                     }));
}

// A default of another kind than its parameter would become some other
// value in the metadata.
TEST(CheckProgram, ParameterDefaultsOfAnotherKindAreTypeErrors) {
    // Yields only the error text, which is empty when the check succeeds, as the last expectation
    // of this test relies on. The calculate body is empty, so errors come from the parameters.
    const auto error = [](std::string_view parameters) {
        return testing::check("indicator \"P\" { parameters { " + std::string(parameters) + " } calculate() { } }").error;
    };
    // The context names the parameter at fault, which matters when several are declared, as in the
    // row about fast.
    const auto mismatch = [](std::string_view expected, std::string_view found, std::string_view name) {
        return "error: TypeMismatch { expected: " + std::string(expected) + ", found: " + std::string(found) +
               ", position: None, context: \"Parameter '" + std::string(name) + "' default value\" }";
    };
    EXPECT_EQ(error("int p = 2.5;"), mismatch("Int", "Double", "p"));
    EXPECT_EQ(error("double p = \"text\";"), mismatch("Double", "String", "p"));
    EXPECT_EQ(error("string p = 1;"), mismatch("String", "Int", "p"));
    EXPECT_EQ(error("bool p = 1;"), mismatch("Bool", "Int", "p"));
    // Division gives a Double even for two Ints, so slow / 2 does not fit an int parameter
    // although 26 / 2 is whole. Subtraction of Ints stays Int and is accepted below.
    EXPECT_EQ(error("int slow = 26; int fast = slow / 2;"), mismatch("Int", "Double", "fast"));
    // An expression of parameters of the right kind stays.
    EXPECT_EQ(error("int slow = 26; int fast = slow - 1; double k = 2 * fast; bool on = true; string s = \"x\";"), "");
}

TEST(CheckProgram, IndicatorScopes) {
    // The second argument of body holds the parameter declarations. A local of the same name as a
    // parameter is allowed and hides it: the returned p is the Double, not the Int.
    EXPECT_EQ(body("double p = 1; return p;", "int p = 1;"), "(var p Double 1.0:Double) (return p:Double)");
    // Two parameters share one scope, so here the repeated name is an error.
    EXPECT_EQ(body("", "int p = 1; double p = 2;"),
              "error: RedefinedSymbol { name: \"p\", original_position: None, redefinition_position: None }");
    // Both x and missing are undefined. The error names missing, so defaults are checked before
    // the body.
    EXPECT_EQ(body("x = 1;", "int p = missing;"), "error: UndefinedSymbol { name: \"missing\", position: None }");
    // State variables never enter the table.
    EXPECT_EQ(testing::check("indicator \"S\" { state { double last = 0; } calculate() { return last; } }").error,
              "error: UndefinedSymbol { name: \"last\", position: None }");
    // The parameters of one indicator are not visible in the next.
    EXPECT_EQ(testing::check("indicator \"A\" { parameters { int p = 1; } calculate() { } }\n"
                             "indicator \"B\" { calculate() { return p; } }")
                  .error,
              "error: UndefinedSymbol { name: \"p\", position: None }");

    // The table is made here rather than inside a helper, so its state can be looked at after the
    // check.
    auto table = register_builtin_variables();
    auto program = check_program(testing::parsed(testing::kBollingerSource), table);
    ASSERT_TRUE(program) << to_string(program.error());
    // Each scope opened during the check must be closed again. One left open would keep names of
    // one indicator visible to whatever is checked next with the same table.
    EXPECT_EQ(table.depth(), 0u);
}

TEST(CheckStatement, VariableDeclarations) {
    // An initializer may widen, Int to Double and an Int array to a Double array, but not narrow,
    // as int x = 2.5 shows. Arrays of volumes do not pass as arrays of doubles. An auto variable
    // is recorded as Unknown and so takes 1 and later 2.5. A name becomes visible only after its
    // own initializer, which makes double x = x undefined. Sibling blocks may reuse a name, and a
    // local may be called close like the built-in function.
    expect_bodies({
        {"double x = 1;", "(var x Double 1.0:Double)"},
        {"double x = true;", "(var x Double true:Double)"},
        // Only literals are recorded as Double: other Int values keep their type.
        {"int n = 2; double x = n + 1;", "(var n Int 2.0:Int) (var x Double (Add n:Int 1.0:Int):Int)"},
        {"double x;", "(var x Double)"},
        {"int x = 2.5;",
         "error: TypeMismatch { expected: Int, found: Double, position: None, context: \"Variable "
         "'x' initialization\" }"},
        {"bool b = 1;",
         "error: TypeMismatch { expected: Bool, found: Int, position: None, context: \"Variable 'b' "
         "initialization\" }"},
        {"string s = 1;",
         "error: TypeMismatch { expected: String, found: Int, position: None, context: \"Variable "
         "'s' initialization\" }"},
        {"int ai[]; double ad[] = ai;", "(var ai Array(Int)) (var ad Array(Double) ai:Array(Int))"},
        {"double prices[] = close();", "(var prices Array(Double) (call close):Array(Double))"},
        {"double v[] = volumes_array;",
         "error: TypeMismatch { expected: Array(Double), found: Array(Volume(Units)), "
         "position: None, context: \"Variable 'v' initialization\" }"},
        {"auto a = 1; a = 2.5;", "(var a Unknown 1.0:Int) (= a 2.5:Double):Double"},
        {"double a; double a;",
         "error: RedefinedSymbol { name: \"a\", original_position: None, "
         "redefinition_position: None }"},
        {"{ double a; } { double a; }", "{(var a Double)} {(var a Double)}"},
        {"double x = x;", "error: UndefinedSymbol { name: \"x\", position: None }"},
        {"double close = 1; return close;", "(var close Double 1.0:Double) (return close:Double)"},
    });
}

TEST(CheckStatement, Conditions) {
    // Numbers are accepted as conditions and keep their type, while strings and arrays are
    // refused. Braces decide about scope: after if (true) double y = 1; the name y can still be
    // returned, but declared inside { } it is gone after the block. Both forms print the branch in
    // braces, so the printed tree alone does not show the difference. The else branch is checked
    // as well, even when the condition is the literal true.
    expect_bodies({
        {"int x = 0; if (1) x = 1;", "(var x Int 0.0:Int) (if 1.0:Int {(= x 1.0:Int):Int})"},
        {"if (2.5) { } else { }", "(if 2.5:Double {} {})"},
        {"if (true) double y = 1; return y;", "(if true:Bool {(var y Double 1.0:Double)}) (return y:Double)"},
        {"if (\"s\") { }",
         "error: TypeMismatch { expected: Bool, found: String, position: None, context: \"If "
         "statement condition\" }"},
        {"if (closes_array) { }",
         "error: TypeMismatch { expected: Bool, found: Array(Double), position: None, "
         "context: \"If statement condition\" }"},
        {"if (true) { double y = 1; } return y;", "error: UndefinedSymbol { name: \"y\", position: None }"},
        {"if (true) { } else { missing(); }", "error: UndefinedFunction { name: \"missing\", position: None }"},
    });
}

TEST(CheckStatement, Loops) {
    // A missing part of a for prints as _, and i += 1 is turned into an assignment of i + 1. The
    // loop variable belongs to the loop, so using i afterwards is an error. break and continue are
    // accepted at any depth inside a loop, also within an if, but an if alone does not allow them,
    // and neither does a loop that has already ended.
    expect_bodies({
        {"for (int i = 0; ; i += 1) { break; }",
         "(for (var i Int 0.0:Int) _ (= i (Add i:Int 1.0:Int):Int):Int {(break)})"},
        {"for (;;) continue;", "(for _ _ _ {(continue)})"},
        {"for (int i = 0; i < 3; i += 1) { } i = i + 1;", "error: UndefinedSymbol { name: \"i\", position: None }"},
        {"for (int i = 0; \"s\"; ) { }",
         "error: TypeMismatch { expected: Bool, found: String, position: None, "
         "context: \"For loop condition\" }"},
        {"int i = 0; while (i < 3) { i += 1; }",
         "(var i Int 0.0:Int) (while (Less i:Int 3.0:Int):Bool {(= i (Add i:Int 1.0:Int):Int):Int})"},
        {"while (true) if (flag) break; else continue;", "error: UndefinedSymbol { name: \"flag\", position: None }"},
        {"while (true) { if (1) { break; } continue; }", "(while true:Bool {(if 1.0:Int {(break)}) (continue)})"},
        {"while (missing) { }", "error: UndefinedSymbol { name: \"missing\", position: None }"},
        {"while (\"s\") { }",
         "error: TypeMismatch { expected: Bool, found: String, position: None, context: "
         "\"While loop condition\" }"},
        {"break;",
         "error: InvalidOperation { operation: \"break\", reason: \"break is only allowed inside a loop\", "
         "position: None }"},
        {"if (true) { continue; }",
         "error: InvalidOperation { operation: \"continue\", reason: \"continue is only "
         "allowed inside a loop\", position: None }"},
        {"for (;;) { } break;",
         "error: InvalidOperation { operation: \"break\", reason: \"break is only allowed "
         "inside a loop\", position: None }"},
    });
}

TEST(CheckStatement, Returns) {
    // A returned list becomes a tuple that records the type of each element, so Int and Double can
    // stand side by side, and an empty list gives an empty tuple. return 1 keeps the type Int and
    // is not widened.
    expect_bodies({
        {"return;", "(return)"},
        {"return 1;", "(return 1.0:Int)"},
        {"int a = 1; double b = 2; return [a, b];",
         "(var a Int 1.0:Int) (var b Double 2.0:Double) (return [a:Int b:Double] Tuple([Int, Double]))"},
        {"return [];", "(return [] Tuple([]))"},
    });
}

TEST(CheckStatement, ExceptionsAreRejectedNotDropped) {
    // The source words are identifiers; only a built tree holds these kinds.
    auto table = register_builtin_variables();
    // The try body holds only a number, which is valid by itself, so the error can come only from
    // the try statement.
    Statement try_catch{TryCatch{{Statement{ExpressionStatement{Expression{NumberLiteral{1}}}}}, {}, std::nullopt}};
    EXPECT_EQ(to_string(check_statement(std::move(try_catch), table).error()),
              "InvalidOperation { operation: \"try\", reason: \"try/catch is not supported in indicator code\", "
              "position: None }");
    // The same table serves both calls. The refused try before it must not affect this result.
    EXPECT_EQ(to_string(check_statement(Statement{Throw{}}, table).error()),
              "InvalidOperation { operation: \"throw\", reason: \"throw is not supported in indicator code\", "
              "position: None }");
}

}  // namespace
}  // namespace quintavo::dsl::statement_checker_test
