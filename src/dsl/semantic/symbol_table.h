#pragma once
// The names one analysis knows: the built-in library at the outermost level
// (globals) and the scopes the type checker opens while it walks a program.
// Belongs to one analysis on one thread; nothing outlives it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/position.h"
#include "dsl/semantic/semantic_error.h"
#include "dsl/types.h"

namespace quintavo::dsl {

struct Symbol {
    std::optional<TokenPosition> position;  // empty for built-ins and for the checker's definitions
    std::string name;
    TdslType symbol_type;  // a function's is Function with its parameters and result
    bool is_builtin = false;
    bool is_mutable = false;
    bool is_initialized = false;
};

class SymbolTable {
public:
    // A built-in symbol in globals, replacing one of the same name.
    void define_builtin(std::string name, TdslType type);

    // Opens a new innermost scope.
    void enter_scope();
    // Closes the innermost scope; at depth 0 nothing happens.
    void exit_scope();
    std::uint64_t depth() const { return scopes_.size(); }
    std::size_t global_count() const { return globals_.size(); }

    // A user symbol in the current scope (globals at depth 0). A name the
    // current scope already holds is RedefinedSymbol and changes nothing; an
    // outer scope's or a built-in's name is shadowed.
    [[nodiscard]] tl::expected<void, TdslSemanticError> define(std::string name, TdslType type, bool is_mutable,
                                                               std::optional<TokenPosition> position = std::nullopt);
    bool is_declared_in_current_scope(std::string_view name) const;

    // The visible symbol: innermost scope first, globals last. Valid until the
    // table next changes.
    const Symbol* lookup(std::string_view name) const;
    // UndefinedSymbol when no symbol of that name is visible.
    [[nodiscard]] tl::expected<void, TdslSemanticError> mark_initialized(std::string_view name);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    using Scope = std::unordered_map<std::string, Symbol, Hash, std::equal_to<>>;

    Scope& current() { return scopes_.empty() ? globals_ : scopes_.back(); }
    const Scope& current() const { return scopes_.empty() ? globals_ : scopes_.back(); }
    Symbol* find(std::string_view name);

    std::vector<Scope> scopes_;
    Scope globals_;
};

// The 51 native functions in globals, with the library's progress lines.
void register_native_functions(SymbolTable& table);

// A fresh table at depth 0 holding the native functions and the 11 built-in
// variables (closes_array ... bar_time).
[[nodiscard]] SymbolTable register_builtin_variables();

}  // namespace quintavo::dsl
