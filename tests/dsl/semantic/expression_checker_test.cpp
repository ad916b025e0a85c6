// Expressions of an indicator body: literal and operator types, calls against
// the built-in signatures, member and index forms, assignment targets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dsl/semantic/check_support.h"
#include "support/log_capture.h"

namespace quintavo::dsl {
namespace {

// The expected text is an owning string because some tables build it at run time with fmt; the
// expressions are literals and need only a view.
struct Case {
    std::string_view expression;
    std::string expected;
};

// Locals every case may use.
constexpr std::string_view kLocals =
    "int n = 3; double d = 1.5; bool flag = true; double a[] = create_array(3); int i = 0; double s = 0;";

// Runs each expression after the shared locals. Because the helper strips statement positions,
// errors here show None. A failed case does not stop the ones after it.
void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(testing::expression(c.expression, kLocals), c.expected) << "expression: " << c.expression;
}

// A literal's type follows from its value and not from its spelling: 7.0 is whole and within the
// range of a 32-bit int, so it is Int just like 7. 2147483647 is the last whole number to be Int;
// one more makes it a Double.
TEST(CheckExpression, LiteralTypes) {
    expect_cases({
        {"7", "7.0:Int"},
        {"7.0", "7.0:Int"},
        {"7.5", "7.5:Double"},
        {"2147483647", "2147483647.0:Int"},
        {"2147483648", "2147483648.0:Double"},
        {"3000000000", "3000000000.0:Double"},
        {"\"text\"", "\"text\":String"},
        {"true", "true:Bool"},
    });
}

// Arithmetic on two Ints stays Int except for division, which is Double even for 1 / 2, and adding
// two Bools gives an Int. Comparisons and logical operators give Bool. A literal is rewritten as
// Double only in arithmetic with a Double: in d <= 2 the 2 stays Int.
TEST(CheckExpression, OperatorTypes) {
    expect_cases({
        // A literal meeting a Double is recorded as a double literal.
        {"1 + 2.5", "(Add 1.0:Double 2.5:Double):Double"},
        {"2.5 * 2", "(Multiply 2.5:Double 2.0:Double):Double"},
        // Any other Int operand keeps its type, for the generator to convert.
        {"n + d", "(Add n:Int d:Double):Double"},
        {"n - 1", "(Subtract n:Int 1.0:Int):Int"},
        {"1 / 2", "(Divide 1.0:Int 2.0:Int):Double"},
        {"n / d", "(Divide n:Int d:Double):Double"},
        {"7 % 2", "(Modulo 7.0:Int 2.0:Int):Int"},
        {"true + true", "(Add true:Bool true:Bool):Int"},
        {"\"a\" < \"b\"", "(Less \"a\":String \"b\":String):Bool"},
        {"n == d && flag", "(And (Equal n:Int d:Double):Bool flag:Bool):Bool"},
        {"n > 1 || d <= 2", "(Or (Greater n:Int 1.0:Int):Bool (LessEqual d:Double 2.0:Int):Bool):Bool"},
    });
}

// The operators remain in the tree and are not folded into the literal. That is why -2147483648 is
// a Double: the operand 2147483648 is typed first and is already too large for Int, although the
// negated value would fit. Plus turns a Bool into an Int, and Not gives a Bool for an Int as well.
TEST(CheckExpression, UnaryOperatorsAreCheckedAndKept) {
    expect_cases({
        {"-d", "(Minus d:Double):Double"},
        {"-n", "(Minus n:Int):Int"},
        {"-2147483648", "(Minus 2147483648.0:Double):Double"},
        {"+true", "(Plus true:Bool):Int"},
        {"!flag", "(Not flag:Bool):Bool"},
        {"!n", "(Not n:Int):Bool"},
        {"- -n", "(Minus (Minus n:Int):Int):Int"},
        {"-undefined_name", "error: UndefinedSymbol { name: \"undefined_name\", position: None }"},
    });
}

// The array variable and the column function of the same data have different types. Naming close
// without calling it is accepted as a bare expression and gives the function's type.
TEST(CheckExpression, Identifiers) {
    expect_cases({
        {"closes_array", "closes_array:Array(Double)"},
        {"volumes_array", "volumes_array:Array(Volume(Units))"},
        {"close", "close:Function { parameters: [], return_type: Array(Double) }"},
        {"missing", "error: UndefinedSymbol { name: \"missing\", position: None }"},
    });

    // The capture lives only inside the lambda, so it has ended before the assertions run, and the
    // lambda returns the lines by value.
    const auto lines = [] {
        quintavo::testing::LogCapture log;
        (void)testing::expression("d + closes_array[0]", "double d = 1;");
        return log.lines();
    }();
    // Other messages may come first, so only the last two lines are compared. Their order shows
    // that the left operand is resolved before the right one.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "🔧 TypeChecker: Identifier 'd' resolved to type: Double");
    EXPECT_EQ(lines.back(), "🔧 TypeChecker: Identifier 'closes_array' resolved to type: Array(Double)");
}

// An Int is accepted where a Double is expected and is recorded as Int, even when it is a literal:
// abs(1) keeps 1.0:Int, where arithmetic with a Double would have rewritten it. Arrays must match
// in their element type, so sum() refuses an array of volumes. Argument numbers in the messages
// count from 1. A known name that is not a function gives a different error from an unknown name.
TEST(CheckExpression, Calls) {
    expect_cases({
        {"abs(1)", "(call abs 1.0:Int):Double"},
        {"pow(d, n)", "(call pow d:Double n:Int):Double"},
        {"create_array(n)", "(call create_array n:Int):Array(Double)"},
        {"if_then_else(flag, 1, 2.5)", "(call if_then_else flag:Bool 1.0:Int 2.5:Double):Double"},
        {"max_of(-d, 0)", "(call max_of (Minus d:Double):Double 0.0:Int):Double"},
        {"abs(\"s\")",
         "error: TypeMismatch { expected: Double, found: String, position: None, context: "
         "\"Argument 1 of function 'abs'\" }"},
        {"slice(a, 0, \"x\")",
         "error: TypeMismatch { expected: Double, found: String, position: None, context: "
         "\"Argument 3 of function 'slice'\" }"},
        {"sum(volumes_array)",
         "error: TypeMismatch { expected: Array(Double), found: Array(Volume(Units)), position: "
         "None, context: \"Argument 1 of function 'sum'\" }"},
        {"pow(2)", "error: ArgumentCountMismatch { function_name: \"pow\", expected: 2, found: 1, position: None }"},
        {"foo(1)", "error: UndefinedFunction { name: \"foo\", position: None }"},
        {"sma(closes_array, 14)", "error: UndefinedFunction { name: \"sma\", position: None }"},
        {"closes_array(1)",
         "error: NotAFunction { name: \"closes_array\", actual_type: Array(Double), position: None }"},
        // The callee must be a name: a member call cannot be checked.
        {"a.method(1)",
         "error: InvalidOperation { operation: \"function call\", reason: \"Only a function name can "
         "be called\", position: None }"},
        {"close()(1)",
         "error: InvalidOperation { operation: \"function call\", reason: \"Only a function name can "
         "be called\", position: None }"},
        // The argument is checked before its type is compared.
        {"abs(missing)", "error: UndefinedSymbol { name: \"missing\", position: None }"},
    });
}

// With no argument a column call gives the whole array, and with one it gives the single value at
// that index, typed Double. The index may be Int or Bool, but a Double is refused and not
// truncated. With two arguments the error quotes the declared count, 0, not the one-argument form.
// candle_count is no column, so even one argument is too many for it.
TEST(CheckExpression, CandleColumnsReadOneValueAtAnIndex) {
    expect_cases({
        {"close()", "(call close):Array(Double)"},
        {"close(i)", "(call close i:Int):Double"},
        {"open(i - 1)", "(call open (Subtract i:Int 1.0:Int):Int):Double"},
        {"high(0)", "(call high 0.0:Int):Double"},
        {"low(flag)", "(call low flag:Bool):Double"},
        {"volume(2)", "(call volume 2.0:Int):Double"},
        {"close(1.5)",
         "error: TypeMismatch { expected: Int, found: Double, position: None, context: \"Argument 1 of "
         "function 'close'\" }"},
        {"close(d)",
         "error: TypeMismatch { expected: Int, found: Double, position: None, context: \"Argument 1 of "
         "function 'close'\" }"},
        {"close(1, 2)",
         "error: ArgumentCountMismatch { function_name: \"close\", expected: 0, found: 2, position: "
         "None }"},
        {"candle_count(1)",
         "error: ArgumentCountMismatch { function_name: \"candle_count\", expected: 0, found: 1, "
         "position: None }"},
    });
    // A local that shadows the column is no function.
    EXPECT_EQ(testing::expression("close(1)", "double close = 1;"),
              "error: NotAFunction { name: \"close\", actual_type: Double, position: None }");
}

// Indexing a column by its bare name works without a call: the element type comes from the
// function's return type, and the node keeps the function type. In a chain the inner member is
// checked first, so d.b.c complains about 'b' of 'd' and never gets to 'c'. An object without a
// name, such as a call's result, is called "a value" in the message.
TEST(CheckExpression, MembersAndIndexes) {
    expect_cases({
        {"close[0]", "(index close:Function { parameters: [], return_type: Array(Double) } 0.0:Int):Double"},
        {"closes_array[i]", "(index closes_array:Array(Double) i:Int):Double"},
        {"volumes_array[0]", "(index volumes_array:Array(Volume(Units)) 0.0:Int):Volume(Units)"},
        // No value has members: a member read would compile to a constant.
        {"d.b", "error: TypeMismatch { expected: Unknown, found: Double, position: None, context: \"Member 'b' of 'd', which is not a struct\" }"},
        {"d.b.c", "error: TypeMismatch { expected: Unknown, found: Double, position: None, context: \"Member 'b' of 'd', which is not a struct\" }"},
        {"a.length", "error: TypeMismatch { expected: Unknown, found: Array(Double), position: None, context: \"Member 'length' of 'a', which is not a struct\" }"},
        {"close().x", "error: TypeMismatch { expected: Unknown, found: Array(Double), position: None, context: \"Member 'x' of a value, which is not a struct\" }"},
        {"x.y", "error: UndefinedSymbol { name: \"x\", position: None }"},
    });
}

// The assignment takes the type of the value and not of the target: n = 2.5 is a Double although n
// is an Int, and it is accepted. The value is checked before the target, as x = missing shows,
// where both names are undefined and the error names the value. A target of the wrong shape, such
// as a sum or an element of a call's result, has an error of its own.
TEST(CheckExpression, Assignments) {
    expect_cases({
        // A target needs a variable that holds it: a write to a name no read
        // can find would be lost.
        {"x = 5", "error: UndefinedSymbol { name: \"x\", position: None }"},
        {"totl = s + 1", "error: UndefinedSymbol { name: \"totl\", position: None }"},
        {"n = 2.5", "(= n 2.5:Double):Double"},
        {"a[i] = d", "(= a[i:Int] d:Double):Double"},
        // An element or a member needs a variable that holds it: the write
        // would be lost.
        {"z[0] = 1", "error: UndefinedSymbol { name: \"z\", position: None }"},
        {"q.b = 1", "error: UndefinedSymbol { name: \"q\", position: None }"},
        {"d.b = 1", "error: TypeMismatch { expected: Unknown, found: Double, position: None, context: \"Member 'b' of 'd', which is not a struct\" }"},
        {"d.b.c = 1",
         "error: InvalidAssignmentTarget { message: \"Member access assignment target must be a simple "
         "object variable\", position: None }"},
        {"close()[0] = 1",
         "error: InvalidAssignmentTarget { message: \"Array assignment target must be a simple "
         "array variable\", position: None }"},
        {"(n + d) = 1",
         "error: InvalidAssignmentTarget { message: \"Assignment target must be a variable, array "
         "element, or struct member\", position: None }"},
        {"x = missing", "error: UndefinedSymbol { name: \"missing\", position: None }"},
    });
}

// For a plain variable the operator is expanded into an assignment of a binary expression, so n +=
// 5 becomes n = n + 5 and follows the operator typing rules: n /= 2 is a Double. For an element
// such an expansion would repeat the index, and a[i += 1] += 1 would then step i twice, so the
// node keeps the operator and holds the index once.
TEST(CheckExpression, CompoundAssignmentsReadTheTarget) {
    expect_cases({
        {"n += 5", "(= n (Add n:Int 5.0:Int):Int):Int"},
        {"d -= 1", "(= d (Subtract d:Double 1.0:Double):Double):Double"},
        {"s += a[i]", "(= s (Add s:Double (index a:Array(Double) i:Int):Double):Double):Double"},
        {"n *= d", "(= n (Multiply n:Int d:Double):Double):Double"},
        {"n /= 2", "(= n (Divide n:Int 2.0:Int):Double):Double"},
        {"n %= 2", "(= n (Modulo n:Int 2.0:Int):Int):Int"},
        // An element keeps its operator: the index is one subtree.
        {"a[i] *= 2", "(*= a[i:Int] 2.0:Double):Double"},
        {"a[i - 1] += n", "(+= a[(Subtract i:Int 1.0:Int):Int] n:Int):Double"},
        {"a[i += 1] += 1", "(+= a[(= i (Add i:Int 1.0:Int):Int):Int] 1.0:Double):Double"},
        {"d.v /= 2", "error: TypeMismatch { expected: Unknown, found: Double, position: None, context: \"Member 'v' of 'd', which is not a struct\" }"},
        // Reading an undefined target is an error, unlike a plain assignment.
        {"x += 5", "error: UndefinedSymbol { name: \"x\", position: None }"},
        {"z[0] -= 1", "error: UndefinedSymbol { name: \"z\", position: None }"},
        {"q.b *= 2", "error: UndefinedSymbol { name: \"q\", position: None }"},
        {"d.b.c += 1",
         "error: InvalidAssignmentTarget { message: \"Member access assignment target must be a simple "
         "object variable\", position: None }"},
    });
}

// Operands, stored, indexed and returned values of kinds the generated code
// has no conversion for would compile to constants: each is a type error,
// with the operator's position where there is one.
TEST(CheckExpression, ValuesOfKindsWithoutAConversionAreTypeErrors) {
    // The body is the sixth line of the source, which starts at offset 49.
    const auto at = [](int column) {
        // Columns count from 1, so column c is at offset 49 + c - 1. The + in the first case is in
        // column 16, hence offset 64. This holds only while a body is a single line and has no
        // parameters text. The doubled braces are fmt's way to write one brace.
        return fmt::format("Some(TokenPosition {{ line: 6, column: {}, offset: {} }})", column, 48 + column);
    };
    // The position is passed as text because only the operator cases have one; for the others the
    // caller gives "None".
    const auto mismatch = [](std::string_view expected, std::string_view found, std::string_view position,
                             std::string_view context) {
        return fmt::format("error: TypeMismatch {{ expected: {}, found: {}, position: {}, context: \"{}\" }}",
                           expected, found, position, context);
    };
    const std::string arrays = "Array(Double) and Array(Double)";
    // The expected type depends on the rule that failed. Arithmetic asks for Double, logic for
    // Bool, and a comparison with a string asks for a String on the other side. An element store
    // into something that is no array asks for an array of the stored value's type, so d[0] = 2
    // expects Array(Int). A variable declared auto has no type to compare with and expects
    // Unknown.
    const Case cases[] = {
        {"return (high() + low()) / 2;", mismatch("Double", "Array(Double)", at(16), "Operands of '+': " + arrays)},
        {"return high() - low();", mismatch("Double", "Array(Double)", at(15), "Operands of '-': " + arrays)},
        {"if (close() > 100) { return 1; }",
         mismatch("Double", "Array(Double)", at(13), "Operands of '>': Array(Double) and Int")},
        {"return close() == close();", mismatch("Double", "Array(Double)", at(16), "Operands of '==': " + arrays)},
        {"return 1 < \"a\";", mismatch("String", "Int", at(10), "Operands of '<': Int and String")},
        {"bool b = close() && true;", mismatch("Bool", "Array(Double)", at(18), "Operands of '&&': Array(Double) and Bool")},
        {"return -close();", mismatch("Double", "Array(Double)", at(8), "Operand of '-': Array(Double)")},
        {"string s = \"a\"; return s * 2;", mismatch("Double", "String", at(26), "Operands of '*': String and Int")},
        {"double x = 0; x = close();", mismatch("Double", "Array(Double)", "None", "Assignment to 'x'")},
        {"close = 1;", mismatch("Function { parameters: [], return_type: Array(Double) }", "Int", "None",
                                "Assignment to 'close'")},
        {"double d = 1; d[0] = 2;", mismatch("Array(Int)", "Double", "None", "Element assignment to 'd'")},
        {"double a[] = create_array(2); a[0] = close();",
         mismatch("Double", "Array(Double)", "None", "Element assignment to 'a'")},
        {"double d = 1; return d[0];", mismatch("Array(Double)", "Double", "None", "Indexed value")},
        {"return closes_array[closes_array];", mismatch("Int", "Array(Double)", "None", "Array index")},
        {"double x = abs;",
         mismatch("Double", "Function { parameters: [Double], return_type: Double }", "None", "Function 'abs' used as a value")},
        {"auto v = close();", mismatch("Unknown", "Array(Double)", "None", "Variable 'v' initialization")},
        {"return \"text\";", mismatch("Array(Double)", "String", "None", "Return value")},
        {"return [close(), \"x\"];", mismatch("Array(Double)", "String", "None", "Return value 2")},
    };
    // body() and not expression(), since the cases are whole statements, some with their own
    // declarations, and do not use the shared locals.
    for (const auto& c : cases) EXPECT_EQ(testing::body(c.expression), c.expected) << c.expression;
}

// The trading built-ins have no value in a compiled indicator, which is
// given only the candles: any use names the built-in; a local of the same
// name is the local's.
TEST(CheckExpression, TradingBuiltInsAreNotAvailableInAnIndicator) {
    // The name appears in both the operation and the reason, so the format refers to its one
    // argument by number.
    const auto refused = [](std::string_view name) {
        return fmt::format("error: InvalidOperation {{ operation: \"{0}\", reason: \"Built-in '{0}' is not available "
                           "in an indicator\", position: None }}",
                           name);
    };
    // The same error is expected wherever the name stands: alone, as an operand, as an argument,
    // as the target of a plain or compound assignment, or as the assigned value.
    expect_cases({
        {"position_size", refused("position_size")},
        {"position_profit * 2", refused("position_profit")},
        {"account_balance - account_equity", refused("account_balance")},
        {"abs(account_equity)", refused("account_equity")},
        {"current_time > 0", refused("current_time")},
        {"bar_time", refused("bar_time")},
        {"position_size = 1", refused("position_size")},
        {"bar_time += 60", refused("bar_time")},
        {"s = account_balance", refused("account_balance")},
    });
    // The local hides the built-in, so the name resolves to a Double and the literal 2 is widened
    // as with any other Double variable.
    EXPECT_EQ(testing::expression("position_size * 2", "double position_size = 3;"),
              "(Multiply position_size:Double 2.0:Double):Double");
    EXPECT_EQ(testing::body("return bar_time;"), refused("bar_time"));
    // The candle columns are the module's, as before.
    EXPECT_EQ(testing::expression("closes_array[0] + volumes_array[0]", kLocals),
              "(Add (index closes_array:Array(Double) 0.0:Int):Double (index volumes_array:Array(Volume(Units)) "
              "0.0:Int):Volume(Units)):Double");
}

TEST(CheckExpression, SymbolsOfOtherTypes) {
    // Types no declaration of the source can give, defined in the table.
    auto table = register_builtin_variables();
    // The two symbols go into a scope of their own, on top of the built-ins.
    table.enter_scope();
    ASSERT_TRUE(table.define("p", TdslType::price(Currency::Generic), true));
    ASSERT_TRUE(table.define("u", TdslType::Kind::Unknown, true));
    // Parses a whole indicator to get one expression, then takes it out of the tree and checks it
    // directly against this table. check() would not do, because it makes its own table and would
    // not know p and u. at() and std::get throw if the source does not hold a single expression
    // statement where it is looked for.
    const auto checked = [&](std::string_view source) {
        auto program = testing::parsed(std::string("indicator \"T\" { calculate() { ") + std::string(source) + "; } }");
        auto statement = std::move(std::get<IndicatorDeclaration>(program.items.at(0).node).calculate.at(0));
        auto expression = check_expression(std::move(std::get<ExpressionStatement>(statement.node).expression), table);
        return expression ? testing::print(*expression) : "error: " + to_string(expression.error());
    };
    // A price is a double in the generated code: an Int sum would truncate it.
    EXPECT_EQ(checked("p + p"), "(Add p:Price(Generic) p:Price(Generic)):Double");
    // A price counts as a double when it meets a literal, so the 2 is recorded as Double, just as
    // it is beside a Double variable.
    EXPECT_EQ(checked("p * 2"), "(Multiply p:Price(Generic) 2.0:Double):Double");
    // Arithmetic on an Unknown operand is done as Double.
    EXPECT_EQ(checked("u - 1"), "(Subtract u:Unknown 1.0:Double):Double");
    // Negation keeps the Price type, whereas adding two prices gives a plain Double.
    EXPECT_EQ(checked("-p"), "(Minus p:Price(Generic)):Price(Generic)");
    // Unknown is let through where a Double argument is expected, and in the next case as a
    // column's index. A Price is refused in the same place, although arithmetic accepts it.
    EXPECT_EQ(checked("abs(u)"), "(call abs u:Unknown):Double");
    EXPECT_EQ(checked("close(u)"), "(call close u:Unknown):Double");
    EXPECT_EQ(checked("abs(p)"),
              "error: TypeMismatch { expected: Double, found: Price(Generic), position: None, "
              "context: \"Argument 1 of function 'abs'\" }");
    // Guards against a check that leaves a scope open or closes the one entered above, as either
    // would change the depth.
    EXPECT_EQ(table.depth(), 1u);
}

}  // namespace
}  // namespace quintavo::dsl
