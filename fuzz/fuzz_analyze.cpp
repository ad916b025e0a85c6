// Analysis of arbitrary sources: no crash, no hang, no stack exhaustion, and
// every checked program keeps the promises the code generator relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dsl/semantic/analysis.h"
#include "dsl/semantic/indicator_checks.h"
#include "dsl/semantic/symbol_table.h"

namespace {

using quintavo::dsl::TdslType;
using quintavo::dsl::TypedExpression;
using quintavo::dsl::TypedStatement;

const quintavo::dsl::KeywordTable& keywords() {
    static const quintavo::dsl::KeywordTable table = quintavo::dsl::build_keyword_table();
    return table;
}

const quintavo::dsl::SymbolTable& builtins() {
    static const quintavo::dsl::SymbolTable table = quintavo::dsl::register_builtin_variables();
    return table;
}

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool is_candle_column(std::string_view name) {
    return name == "close" || name == "open" || name == "high" || name == "low" || name == "volume";
}

// A call names a built-in with as many arguments as it has parameters, or a
// candle column with one index.
void verify(const TypedExpression& e);
void verify(const std::vector<TypedStatement>& statements);

void verify(const TypedStatement& s) {
    using S = TypedStatement;
    if (const auto* x = s.as<S::Expression>()) verify(x->expression);
    if (const auto* x = s.as<S::VariableDeclaration>(); x && x->initializer) verify(*x->initializer);
    if (const auto* x = s.as<S::If>()) {
        verify(x->condition);
        verify(x->then_branch);
        if (x->else_branch) verify(*x->else_branch);
    }
    if (const auto* x = s.as<S::While>()) {
        verify(x->condition);
        verify(x->body);
    }
    if (const auto* x = s.as<S::For>()) {
        if (x->initializer) verify(**x->initializer);
        if (x->condition) verify(*x->condition);
        if (x->update) verify(*x->update);
        verify(x->body);
    }
    if (const auto* x = s.as<S::Return>(); x && x->value) verify(*x->value);
    if (const auto* x = s.as<S::ReturnMultiple>()) {
        for (const auto& value : x->values) verify(value);
    }
    if (const auto* x = s.as<S::Block>()) verify(x->statements);
}

void verify(const std::vector<TypedStatement>& statements) {
    for (const auto& s : statements) verify(s);
}

void verify(const TypedExpression& e) {
    using E = TypedExpression;
    if (const auto* x = e.as<E::Call>()) {
        const auto* symbol = builtins().lookup(x->name);
        require(symbol && symbol->symbol_type.is(TdslType::Kind::Function));
        const auto expected = symbol->symbol_type.members().size();
        require(x->arguments.size() == expected || (is_candle_column(x->name) && x->arguments.size() == 1));
        for (const auto& argument : x->arguments) verify(argument);
    }
    if (const auto* x = e.as<E::Binary>()) {
        verify(*x->left);
        verify(*x->right);
    }
    if (const auto* x = e.as<E::Unary>()) verify(*x->operand);
    if (const auto* x = e.as<E::Index>()) {
        verify(*x->array);
        verify(*x->index);
    }
    if (const auto* x = e.as<E::Assign>()) verify(*x->value);
    if (const auto* x = e.as<E::ArrayElementAssign>()) {
        verify(*x->index);
        verify(*x->value);
    }
}

void analyze(std::string_view source) {
    auto result = quintavo::dsl::analyze_tdsl(keywords(), source);
    if (!result) {
        (void)quintavo::dsl::to_string(result.error());
        return;
    }
    for (const auto& item : result->items) {
        if (const auto* indicator = item.as<quintavo::dsl::TypedIndicator>()) verify(indicator->calculate);
    }
    // A checked program passes the checks again, and copies compare equal.
    require(static_cast<bool>(quintavo::dsl::check_indicator(*result)));
    const auto copy = *result;
    require(copy == *result);
}

void analyze_deep_sources_once() {
    static const bool done = [] {
        const std::string open = "indicator \"I\" { calculate() { double a[] = close(); ";
        analyze(open + "return " + std::string(240, '(') + "1" + std::string(240, ')') + "; } }");
        analyze(open + std::string(240, '{') + std::string(240, '}') + " } }");
        std::string chain = open + "a[0] += 1";
        for (int i = 0; i < 240; ++i) chain += " - a[" + std::to_string(i) + "]";
        analyze(chain + "; } }");
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    analyze_deep_sources_once();
    analyze(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
