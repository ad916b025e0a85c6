/*
 * Fills the outermost level of names with the built-in library and resolves names through nested
 * scopes. register_builtin_variables makes a table, has the group functions put their function
 * types into globals, and then adds the variables. The type checker afterwards opens and closes
 * scopes around the code it walks, defines names in the innermost one and looks them up from there
 * outwards, ending at globals. User definitions may shadow an outer name but not repeat one in the
 * same scope, and such failures come back as TdslSemanticError values.
 */
#include "dsl/semantic/symbol_table.h"

#include <fmt/format.h>

#include "core/log.h"

namespace quintavo::dsl {
namespace {

using K = TdslType::Kind;

TdslType array_of_double() { return TdslType::array(K::Double); }

void define_function(SymbolTable& table, std::string name, std::vector<TdslType> parameters, TdslType result) {
    table.define_builtin(std::move(name), TdslType::function(std::move(parameters), std::move(result)));
}

void define_basic_group(SymbolTable& table) {
    // Price and volume series are functions without parameters that yield a whole array, not a
    // single bar's value.
    for (const char* name : {"close", "high", "low", "open", "volume"})
        define_function(table, name, {}, array_of_double());
    define_function(table, "candle_count", {}, K::Double);
    define_function(table, "slice", {array_of_double(), K::Double, K::Double}, array_of_double());
}

void define_mathematical_group(SymbolTable& table) {
    for (const char* name : {"abs",   "sqrt", "pow",   "sin",  "cos",       "tan",   "log",  "exp",   "floor", "ceil",
                             "round", "asin", "acos",  "atan", "atan2",     "sinh",  "cosh", "tanh",  "log10", "log2",
                             "exp2",  "cbrt", "hypot", "fmod", "remainder", "gamma", "erf",  "bessel"}) {
        // Viewed as string_view so that == compares the text; on const char* it would compare
        // addresses.
        const std::string_view n = name;
        // The names that take two arguments. A two-argument function added to the list above must
        // be named here too, or it is registered with one.
        const bool two = n == "pow" || n == "atan2" || n == "hypot" || n == "fmod" || n == "remainder";
        // Parentheses select the count-and-value constructor: "pow" gets {Double, Double}, "sqrt"
        // gets {Double}.
        std::vector<TdslType> parameters(two ? 2 : 1, K::Double);
        define_function(table, name, std::move(parameters), K::Double);
    }
}

void define_array_group(SymbolTable& table) {
    for (const char* name : {"sum", "avg", "min", "max", "length"})
        define_function(table, name, {array_of_double()}, K::Double);
    define_function(table, "create_array", {K::Double}, array_of_double());
    // contains answers with a Double like the other two, not a Bool; the type checker accepts a
    // Double as a condition.
    for (const char* name : {"find", "contains", "index_of"})
        define_function(table, name, {array_of_double(), K::Double}, K::Double);
    define_function(table, "fill", {array_of_double(), K::Double}, array_of_double());
    for (const char* name : {"reverse", "sort"}) define_function(table, name, {array_of_double()}, array_of_double());
    define_function(table, "concat", {array_of_double(), array_of_double()}, array_of_double());
    // Has the same signature as the slice of the basic group, so keep the two in step: this later
    // one is the one that stays.
    define_function(table, "slice", {array_of_double(), K::Double, K::Double}, array_of_double());
}

void define_utility_group(SymbolTable& table) {
    define_function(table, "if_then_else", {K::Bool, K::Double, K::Double}, K::Double);
    define_function(table, "max_of", {K::Double, K::Double}, K::Double);
    define_function(table, "min_of", {K::Double, K::Double}, K::Double);
}

}  // namespace

void SymbolTable::define_builtin(std::string name, TdslType type) {
    // The symbol takes a copy of the name because the name itself is moved into the map as the key
    // on the next line.
    Symbol symbol{std::nullopt, name, std::move(type), true, false, true};
    globals_.insert_or_assign(std::move(name), std::move(symbol));
}

void SymbolTable::enter_scope() { scopes_.emplace_back(); }

void SymbolTable::exit_scope() {
    if (!scopes_.empty()) scopes_.pop_back();
}

tl::expected<void, TdslSemanticError> SymbolTable::define(std::string name, TdslType type, bool is_mutable,
                                                          std::optional<TokenPosition> position) {
    // At depth 0 the current scope is globals, so defining "close" there is a redefinition, while
    // at depth 1 it shadows the built-in.
    if (is_declared_in_current_scope(name)) {
        // lookup starts at the innermost scope, which is known to hold the name, so this is the
        // clashing symbol and not an outer one. A built-in original has no position to report.
        const Symbol* original = lookup(name);
        return tl::make_unexpected(TdslSemanticError{TdslSemanticError::RedefinedSymbol{
            std::move(name), original ? original->position : std::nullopt, position}});
    }
    Symbol symbol{position, name, std::move(type), false, is_mutable, false};
    current().emplace(std::move(name), std::move(symbol));
    return {};
}

bool SymbolTable::is_declared_in_current_scope(std::string_view name) const {
    return current().find(name) != current().end();
}

const Symbol* SymbolTable::lookup(std::string_view name) const { return const_cast<SymbolTable*>(this)->find(name); }

Symbol* SymbolTable::find(std::string_view name) {
    // Walks from the last opened scope to the first, so the nearest definition wins.
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
        if (auto found = scope->find(name); found != scope->end()) return &found->second;
    }
    if (auto found = globals_.find(name); found != globals_.end()) return &found->second;
    return nullptr;
}

tl::expected<void, TdslSemanticError> SymbolTable::mark_initialized(std::string_view name) {
    Symbol* symbol = find(name);
    if (!symbol)
        return tl::make_unexpected(
            TdslSemanticError{TdslSemanticError::UndefinedSymbol{std::string(name), std::nullopt}});
    symbol->is_initialized = true;
    return {};
}

void register_native_functions(SymbolTable& table) {
    log_line("🚀 SymbolTable: Adding MASSIVE native function library for custom indicators!");
    define_basic_group(table);
    define_mathematical_group(table);
    log_line("✅ SymbolTable: Added complete mathematical function library (26 functions)!");
    define_array_group(table);
    log_line("✅ SymbolTable: Added complete array function library (13 functions)!");
    define_utility_group(table);
    // 52 definitions: slice is in two groups, the second replacing the first.
    logf("✅ SymbolTable: Added {} native functions for custom indicator building!", table.global_count());
}

// The native functions go first so that the count they log is 51; the variables then bring globals
// to 62 names.
SymbolTable register_builtin_variables() {
    SymbolTable table;
    register_native_functions(table);
    table.define_builtin("closes_array", array_of_double());
    table.define_builtin("opens_array", array_of_double());
    table.define_builtin("highs_array", array_of_double());
    table.define_builtin("lows_array", array_of_double());
    // Elements are volumes in units, unlike the result of the volume function, which is an array
    // of Double.
    table.define_builtin("volumes_array", TdslType::array(TdslType::volume(VolumeUnit::Units)));
    table.define_builtin("position_size", K::Double);
    table.define_builtin("position_profit", K::Double);
    table.define_builtin("account_balance", K::Double);
    table.define_builtin("account_equity", K::Double);
    table.define_builtin("current_time", K::Datetime);
    table.define_builtin("bar_time", K::Datetime);
    return table;
}

}  // namespace quintavo::dsl
