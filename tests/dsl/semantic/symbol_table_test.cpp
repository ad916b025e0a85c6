// The built-in library and the scope rules of the symbol table.
#include <gtest/gtest.h>

#include "dsl/semantic/symbol_table.h"
#include "support/log_capture.h"

namespace quintavo::dsl {
namespace {

using K = TdslType::Kind;

std::string type_of(const SymbolTable& table, std::string_view name) {
    const Symbol* symbol = table.lookup(name);
    return symbol ? to_string(symbol->symbol_type) : "none";
}

TEST(SymbolTable, BuiltinLibrary) {
    quintavo::testing::LogCapture log;
    const auto table = register_builtin_variables();
    const auto lines = log.lines();

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "🚀 SymbolTable: Adding MASSIVE native function library for custom indicators!",
                         "✅ SymbolTable: Added complete mathematical function library (26 functions)!",
                         "✅ SymbolTable: Added complete array function library (13 functions)!",
                         "✅ SymbolTable: Added 51 native functions for custom indicator building!",
                     }));
    EXPECT_EQ(table.depth(), 0u);
    EXPECT_EQ(table.global_count(), 51u + 11u);

    const std::pair<std::string_view, std::string> expected[] = {
        {"close", "Function { parameters: [], return_type: Array(Double) }"},
        {"volume", "Function { parameters: [], return_type: Array(Double) }"},
        {"candle_count", "Function { parameters: [], return_type: Double }"},
        {"slice", "Function { parameters: [Array(Double), Double, Double], return_type: Array(Double) }"},
        {"abs", "Function { parameters: [Double], return_type: Double }"},
        {"bessel", "Function { parameters: [Double], return_type: Double }"},
        {"remainder", "Function { parameters: [Double, Double], return_type: Double }"},
        {"atan2", "Function { parameters: [Double, Double], return_type: Double }"},
        {"length", "Function { parameters: [Array(Double)], return_type: Double }"},
        {"create_array", "Function { parameters: [Double], return_type: Array(Double) }"},
        {"index_of", "Function { parameters: [Array(Double), Double], return_type: Double }"},
        {"fill", "Function { parameters: [Array(Double), Double], return_type: Array(Double) }"},
        {"sort", "Function { parameters: [Array(Double)], return_type: Array(Double) }"},
        {"concat", "Function { parameters: [Array(Double), Array(Double)], return_type: Array(Double) }"},
        {"if_then_else", "Function { parameters: [Bool, Double, Double], return_type: Double }"},
        {"min_of", "Function { parameters: [Double, Double], return_type: Double }"},
        {"closes_array", "Array(Double)"},
        {"volumes_array", "Array(Volume(Units))"},
        {"account_equity", "Double"},
        {"current_time", "Datetime"},
        {"bar_time", "Datetime"},
        {"sma", "none"},
        {"buy", "none"},
        {"Close", "none"},
    };
    for (const auto& [name, type] : expected) EXPECT_EQ(type_of(table, name), type) << name;

    const Symbol* close = table.lookup("close");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->is_builtin);
    EXPECT_FALSE(close->is_mutable);
    EXPECT_TRUE(close->is_initialized);
    EXPECT_FALSE(close->position);
}

TEST(SymbolTable, ScopesShadowAndRestore) {
    auto table = register_builtin_variables();
    table.enter_scope();
    EXPECT_EQ(table.depth(), 1u);
    ASSERT_TRUE(table.define("close", K::Double, true));
    EXPECT_EQ(type_of(table, "close"), "Double");
    const Symbol* local = table.lookup("close");
    EXPECT_FALSE(local->is_builtin);
    EXPECT_TRUE(local->is_mutable);
    EXPECT_FALSE(local->is_initialized);

    const auto again = table.define("close", K::Int, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(to_string(again.error()),
              "RedefinedSymbol { name: \"close\", original_position: None, redefinition_position: None }");
    EXPECT_EQ(type_of(table, "close"), "Double");

    // An inner scope sees the outer one and may shadow it.
    table.enter_scope();
    EXPECT_EQ(type_of(table, "close"), "Double");
    ASSERT_TRUE(table.define("close", K::Bool, false));
    EXPECT_EQ(type_of(table, "close"), "Bool");
    table.exit_scope();
    EXPECT_EQ(type_of(table, "close"), "Double");

    table.exit_scope();
    EXPECT_EQ(table.depth(), 0u);
    EXPECT_EQ(type_of(table, "close"), "Function { parameters: [], return_type: Array(Double) }");
    table.exit_scope();
    EXPECT_EQ(table.depth(), 0u);
    EXPECT_EQ(type_of(table, "close"), "Function { parameters: [], return_type: Array(Double) }");
}

TEST(SymbolTable, DepthZeroDefinesGlobals) {
    auto table = register_builtin_variables();
    EXPECT_TRUE(table.is_declared_in_current_scope("abs"));
    const auto builtin = table.define("abs", K::Double, true);
    ASSERT_FALSE(builtin);
    EXPECT_EQ(to_string(builtin.error()),
              "RedefinedSymbol { name: \"abs\", original_position: None, redefinition_position: None }");
    // Positions, when given, are carried into the error.
    const TokenPosition first{2, 3, 10};
    const TokenPosition second{4, 5, 20};
    table.enter_scope();
    ASSERT_TRUE(table.define("x", K::Int, true, first));
    EXPECT_EQ(to_string(table.define("x", K::Int, true, second).error()),
              "RedefinedSymbol { name: \"x\", original_position: Some(" + to_string(first) +
                  "), redefinition_position: Some(" + to_string(second) + ") }");
}

TEST(SymbolTable, MarkInitialized) {
    auto table = register_builtin_variables();
    table.enter_scope();
    ASSERT_TRUE(table.define("x", K::Int, true));
    ASSERT_TRUE(table.mark_initialized("x"));
    EXPECT_TRUE(table.lookup("x")->is_initialized);
    EXPECT_TRUE(table.mark_initialized("close"));
    const auto missing = table.mark_initialized("y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()), "UndefinedSymbol { name: \"y\", position: None }");
}

}  // namespace
}  // namespace quintavo::dsl
