// The text forms of semantic errors, which the compiler shows the user.
#include <gtest/gtest.h>

#include "dsl/semantic/semantic_error.h"

namespace quintavo::dsl {
namespace {

using E = TdslSemanticError;
using K = TdslType::Kind;

// Compares whole strings, so a changed field name, field order or separator in to_string fails
// here. Both ways of making an error are covered: the factory functions, which take no position in
// these rows, and the structs filled in by hand.
TEST(SemanticError, TextForms) {
    // Line, column and offset all differ, so two swapped fields would show in the text.
    const TokenPosition at{3, 7, 41};
    // An empty {} in a position field prints as None, and a set one as Some(...) with its three
    // numbers. RedefinedSymbol has two positions, printed independently. Numbers keep a decimal
    // point or an exponent: 0 gives 0.0, 10000.5 stays plain, 1e20 stays 1e20 and 0.00001 becomes
    // 1e-5. Types print recursively, down to the parameter list of a function type. In the escape
    // rows, a line break in the message becomes a backslash and an n, so the text stays on one
    // line.
    const std::pair<E, std::string> cases[] = {
        {E{E::UnreachableCode{}}, "UnreachableCode { position: None }"},
        {E::undefined_function("foo"), "UndefinedFunction { name: \"foo\", position: None }"},
        {E::argument_count_mismatch("pow", 2, 1),
         "ArgumentCountMismatch { function_name: \"pow\", expected: 2, found: 1, position: None }"},
        {E::invalid_indicator_parameter("rsi", "period", "0", "RSI period must be positive"),
         "InvalidIndicatorParameter { indicator: \"rsi\", parameter: \"period\", value: \"0\", reason: \"RSI period "
         "must be positive\", position: None }"},
        {E{E::InvalidPositionSize{0, "buy size must be positive", {}}},
         "InvalidPositionSize { size: 0.0, reason: \"buy size must be positive\", position: None }"},
        {E{E::InvalidPositionSize{10000.5, "r", {}}},
         "InvalidPositionSize { size: 10000.5, reason: \"r\", position: None }"},
        {E{E::ExcessiveLeverage{1e20, 0.00001, at}},
         "ExcessiveLeverage { leverage: 1e20, max_allowed: 1e-5, position: Some(TokenPosition { line: 3, column: 7, "
         "offset: 41 }) }"},
        {E{E::TypeMismatch{K::Double, TdslType::array(K::Int), {}, "Argument 1 of function 'abs'"}},
         "TypeMismatch { expected: Double, found: Array(Int), position: None, context: \"Argument 1 of function "
         "'abs'\" }"},
        {E{E::IncompatibleTypes{K::String, K::Bool, "+", {}}},
         "IncompatibleTypes { left: String, right: Bool, operator: \"+\", position: None }"},
        {E{E::ArgumentTypeMismatch{"f", 2, K::Int, TdslType::price(Currency::EUR), {}}},
         "ArgumentTypeMismatch { function_name: \"f\", parameter_index: 2, expected: Int, found: Price(EUR), "
         "position: None }"},
        {E{E::NotAFunction{"x", TdslType::function({K::Double}, K::Bool), {}}},
         "NotAFunction { name: \"x\", actual_type: Function { parameters: [Double], return_type: Bool }, position: "
         "None }"},
        {E{E::RedefinedSymbol{"a", {}, at}},
         "RedefinedSymbol { name: \"a\", original_position: None, redefinition_position: Some(TokenPosition { line: "
         "3, column: 7, offset: 41 }) }"},
        {E{E::InvalidReturnType{K::Double, K::Void, "calc", {}}},
         "InvalidReturnType { expected: Double, found: Void, function_name: \"calc\", position: None }"},
        {E{E::DangerousTradingLogic{"issue", "fix", {}}},
         "DangerousTradingLogic { issue: \"issue\", suggestion: \"fix\", position: None }"},
        {E{E::InvalidOperation{"call", "why", {}}},
         "InvalidOperation { operation: \"call\", reason: \"why\", position: None }"},
        {E{E::InternalError{"broken"}}, "InternalError { message: \"broken\" }"},
        // Texts are quoted with backslash escapes.
        {E{E::InvalidAssignmentTarget{"say \"hi\"\nnext\\", {}}},
         "InvalidAssignmentTarget { message: \"say \\\"hi\\\"\\nnext\\\\\", position: None }"},
        {E{E::UndefinedSymbol{"tab\there", {}}}, "UndefinedSymbol { name: \"tab\\there\", position: None }"},
    };
    // The expectation does not stop the loop, so one run reports every form that differs.
    for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

}  // namespace
}  // namespace quintavo::dsl
