#include "dsl/rustengine/rust_generator.h"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/result.h"
#include "core/log.h"
#include "core/number_text.h"
#include "dsl/rustengine/held_values.h"
#include "dsl/rustengine/loop_analysis.h"
#include "dsl/rustengine/metadata.h"
#include "dsl/text_form.h"

namespace quintavo::rustengine {
namespace {

using dsl::BinaryOperator;
using dsl::TdslType;
using dsl::TypedExpression;
using dsl::TypedStatement;
using dsl::UnaryOperator;
using Kind = TdslType::Kind;

constexpr std::string_view kPrelude =
#include "dsl/rustengine/rust_prelude.inc"
    ;

bool is_scalar(Cat c) { return c == Cat::I32 || c == Cat::F64 || c == Cat::Bool || c == Cat::U64; }

// The type a value of `t` is stored in; unlike rust_type_name, Void and the
// other payload-free leftovers are doubles, so every declaration compiles.
std::string storage_type(const TdslType& t) {
    switch (cat_of(t)) {
        case Cat::I32: return "i32";
        case Cat::Bool: return "bool";
        case Cat::Str: return "String";
        case Cat::U64: return "u64";
        case Cat::Vec: return "Vec<" + storage_type(t.element()) + ">";
        case Cat::F64: break;
    }
    return "f64";
}

TdslType storage_tdsl(const TdslType& t) {
    switch (cat_of(t)) {
        case Cat::I32: return Kind::Int;
        case Cat::Bool: return Kind::Bool;
        case Cat::Str: return Kind::String;
        case Cat::U64: return Kind::Datetime;
        case Cat::Vec: return TdslType::array(storage_tdsl(t.element()));
        case Cat::F64: break;
    }
    return Kind::Double;
}

std::string zero_value(const TdslType& t) {
    switch (cat_of(t)) {
        case Cat::I32: return "0";
        case Cat::Bool: return "false";
        case Cat::Str: return "String::new()";
        case Cat::U64: return "0u64";
        case Cat::Vec: return "Vec::<" + storage_type(t.element()) + ">::new()";
        case Cat::F64: break;
    }
    return "0.0";
}

// A fixed-size array of zero elements. A size no 32-bit address space can
// hold is written as usize::MAX: the allocation then fails and the call
// traps, where a literal past usize would not compile for wasm32.
std::string sized_array(const TdslType& t, std::uint64_t size) {
    const std::string count = size > 0xFFFF'FFFFu ? std::string("usize::MAX") : fmt::format("{}usize", size);
    return fmt::format("vec![{}; {}]", zero_value(t.element()), count);
}

std::string float_literal(double v) {
    if (std::isnan(v)) return "f64::NAN";
    if (std::isinf(v)) return v > 0 ? "f64::INFINITY" : "f64::NEG_INFINITY";
    if (v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
    return literal_number(v);
}

// Comment text: control characters escaped so that a name cannot end the
// comment's line.
std::string comment_text(std::string_view text) {
    const std::string quoted = dsl::quote_text(text);
    return quoted.substr(1, quoted.size() - 2);
}

// The text of an i64 expression of the generated code; a sum or difference
// is parenthesised whole, so it can stand anywhere.
struct I64Text {
    std::string text;
    friend I64Text operator+(const I64Text& a, const I64Text& b) { return {fmt::format("({} + {})", a.text, b.text)}; }
    friend I64Text operator-(const I64Text& a, const I64Text& b) { return {fmt::format("({} - {})", a.text, b.text)}; }
};

// A generated value: its text, the type that text has in Rust terms, and
// whether it borrows (a candle column) or names a variable (so that taking
// it by value needs a copy).
struct Value {
    std::string text;
    TdslType type;
    bool slice = false;
    bool place = false;
    bool int_literal = false;
};

std::string column_of(std::string_view name) {
    if (name == "close") return "chart_closes";
    if (name == "open") return "chart_opens";
    if (name == "high") return "chart_highs";
    if (name == "low") return "chart_lows";
    return "chart_volumes";
}

struct BuiltinVariable {
    std::string_view name;
    TdslType type;
    std::string_view init;
};

const std::vector<BuiltinVariable>& builtin_variables() {
    static const std::vector<BuiltinVariable> table = {
        {"closes_array", TdslType::array(Kind::Double), "chart_closes.to_vec()"},
        {"opens_array", TdslType::array(Kind::Double), "chart_opens.to_vec()"},
        {"highs_array", TdslType::array(Kind::Double), "chart_highs.to_vec()"},
        {"lows_array", TdslType::array(Kind::Double), "chart_lows.to_vec()"},
        {"volumes_array", TdslType::array(Kind::Double), "chart_volumes.to_vec()"},
    };
    return table;
}

bool is_builtin_variable(std::string_view name) {
    for (const auto& builtin : builtin_variables())
        if (builtin.name == name) return true;
    return false;
}

// The checker's built-ins that the module is never given a value for.
bool is_unavailable_builtin(std::string_view name) {
    return name == "position_size" || name == "position_profit" || name == "account_balance" ||
           name == "account_equity" || name == "current_time" || name == "bar_time";
}

bool contains_continue(const std::vector<TypedStatement>& body);

bool statement_continues(const TypedStatement& s) {
    if (s.as<TypedStatement::Continue>()) return true;
    if (const auto* i = s.as<TypedStatement::If>())
        return contains_continue(i->then_branch) || (i->else_branch && contains_continue(*i->else_branch));
    if (const auto* b = s.as<TypedStatement::Block>()) return contains_continue(b->statements);
    return false;  // a nested loop's continue is its own
}

bool contains_continue(const std::vector<TypedStatement>& body) {
    for (const auto& s : body)
        if (statement_continues(s)) return true;
    return false;
}

class Generator {
public:
    Result<std::string> program(dsl::TypedProgram program);

private:
    struct Var {
        std::string rust;
        TdslType type;
        bool borrowed = false;  // a candle column held by reference
    };
    struct Loop {
        std::string break_text;
        std::string continue_text;
    };

    void write_line(std::string_view text) {
        for (std::size_t i = 0; i < level_; ++i) out_ += "    ";
        out_ += text;
        out_ += '\n';
    }
    void raise() { ++level_; }
    void lower() {
        if (level_ > 0) --level_;
    }

    Result<void> indicator(const dsl::TypedIndicator& indicator);
    Result<void> statements(const std::vector<TypedStatement>& list, bool new_scope = true);
    Result<void> statement(const TypedStatement& s);
    Result<void> declaration(const TypedStatement::VariableDeclaration& d, const TdslType& type);
    Result<void> if_statement(const TypedStatement::If& s);
    Result<void> while_statement(const TypedStatement::While& s);
    Result<void> for_statement(const TypedStatement::For& s);
    std::optional<std::string> loop_checks(const CountedLoop& loop);
    std::vector<std::pair<const void*, std::string>> in_bounds_checks(const CountedLoop& loop);
    Result<void> loop_body(const TypedStatement::For& s, bool counted);
    Result<void> return_statement(const std::optional<TypedExpression>& value);
    Result<void> multi_return(const std::vector<TypedExpression>& values);
    Result<void> expression_statement(const TypedExpression& e);

    Result<Value> expression(const TypedExpression& e);
    Result<Value> identifier(const TypedExpression::Identifier& id, const TdslType& type);
    Result<Value> index(const TypedExpression::Index& ix);
    Result<Value> binary(const TypedExpression::Binary& b, const TdslType& type);
    Result<Value> unary(const TypedExpression::Unary& u, const TdslType& type);
    Result<Value> step(const TypedExpression& operand, bool increment, bool prefix);
    Result<Value> call(const TypedExpression::Call& c, const TdslType& type);
    Result<std::string> assign_text(const std::string& name, const TypedExpression& value, bool as_expression,
                                    TdslType* result_type);
    Result<std::string> element_assign_text(const TypedExpression::ArrayElementAssign& a, const TdslType& type,
                                            bool as_expression, TdslType* result_type);

    std::string convert(const Value& v, const TdslType& to) const;
    std::string scalar_convert(const std::string& text, Cat from, Cat to, bool int_literal) const;
    std::string owned(const Value& v) const;
    std::string f64_array(const Value& v) const;
    std::string to_index(const Value& v) const;
    std::string to_bool(const Value& v) const { return convert(v, Kind::Bool); }
    std::string to_f64(const Value& v) const { return convert(v, Kind::Double); }

    const Var* find(const std::string& name) const;
    const Var& resolve(const std::string& name, const TdslType& type_if_new);
    std::string fresh(std::string_view stem) { return fmt::format("tdsl_{}_{}", stem, counter_++); }

    // A form the generated code cannot express: the run fails with the first
    // one, rather than writing some constant in its place. The text returned
    // stands in until the run ends.
    std::string cannot(std::string what) const {
        if (!failure_) failure_ = std::move(what);
        return "()";
    }
    Result<Value> cannot_value(std::string what) const {
        cannot(std::move(what));
        return tl::make_unexpected(*failure_);
    }
    Result<void> series_output(const std::vector<TypedExpression>& values);
    Result<std::string> returned_text(const TypedExpression& e, bool& is_array);
    Result<Value> binary_values(BinaryOperator op, Value left, Value right, const TdslType& type);

    std::string out_;
    std::size_t level_ = 0;
    std::vector<std::unordered_map<std::string, Var>> scopes_;
    std::map<std::string, Var> free_;  // names assigned or read without a declaration
    std::set<std::string> builtins_used_;
    BodyWrites writes_;  // of the indicator's body
    // Element reads and assignments of the loop being written whose index
    // the loop's entry has shown to lie inside their array on every pass.
    std::set<const void*> in_bounds_;
    std::vector<Loop> loops_;
    unsigned counter_ = 0;
    std::size_t series_ = 1;  // the series every return of the indicator writes
    mutable std::optional<std::string> failure_;
};

// ---- names and values --------------------------------------------------------

const Generator::Var* Generator::find(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        if (auto found = it->find(name); found != it->end()) return &found->second;
    }
    if (auto found = free_.find(name); found != free_.end()) return &found->second;
    return nullptr;
}

// The checker lets a name be assigned without a declaration: such names
// become variables of the whole call, declared up front with the zero of
// their type. A name with no value to give (a trading built-in, a member)
// fails the run rather than reading as that zero.
const Generator::Var& Generator::resolve(const std::string& name, const TdslType& type_if_new) {
    if (const Var* var = find(name)) return *var;
    for (const auto& builtin : builtin_variables()) {
        if (builtin.name != name) continue;
        builtins_used_.insert(name);
        return free_.emplace(name, Var{std::string(builtin.name), builtin.type}).first->second;
    }
    if (is_unavailable_builtin(name)) cannot("Built-in '" + name + "' is not available in an indicator");
    if (name.find('.') != std::string::npos) cannot("Member '" + name + "' of a value that is not a struct");
    return free_.emplace(name, Var{rust_name(name), storage_tdsl(type_if_new)}).first->second;
}

std::string Generator::scalar_convert(const std::string& text, Cat from, Cat to, bool int_literal) const {
    if (from == to) return text;
    switch (to) {
        case Cat::F64:
            if (from == Cat::Bool) return fmt::format("(if {} {{ 1.0 }} else {{ 0.0 }})", text);
            if (int_literal && text.find_first_not_of("-0123456789") == std::string::npos) return text + ".0";
            return fmt::format("({} as f64)", text);
        case Cat::I32: return fmt::format("({} as i32)", text);
        case Cat::U64: return fmt::format("({} as u64)", text);
        case Cat::Bool: return from == Cat::F64 ? fmt::format("({} != 0.0)", text) : fmt::format("({} != 0)", text);
        default: return text;
    }
}

std::string Generator::owned(const Value& v) const {
    if (v.slice) return v.text + ".to_vec()";
    const Cat c = cat_of(v.type);
    if (v.place && (c == Cat::Vec || c == Cat::Str)) return v.text + ".clone()";
    return v.text;
}

// The value as the stored form of `to`. The checker lets only values of
// kinds that convert reach here; any other fails the run.
std::string Generator::convert(const Value& v, const TdslType& to) const {
    const Cat from = cat_of(v.type);
    const Cat target = cat_of(to);
    if (is_scalar(from) && is_scalar(target)) return scalar_convert(v.text, from, target, v.int_literal);
    if (from == Cat::Str && target == Cat::Str) return owned(v);
    if (from == Cat::Vec && target == Cat::Vec) {
        if (storage_type(v.type) == storage_type(to)) return owned(v);
        const Cat a = cat_of(v.type.element());
        const Cat b = cat_of(to.element());
        if (is_scalar(a) && is_scalar(b))
            return fmt::format("{}.iter().map(|&tdsl_e| {}).collect::<Vec<{}>>()", v.text,
                               scalar_convert("tdsl_e", a, b, false), storage_type(to.element()));
    }
    return cannot(fmt::format("No conversion from {} to {}", dsl::to_string(v.type), dsl::to_string(to)));
}

// An array argument of the helpers, which borrow a slice of doubles.
std::string Generator::f64_array(const Value& v) const {
    if (cat_of(v.type) == Cat::Vec && cat_of(v.type.element()) == Cat::F64) return "&(" + v.text + ")";
    return "&(" + convert(v, TdslType::array(Kind::Double)) + ")";
}

std::string Generator::to_index(const Value& v) const {
    const Cat c = cat_of(v.type);
    if (is_scalar(c)) return fmt::format("({} as i64)", v.text);
    return cannot("An index of type " + dsl::to_string(v.type));
}

// ---- program and calculate ------------------------------------------------------

Result<std::string> Generator::program(dsl::TypedProgram program) {
    logf("🔍 AST Analysis: Found {} items in your TDSL", program.items.size());
    out_.clear();
    write_line("// Generated from YOUR TDSL code - zero hardcoding");
    write_line("// This is a 1:1 translation of your logic");
    write_line("// Compiled to WebAssembly for cross-platform execution");
    write_line("");
    if (program.items.empty()) return tl::make_unexpected(std::string("No items found in TDSL - nothing to generate"));
    write_line("#![allow(unused, unused_parens, unreachable_code, non_snake_case, unused_unsafe, while_true, "
               "arithmetic_overflow, unconditional_panic, overflowing_literals)]");
    write_line("");

    bool have_calculate = false;
    for (const auto& item : program.items) {
        if (const auto* indicator_item = item.as<dsl::TypedIndicator>()) {
            if (have_calculate) {
                // Only the first indicator's metadata is stored with the module.
                write_line("// Indicator: " + comment_text(indicator_item->name) + " (only the first indicator is built)");
                continue;
            }
            if (auto done = indicator(*indicator_item); !done) return tl::make_unexpected(done.error());
            have_calculate = true;
        } else if (const auto* strategy = item.as<dsl::TypedStrategy>()) {
            logf("🔍 Generating strategy: {}", strategy->name);
            write_line("// Strategy: " + comment_text(strategy->name));
            for (const auto& handler : strategy->event_handlers) {
                write_line("// Event handler: " + std::string(dsl::to_string(handler.kind)));
                if (!handler.body.empty())
                    return tl::make_unexpected(std::string("Strategy event handlers cannot be compiled"));
            }
        } else {
            const auto& s = std::get<TypedStatement>(item.kind);
            const auto* block = s.as<TypedStatement::Block>();
            // Functions and structures leave an empty block: nothing to emit.
            if (!block || !block->statements.empty())
                return tl::make_unexpected(std::string("Statements outside an indicator cannot be compiled"));
        }
    }
    if (failure_) return tl::make_unexpected(*failure_);
    std::string prelude(kPrelude);
    prelude.replace(prelude.find("@BUDGET@"), 8, std::to_string(kLoopBudget));
    out_ += prelude;
    return out_;
}

Result<void> Generator::indicator(const dsl::TypedIndicator& ind) {
    logf("🔍 Generating indicator: {}", ind.name);
    write_line("// Indicator: " + comment_text(ind.name));
    for (std::string_view line : {"#[no_mangle]", "pub extern \"C\" fn calculate(", "    closes_ptr: *const f64,",
                                  "    highs_ptr: *const f64,", "    lows_ptr: *const f64,", "    opens_ptr: *const f64,",
                                  "    volumes_ptr: *const f64,", "    data_len: i32,", "    result_ptr: *mut f64,",
                                  "    buffer_size: i32,", "    start_index: i32,"})
        write_line(line);
    // The signature follows the parameter types of the metadata, which is
    // what the executor passes; the declared type is taken inside.
    for (const auto& p : ind.parameters) {
        const std::string name = rust_name(p.name);
        switch (parameter_type_of(p.param_type)) {
            case ParameterType::String:
                write_line(fmt::format("    {}_ptr: *const u8,", name));
                write_line(fmt::format("    {}_len: i32,", name));
                break;
            case ParameterType::Int: write_line(fmt::format("    {}: i32,", name)); break;
            case ParameterType::Bool: write_line(fmt::format("    {}: bool,", name)); break;
            case ParameterType::Double: write_line(fmt::format("    {}: f64,", name)); break;
        }
    }
    write_line(") {");
    raise();
    write_line("unsafe {");
    raise();
    for (std::string_view line :
         {"let data_len = data_len as usize;", "let buffer_size = buffer_size as usize;",
          "let start_index = start_index as usize;",
          "let chart_closes = std::slice::from_raw_parts(closes_ptr, data_len);",
          "let chart_highs = std::slice::from_raw_parts(highs_ptr, data_len);",
          "let chart_lows = std::slice::from_raw_parts(lows_ptr, data_len);",
          "let chart_opens = std::slice::from_raw_parts(opens_ptr, data_len);",
          "let chart_volumes = std::slice::from_raw_parts(volumes_ptr, data_len);",
          "let output_buffer = std::slice::from_raw_parts_mut(result_ptr, buffer_size);", ""})
        write_line(line);

    scopes_.assign(1, {});
    free_.clear();
    writes_ = body_writes(ind.calculate);
    series_ = written_series_count(ind.calculate);
    builtins_used_.clear();
    if (!ind.parameters.empty()) {
        write_line("// Convert parameters from WASM arguments:");
        for (const auto& p : ind.parameters) {
            const std::string name = rust_name(p.name);
            const ParameterType kind = parameter_type_of(p.param_type);
            const TdslType stored = storage_tdsl(p.param_type);
            if (kind == ParameterType::String) {
                write_line(fmt::format("let mut {} = unsafe {{", name));
                write_line(fmt::format("    let slice = std::slice::from_raw_parts({}_ptr, {}_len as usize);", name, name));
                write_line("    String::from_utf8_lossy(slice).to_string()");
                write_line("};");
            } else {
                const TdslType passed = kind == ParameterType::Int    ? TdslType(Kind::Int)
                                        : kind == ParameterType::Bool ? TdslType(Kind::Bool)
                                                                      : TdslType(Kind::Double);
                logf("🔧 RustGen: Parameter '{}' passed directly as {}", p.name, storage_type(passed));
                write_line(fmt::format("let mut {}: {} = {};", name, storage_type(stored),
                                       convert(Value{name, passed}, stored)));
            }
            scopes_.back()[p.name] = Var{name, stored};
        }
        write_line("");
    }

    // The body first, so that the names it assigns without declaring them
    // can be declared ahead of it.
    std::string head = std::move(out_);
    out_.clear();
    scopes_.emplace_back();
    if (auto done = statements(ind.calculate, false); !done) return done;
    scopes_.pop_back();
    std::string body = std::move(out_);
    out_ = std::move(head);

    write_line("let mut tdsl_steps: u64 = 0;");
    for (const auto& [name, var] : free_) {
        std::string init = zero_value(var.type);
        for (const auto& builtin : builtin_variables())
            if (builtins_used_.count(name) && builtin.name == name) init = std::string(builtin.init);
        write_line(fmt::format("let mut {}: {} = {};", var.rust, storage_type(var.type), init));
    }
    write_line("// Your TDSL calculate() function:");
    out_ += body;
    lower();
    write_line("}");
    lower();
    write_line("}");
    write_line("");
    return {};
}

// ---- statements -----------------------------------------------------------------

Result<void> Generator::statements(const std::vector<TypedStatement>& list, bool new_scope) {
    if (new_scope) scopes_.emplace_back();
    for (const auto& s : list) {
        if (auto done = statement(s); !done) return done;
    }
    if (new_scope) scopes_.pop_back();
    return {};
}

Result<void> Generator::statement(const TypedStatement& s) {
    using S = TypedStatement;
    if (const auto* e = s.as<S::Expression>()) return expression_statement(e->expression);
    if (const auto* d = s.as<S::VariableDeclaration>()) return declaration(*d, s.statement_type);
    if (const auto* a = s.as<S::Assignment>()) {
        auto text = assign_text(a->name, a->value, false, nullptr);
        if (!text) return tl::make_unexpected(text.error());
        write_line(*text + ";");
        return {};
    }
    if (const auto* i = s.as<S::If>()) return if_statement(*i);
    if (const auto* w = s.as<S::While>()) return while_statement(*w);
    if (const auto* f = s.as<S::For>()) return for_statement(*f);
    if (const auto* r = s.as<S::Return>()) return return_statement(r->value);
    if (const auto* m = s.as<S::ReturnMultiple>()) return multi_return(m->values);
    if (const auto* b = s.as<S::Block>()) {
        write_line("{");
        raise();
        auto done = statements(b->statements);
        lower();
        write_line("}");
        return done;
    }
    if (loops_.empty()) return tl::make_unexpected(std::string("break or continue outside a loop"));
    write_line(s.as<S::Break>() ? loops_.back().break_text : loops_.back().continue_text);
    return {};
}

Result<void> Generator::expression_statement(const TypedExpression& e) {
    using E = TypedExpression;
    std::string text;
    if (const auto* a = e.as<E::Assign>()) {
        auto t = assign_text(a->name, *a->value, false, nullptr);
        if (!t) return tl::make_unexpected(t.error());
        text = std::move(*t);
    } else if (const auto* a = e.as<E::ArrayElementAssign>()) {
        auto t = element_assign_text(*a, e.expr_type, false, nullptr);
        if (!t) return tl::make_unexpected(t.error());
        text = std::move(*t);
    } else {
        auto v = expression(e);
        if (!v) return tl::make_unexpected(v.error());
        text = std::move(v->text);
    }
    // The checker's placeholders for what it does not keep.
    if (text == "0" || text == "0.0") return {};
    write_line(text + ";");
    return {};
}

Result<void> Generator::declaration(const TypedStatement::VariableDeclaration& d, const TdslType& type) {
    const TdslType stored = storage_tdsl(type);
    const std::string name = rust_name(d.name);
    std::string init = zero_value(stored);
    if (d.array_size && cat_of(stored) == Cat::Vec) init = sized_array(stored, *d.array_size);
    if (d.initializer) {
        auto v = expression(*d.initializer);
        if (!v) return tl::make_unexpected(v.error());
        // A candle column the body never changes is read where it lies.
        if (v->slice && storage_type(v->type) == storage_type(stored) && writes_.fixed(d.name)) {
            write_line(fmt::format("let {}: &[f64] = {};", name, v->text));
            scopes_.back()[d.name] = Var{name, stored, true};
            return {};
        }
        init = strip_outer_parens(convert(*v, stored));
    }
    write_line(fmt::format("let mut {}: {} = {};", name, storage_type(stored), init));
    scopes_.back()[d.name] = Var{name, stored};
    return {};
}

Result<void> Generator::if_statement(const TypedStatement::If& s) {
    auto condition = expression(s.condition);
    if (!condition) return tl::make_unexpected(condition.error());
    write_line(fmt::format("if {} {{", to_bool(*condition)));
    raise();
    if (auto done = statements(s.then_branch); !done) return done;
    lower();
    if (s.else_branch) {
        write_line("} else {");
        raise();
        if (auto done = statements(*s.else_branch); !done) return done;
        lower();
    }
    write_line("}");
    return {};
}

Result<void> Generator::while_statement(const TypedStatement::While& s) {
    const std::string label = "'" + fresh("loop");
    write_line(label + ": loop {");
    raise();
    write_line("tdsl_tick(&mut tdsl_steps);");
    auto condition = expression(s.condition);
    if (!condition) return tl::make_unexpected(condition.error());
    write_line(fmt::format("if !({}) {{ break; }}", to_bool(*condition)));
    loops_.push_back(Loop{"break " + label + ";", "continue " + label + ";"});
    auto done = statements(s.body);
    loops_.pop_back();
    lower();
    write_line("}");
    return done;
}

// How many times the condition of a counted loop is checked, as Rust text;
// none when its bound has no scalar value here.
std::optional<std::string> Generator::loop_checks(const CountedLoop& loop) {
    auto bound = expression(*loop.bound);
    if (!bound || !is_scalar(cat_of(bound->type))) return std::nullopt;
    const Var* var = find(loop.counter);
    if (!var) return std::nullopt;
    return fmt::format("tdsl_checks({}, {}, {})", var->rust, strip_outer_parens(to_f64(*bound)),
                       loop.inclusive ? "true" : "false");
}

// Each access of a counted loop the analysis found, with the condition
// that keeps its index inside its array on every pass, in terms of the
// counter's first and last values tdsl_lo and tdsl_hi.
std::vector<std::pair<const void*, std::string>> Generator::in_bounds_checks(const CountedLoop& loop) {
    std::vector<std::pair<const void*, std::string>> out;
    for (const auto& access : loop.accesses) {
        const Var* array = find(access.array);
        I64Text other;
        if (const auto* k = std::get_if<std::int64_t>(&access.index.other)) {
            other.text = fmt::format("{}i64", *k);
        } else if (const auto* name = std::get_if<std::string>(&access.index.other)) {
            const Var* v = find(*name);
            if (!v) continue;
            other.text = v->rust + " as i64";
        }
        if (!array) continue;
        const auto [low, high] = access.index.extent(I64Text{"tdsl_lo"}, I64Text{"tdsl_hi"}, other);
        out.emplace_back(std::visit([](const auto* node) -> const void* { return node; }, access.node),
                         fmt::format("{} >= 0 && {} < {}.len() as i64", low.text, high.text, array->rust));
    }
    return out;
}

// The loop sits in a block of its own, as its initializer's scope; a
// continue leaves the body's inner loop, so the update still runs.
Result<void> Generator::loop_body(const TypedStatement::For& s, bool counted) {
    const std::string label = "'" + fresh("loop");
    const bool needs_body_loop = contains_continue(s.body);
    const std::string body_label = "'" + fresh("body");
    write_line(label + ": loop {");
    raise();
    if (!counted) write_line("tdsl_tick(&mut tdsl_steps);");
    if (s.condition) {
        auto condition = expression(*s.condition);
        if (!condition) return tl::make_unexpected(condition.error());
        write_line(fmt::format("if !({}) {{ break; }}", to_bool(*condition)));
    }
    if (needs_body_loop) {
        write_line(body_label + ": loop {");
        raise();
    }
    loops_.push_back(Loop{"break " + label + ";", needs_body_loop ? "break " + body_label + ";" : "continue " + label + ";"});
    auto done = statements(s.body);
    loops_.pop_back();
    if (!done) return done;
    if (needs_body_loop) {
        write_line("break " + body_label + ";");
        lower();
        write_line("}");
    }
    if (s.update) {
        if (auto update = expression_statement(*s.update); !update) return update;
    }
    lower();
    write_line("}");
    return {};
}

Result<void> Generator::for_statement(const TypedStatement::For& s) {
    write_line("{");
    raise();
    scopes_.emplace_back();
    if (s.initializer) {
        if (auto done = statement(**s.initializer); !done) return done;
    }
    // With the count of its checks known before it starts, the loop pays
    // its budget once: the same total, so a loop over budget still traps.
    const auto counted = counted_loop(s, [this](const std::string& name) -> const TdslType* {
        const Var* var = find(name);
        return var ? &var->type : nullptr;
    });
    const auto checks = counted ? loop_checks(*counted) : std::nullopt;
    const auto in_bounds = checks ? in_bounds_checks(*counted) : std::vector<std::pair<const void*, std::string>>{};
    if (checks && !in_bounds.empty()) {
        // When the counter's first and last values keep every such index
        // inside its array, a copy of the loop reads and writes those
        // elements without looking at the index on each pass (what it reads
        // and writes is the same).
        const Var* counter = find((*s.initializer)->as<TypedStatement::VariableDeclaration>()->name);
        const std::string passes = fresh("checks");
        write_line(fmt::format("let {}: u64 = {};", passes, *checks));
        write_line(fmt::format("tdsl_tick_n(&mut tdsl_steps, {});", passes));
        std::string all;
        for (const auto& [node, condition] : in_bounds) all += " && " + condition;
        write_line(fmt::format("let tdsl_in_bounds = {} >= 2 && {} < (1u64 << 32) && {{ let tdsl_lo = {} as i64; "
                               "let tdsl_hi = tdsl_lo + ({} - 2) as i64; true{} }};",
                               passes, passes, counter->rust, passes, all));
        write_line("if tdsl_in_bounds {");
        raise();
        for (const auto& [node, condition] : in_bounds) in_bounds_.insert(node);
        auto fast = loop_body(s, true);
        for (const auto& [node, condition] : in_bounds) in_bounds_.erase(node);
        if (!fast) return fast;
        lower();
        write_line("} else {");
        raise();
        if (auto checked = loop_body(s, true); !checked) return checked;
        lower();
        write_line("}");
    } else {
        if (checks) write_line(fmt::format("tdsl_tick_n(&mut tdsl_steps, {});", *checks));
        if (auto done = loop_body(s, checks.has_value()); !done) return done;
    }
    scopes_.pop_back();
    lower();
    write_line("}");
    return {};
}

// The value a return writes: an array by reference (a variable stays usable
// for the other values of the same return), a number as a double.
Result<std::string> Generator::returned_text(const TypedExpression& e, bool& is_array) {
    auto v = expression(e);
    if (!v) return tl::make_unexpected(v.error());
    const Cat c = cat_of(v->type);
    is_array = c == Cat::Vec && is_scalar(cat_of(v->type.element()));
    if (is_array) {
        if (cat_of(v->type.element()) != Cat::F64) return convert(*v, TdslType::array(Kind::Double));
        return v->place ? "&" + v->text : v->text;
    }
    if (!is_scalar(c)) return tl::make_unexpected("A return value of type " + dsl::to_string(v->type));
    return strip_outer_parens(to_f64(*v));
}

Result<void> Generator::return_statement(const std::optional<TypedExpression>& value) {
    if (!value) {
        write_line("return;");
        return {};
    }
    if (series_ >= 2) return series_output({*value});
    bool is_array = false;
    auto text = returned_text(*value, is_array);
    if (!text) return tl::make_unexpected(text.error());
    write_line(fmt::format("let return_value = {};", *text));
    if (is_array) {
        write_line("// Copy result array to output buffer");
        write_line("for (idx, &value) in return_value.iter().enumerate() {");
        raise();
        write_line("if idx < output_buffer.len() {");
        raise();
        write_line("output_buffer[idx] = value;");
        lower();
        write_line("}");
        lower();
        write_line("}");
    } else {
        write_line("// Fill output buffer with scalar value");
        write_line("for i in 0..output_buffer.len() {");
        raise();
        write_line("output_buffer[i] = return_value;");
        lower();
        write_line("}");
    }
    write_line("return;");
    return {};
}

Result<void> Generator::multi_return(const std::vector<TypedExpression>& values) {
    if (values.empty()) {
        write_line("return;");
        return {};
    }
    if (series_ < 2) return return_statement(values.front());
    return series_output(values);
}

// Every return of an indicator that writes several series writes all of
// them: series k fills slots 1 + k * data_len onward, at most data_len of
// them (the reader's layout, whatever the lengths of the returned arrays),
// and a series this return has no value for is NaN.
Result<void> Generator::series_output(const std::vector<TypedExpression>& values) {
    write_line("// Multiple return values - generate separate arrays");
    std::vector<bool> scalar;
    for (std::size_t k = 0; k < values.size(); ++k) {
        bool is_array = false;
        auto text = returned_text(values[k], is_array);
        if (!text) return tl::make_unexpected(text.error());
        write_line(fmt::format("let return_value_{} = {};", k, *text));
        scalar.push_back(!is_array);
    }
    write_line(fmt::format("// Pack {} arrays into output buffer", series_));
    write_line(fmt::format("let series_count = {} as f64;", series_));
    write_line("if buffer_size > 0 {");
    raise();
    write_line("output_buffer[0] = series_count; // First element = number of series");
    for (std::size_t k = 0; k < series_; ++k) {
        const bool given = k < values.size();
        write_line(given ? fmt::format("// Copy return_value_{} (series {})", k, k)
                         : fmt::format("// Series {} has no value here", k));
        write_line(fmt::format("let offset = 1 + {} * data_len;", k));
        if (!given || scalar[k]) {
            write_line("for idx in 0..data_len {");
            raise();
            write_line("let buffer_idx = offset + idx;");
            write_line("if buffer_idx < output_buffer.len() {");
            raise();
            write_line(given ? fmt::format("output_buffer[buffer_idx] = return_value_{};", k)
                             : std::string("output_buffer[buffer_idx] = f64::NAN;"));
        } else {
            write_line(fmt::format("for (idx, &value) in return_value_{}.iter().take(data_len).enumerate() {{", k));
            raise();
            write_line("let buffer_idx = offset + idx;");
            write_line("if buffer_idx < output_buffer.len() {");
            raise();
            write_line("output_buffer[buffer_idx] = value;");
        }
        lower();
        write_line("}");
        lower();
        write_line("}");
    }
    lower();
    write_line("}");
    write_line("return;");
    return {};
}

// ---- expressions ----------------------------------------------------------------

Result<Value> Generator::expression(const TypedExpression& e) {
    using E = TypedExpression;
    const TdslType& type = e.expr_type;
    if (const auto* n = e.as<E::Number>()) {
        switch (cat_of(type)) {
            case Cat::I32: return Value{std::to_string(saturating_i32(n->value)), Kind::Int, false, false, true};
            case Cat::U64: {
                const double v = std::isnan(n->value) || n->value <= 0 ? 0.0 : std::trunc(n->value);
                const auto u = v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
                return Value{std::to_string(u) + "u64", Kind::Datetime};
            }
            case Cat::Bool: return Value{n->value != 0 ? "true" : "false", Kind::Bool};
            default: return Value{float_literal(n->value), Kind::Double};
        }
    }
    if (const auto* b = e.as<E::Bool>()) {
        if (cat_of(type) == Cat::F64) return Value{b->value ? "1.0" : "0.0", Kind::Double};
        return Value{b->value ? "true" : "false", Kind::Bool};
    }
    if (const auto* s = e.as<E::String>()) return Value{dsl::quote_text(s->value) + ".to_string()", Kind::String};
    if (const auto* id = e.as<E::Identifier>()) return identifier(*id, type);
    if (const auto* list = e.as<E::List>()) {
        const TdslType element = cat_of(type) == Cat::Vec ? storage_tdsl(type.element()) : TdslType(Kind::Double);
        if (list->elements.empty()) return Value{zero_value(TdslType::array(element)), TdslType::array(element)};
        std::string text = "vec![";
        for (std::size_t i = 0; i < list->elements.size(); ++i) {
            auto v = expression(list->elements[i]);
            if (!v) return v;
            if (i) text += ", ";
            text += convert(*v, element);
        }
        return Value{text + "]", TdslType::array(element)};
    }
    if (const auto* c = e.as<E::Conversion>()) {
        auto v = expression(*c->operand);
        if (!v) return v;
        return Value{convert(*v, c->target), storage_tdsl(c->target)};
    }
    if (const auto* ix = e.as<E::Index>()) return index(*ix);
    if (const auto* b = e.as<E::Binary>()) return binary(*b, type);
    if (const auto* u = e.as<E::Unary>()) return unary(*u, type);
    if (const auto* c = e.as<E::Call>()) return call(*c, type);
    TdslType result;
    if (const auto* a = e.as<E::Assign>()) {
        auto text = assign_text(a->name, *a->value, true, &result);
        if (!text) return tl::make_unexpected(text.error());
        return Value{*text, result};
    }
    auto text = element_assign_text(std::get<E::ArrayElementAssign>(e.kind), type, true, &result);
    if (!text) return tl::make_unexpected(text.error());
    return Value{*text, result};
}

Result<Value> Generator::identifier(const TypedExpression::Identifier& id, const TdslType& type) {
    if (type.is(Kind::Function)) {
        if (is_column_name(id.name)) return Value{column_of(id.name), TdslType::array(Kind::Double), true};
        return cannot_value("Function '" + id.name + "' used as a value");
    }
    const Var& var = resolve(id.name, type);
    if (var.borrowed) return Value{var.rust, var.type, true, false};
    return Value{var.rust, var.type, false, true};
}

Result<Value> Generator::index(const TypedExpression::Index& ix) {
    auto array = expression(*ix.array);
    if (!array) return array;
    auto at = expression(*ix.index);
    if (!at) return at;
    const std::string position = to_index(*at);
    if (cat_of(array->type) != Cat::Vec) return cannot_value("Indexing a value of type " + dsl::to_string(array->type));
    const TdslType element = storage_tdsl(array->type.element());
    if (cat_of(element) == Cat::F64 && in_bounds_.count(&ix))
        return Value{fmt::format("(*{}.get_unchecked({} as usize))", array->text, position), element};
    if (cat_of(element) == Cat::F64)
        return Value{fmt::format("tdsl_at_f64(&({}), {})", array->text, position), element};
    return Value{fmt::format("tdsl_at(&({}), {})", array->text, position), element};
}

Result<Value> Generator::binary(const TypedExpression::Binary& b, const TdslType& type) {
    auto left = expression(*b.left);
    if (!left) return left;
    auto right = expression(*b.right);
    if (!right) return right;
    return binary_values(b.op, std::move(*left), std::move(*right), type);
}

Result<Value> Generator::binary_values(BinaryOperator kind, Value left_value, Value right_value,
                                       const TdslType& type) {
    const Value* left = &left_value;
    const Value* right = &right_value;
    const std::string op(dsl::operator_text(kind));
    switch (kind) {
        case BinaryOperator::Add:
        case BinaryOperator::Subtract:
        case BinaryOperator::Multiply:
        case BinaryOperator::Modulo: {
            const TdslType target = cat_of(type) == Cat::I32 ? TdslType(Kind::Int) : TdslType(Kind::Double);
            const std::string l = convert(*left, target), r = convert(*right, target);
            if (kind == BinaryOperator::Modulo && cat_of(target) == Cat::I32)
                return Value{fmt::format("tdsl_rem_i32({}, {})", l, r), target};
            return Value{fmt::format("({} {} {})", l, op, r), target};
        }
        case BinaryOperator::Divide: {
            logf("🔧 RustGen: Division operation: {} ({}) / {} ({})", left->text, dsl::to_string(left->type),
                 right->text, dsl::to_string(right->type));
            const std::string l = to_f64(*left), r = to_f64(*right);
            if (l != left->text) logf("🔧 RustGen: Promoted left operand to: {}", l);
            if (r != right->text) logf("🔧 RustGen: Promoted right operand to: {}", r);
            std::string text = fmt::format("({} / {})", l, r);
            logf("🔧 RustGen: Final division: {}", text);
            return Value{std::move(text), Kind::Double};
        }
        case BinaryOperator::And:
        case BinaryOperator::Or:
            return Value{fmt::format("({} {} {})", to_bool(*left), op, to_bool(*right)), Kind::Bool};
        case BinaryOperator::BitwiseAnd:
        case BinaryOperator::BitwiseOr:
        case BinaryOperator::BitwiseXor:
            return Value{fmt::format("({} {} {})", convert(*left, Kind::Int), op, convert(*right, Kind::Int)), Kind::Int};
        case BinaryOperator::LeftShift:
        case BinaryOperator::RightShift:
            return Value{fmt::format("{}.{}(({}) as u32)", convert(*left, Kind::Int),
                                     kind == BinaryOperator::LeftShift ? "wrapping_shl" : "wrapping_shr",
                                     convert(*right, Kind::Int)),
                         Kind::Int};
        default: break;
    }
    // Comparisons: like kinds compare as they are, numbers of different
    // kinds as doubles. Arrays are not compared (a column and a Vec would
    // not even compile).
    const Cat lc = cat_of(left->type), rc = cat_of(right->type);
    if (lc == rc && lc != Cat::Vec) return Value{fmt::format("({} {} {})", left->text, op, right->text), Kind::Bool};
    if (is_scalar(lc) && is_scalar(rc))
        return Value{fmt::format("({} {} {})", to_f64(*left), op, to_f64(*right)), Kind::Bool};
    return cannot_value(fmt::format("Comparing {} with {}", dsl::to_string(left->type), dsl::to_string(right->type)));
}

Result<Value> Generator::unary(const TypedExpression::Unary& u, const TdslType& type) {
    switch (u.op) {
        case UnaryOperator::PreIncrement: return step(*u.operand, true, true);
        case UnaryOperator::PostIncrement: return step(*u.operand, true, false);
        case UnaryOperator::PreDecrement: return step(*u.operand, false, true);
        case UnaryOperator::PostDecrement: return step(*u.operand, false, false);
        default: break;
    }
    auto operand = expression(*u.operand);
    if (!operand) return operand;
    const Cat c = cat_of(operand->type);
    switch (u.op) {
        case UnaryOperator::Not: return Value{"(!" + to_bool(*operand) + ")", Kind::Bool};
        case UnaryOperator::BitNot: return Value{"(!" + convert(*operand, Kind::Int) + ")", Kind::Int};
        case UnaryOperator::Plus:
        case UnaryOperator::Minus: {
            // Plus and minus of a Bool are Int; of anything but an Int a double.
            const TdslType target = (c == Cat::I32 || c == Cat::Bool) && cat_of(type) != Cat::F64
                                        ? TdslType(Kind::Int)
                                        : TdslType(Kind::Double);
            const std::string text = convert(*operand, target);
            if (u.op == UnaryOperator::Plus) return Value{text, target, false, false, operand->int_literal};
            return Value{"(-" + text + ")", target};
        }
        default: return cannot_value(fmt::format("The operator {}", dsl::operator_name(u.op)));
    }
}

// ++ and -- change the variable or element they name; on anything else they
// only read it.
Result<Value> Generator::step(const TypedExpression& operand, bool increment, bool prefix) {
    using E = TypedExpression;
    const char sign = increment ? '+' : '-';
    auto one = [](Cat c) { return c == Cat::I32 ? "1" : c == Cat::U64 ? "1u64" : "1.0"; };
    if (const auto* id = operand.as<E::Identifier>(); id && !operand.expr_type.is(Kind::Function)) {
        const Var var = resolve(id->name, operand.expr_type);
        const Cat c = cat_of(var.type);
        if (!is_scalar(c) || c == Cat::Bool) return cannot_value("Stepping a value of type " + dsl::to_string(var.type));
        if (prefix) return Value{fmt::format("({{ {} {}= {}; {} }})", var.rust, sign, one(c), var.rust), var.type};
        return Value{fmt::format("({{ let tdsl_old = {}; {} {}= {}; tdsl_old }})", var.rust, var.rust, sign, one(c)),
                     var.type};
    }
    if (const auto* ix = operand.as<E::Index>()) {
        const auto* id = ix->array->as<E::Identifier>();
        if (id && !ix->array->expr_type.is(Kind::Function)) {
            const Var var = resolve(id->name, ix->array->expr_type);
            if (cat_of(var.type) == Cat::Vec && (cat_of(var.type.element()) == Cat::I32 ||
                                                 cat_of(var.type.element()) == Cat::F64)) {
                auto at = expression(*ix->index);
                if (!at) return at;
                const Cat c = cat_of(var.type.element());
                const std::string read = c == Cat::F64 ? "tdsl_at_f64" : "tdsl_at";
                return Value{fmt::format("({{ let tdsl_k = {}; let tdsl_old = {}(&{}, tdsl_k); let tdsl_new = tdsl_old "
                                         "{} {}; tdsl_set(&mut {}, tdsl_k, tdsl_new); {} }})",
                                         to_index(*at), read, var.rust, sign, one(c), var.rust,
                                         prefix ? "tdsl_new" : "tdsl_old"),
                             var.type.element()};
            }
        }
    }
    return cannot_value("Stepping something that is no variable or element");
}

Result<std::string> Generator::assign_text(const std::string& name, const TypedExpression& value, bool as_expression,
                                           TdslType* result_type) {
    auto v = expression(value);
    if (!v) return tl::make_unexpected(v.error());
    const Var var = resolve(name, v->type);
    const std::string converted = convert(*v, var.type);
    if (result_type) *result_type = var.type;
    if (!as_expression) return fmt::format("{} = {}", var.rust, strip_outer_parens(converted));
    const Cat c = cat_of(var.type);
    const std::string read = c == Cat::Vec || c == Cat::Str ? var.rust + ".clone()" : var.rust;
    return fmt::format("({{ {} = {}; {} }})", var.rust, converted, read);
}

Result<std::string> Generator::element_assign_text(const TypedExpression::ArrayElementAssign& a,
                                                   const TdslType& type, bool as_expression, TdslType* result_type) {
    auto at = expression(*a.index);
    if (!at) return tl::make_unexpected(at.error());
    auto v = expression(*a.value);
    if (!v) return tl::make_unexpected(v.error());
    if (!find(a.name) && !is_builtin_variable(a.name))
        return tl::make_unexpected("Element assignment to '" + a.name + "', which is not declared");
    const Var var = resolve(a.name, TdslType::array(v->type));
    if (cat_of(var.type) != Cat::Vec)
        return tl::make_unexpected("Element assignment to '" + a.name + "' of type " + dsl::to_string(var.type));
    const TdslType element = var.type.element();
    if (result_type) *result_type = element;
    // A compound operation reads the element at the index evaluated once;
    // each step of its own (index, then the value) so that a value that
    // changes the array borrows it after the read has ended.
    std::string value_text;
    std::string read;
    if (!a.compound) {
        value_text = convert(*v, element);
    } else {
        const Cat c = cat_of(element);
        if (!is_scalar(c))
            return tl::make_unexpected("Compound assignment to an element of type " + dsl::to_string(element));
        read = fmt::format("let tdsl_old: {} = {}(&{}, tdsl_k); let tdsl_rhs = {}; ", storage_type(element),
                           c == Cat::F64 ? "tdsl_at_f64" : "tdsl_at", var.rust, v->text);
        auto combined = binary_values(*a.compound, Value{"tdsl_old", element}, Value{"tdsl_rhs", v->type},
                                      type);
        if (!combined) return tl::make_unexpected(combined.error());
        value_text = convert(*combined, element);
    }
    if (!as_expression && in_bounds_.count(&a) && cat_of(element) == Cat::F64)
        return fmt::format("{{ let tdsl_k = {}; let tdsl_v: f64 = {}; *{}.get_unchecked_mut(tdsl_k as usize) = tdsl_v; }}",
                           to_index(*at), value_text, var.rust);
    const std::string set = fmt::format("let tdsl_k = {}; {}let tdsl_v: {} = {}; tdsl_set(&mut {}, tdsl_k, tdsl_v",
                                        to_index(*at), read, storage_type(element), value_text, var.rust);
    if (!as_expression) return "{ " + set + "); }";
    const Cat c = cat_of(element);
    return "({ " + set + (c == Cat::Vec || c == Cat::Str ? ".clone()); tdsl_v })" : "); tdsl_v })");
}

Result<Value> Generator::call(const TypedExpression::Call& c, const TdslType& type) {
    std::vector<Value> args;
    for (const auto& argument : c.arguments) {
        auto v = expression(argument);
        if (!v) return v;
        args.push_back(std::move(*v));
    }
    const std::string& name = c.name;
    auto need = [&](std::size_t n) -> Result<void> {
        if (args.size() >= n) return {};
        return tl::make_unexpected(fmt::format("Function '{}' needs {} arguments, found {}", name, n, args.size()));
    };
    auto f64_value = [](std::string text) { return Value{std::move(text), Kind::Double}; };
    auto array_value = [](std::string text) { return Value{std::move(text), TdslType::array(Kind::Double)}; };

    if (is_column_name(name)) {
        if (args.empty()) return Value{column_of(name), TdslType::array(Kind::Double), true};
        return f64_value(fmt::format("tdsl_at_f64({}, {})", column_of(name), to_index(args[0])));
    }
    if (name == "candle_count") return f64_value("(data_len as f64)");
    if (name == "get_start_index") return f64_value("(start_index as f64)");

    static const std::map<std::string, std::string, std::less<>> kMath1 = {
        {"abs", "f64::abs"},     {"sqrt", "f64::sqrt"},   {"sin", "f64::sin"},     {"cos", "f64::cos"},
        {"tan", "f64::tan"},     {"log", "f64::ln"},      {"exp", "f64::exp"},     {"floor", "f64::floor"},
        {"ceil", "f64::ceil"},   {"round", "f64::round"}, {"asin", "f64::asin"},   {"acos", "f64::acos"},
        {"atan", "f64::atan"},   {"sinh", "f64::sinh"},   {"cosh", "f64::cosh"},   {"tanh", "f64::tanh"},
        {"log10", "f64::log10"}, {"log2", "f64::log2"},   {"exp2", "f64::exp2"},   {"cbrt", "f64::cbrt"},
        {"gamma", "tdsl_gamma"}, {"erf", "tdsl_erf"},     {"bessel", "tdsl_bessel"},
    };
    static const std::map<std::string, std::string, std::less<>> kMath2 = {
        {"pow", "f64::powf"},   {"atan2", "f64::atan2"},         {"hypot", "f64::hypot"},
        {"max_of", "f64::max"}, {"min_of", "f64::min"},          {"remainder", "tdsl_remainder"},
    };
    if (auto f = kMath1.find(name); f != kMath1.end()) {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("{}({})", f->second, to_f64(args[0])));
    }
    if (auto f = kMath2.find(name); f != kMath2.end()) {
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("{}({}, {})", f->second, to_f64(args[0]), to_f64(args[1])));
    }
    if (name == "fmod") {
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("({} % {})", to_f64(args[0]), to_f64(args[1])));
    }
    if (name == "if_then_else") {
        if (auto ok = need(3); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("(if {} {{ {} }} else {{ {} }})", to_bool(args[0]), to_f64(args[1]), to_f64(args[2])));
    }
    static const std::map<std::string, std::string, std::less<>> kArrayToNumber = {
        {"sum", "tdsl_sum"}, {"avg", "tdsl_avg"}, {"min", "tdsl_min"}, {"max", "tdsl_max"}};
    if (auto f = kArrayToNumber.find(name); f != kArrayToNumber.end()) {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("{}({})", f->second, f64_array(args[0])));
    }
    if (name == "length") {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        if (cat_of(args[0].type) == Cat::Vec || cat_of(args[0].type) == Cat::Str)
            return f64_value(fmt::format("(({}).len() as f64)", args[0].text));
        return cannot_value("The length of a value of type " + dsl::to_string(args[0].type));
    }
    if (name == "create_array") {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        return array_value(fmt::format("vec![0.0f64; tdsl_count({})]", to_f64(args[0])));
    }
    if (name == "find" || name == "index_of" || name == "contains") {
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("{}({}, {})", name == "contains" ? "tdsl_contains" : "tdsl_index_of",
                                     f64_array(args[0]), to_f64(args[1])));
    }
    if (name == "fill") {
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return array_value(fmt::format("({{ let tdsl_n = ({}).len(); vec![{}; tdsl_n] }})", f64_array(args[0]),
                                       to_f64(args[1])));
    }
    if (name == "reverse" || name == "sort") {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        return array_value(fmt::format("tdsl_{}({})", name, f64_array(args[0])));
    }
    if (name == "concat") {
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return array_value(fmt::format("tdsl_concat({}, {})", f64_array(args[0]), f64_array(args[1])));
    }
    if (name == "slice") {
        if (auto ok = need(3); !ok) return tl::make_unexpected(ok.error());
        return array_value(
            fmt::format("tdsl_slice({}, {}, {})", f64_array(args[0]), to_f64(args[1]), to_f64(args[2])));
    }
    (void)type;
    return tl::make_unexpected(fmt::format("Unsupported function: {}", name));
}

}  // namespace

std::string rust_type_name(const TdslType& type) {
    switch (type.kind()) {
        case Kind::Int:
        case Kind::Signal:
        case Kind::Position:
        case Kind::Order:
        case Kind::Timeframe: return "i32";
        case Kind::Bool: return "bool";
        case Kind::String: return "String";
        case Kind::Void: return "()";
        case Kind::Datetime: return "u64";
        case Kind::Array:
        case Kind::Vector: return "Vec<" + rust_type_name(type.element()) + ">";
        default: return "f64";
    }
}

std::string strip_outer_parens(std::string_view text) {
    while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
        int depth = 0;
        bool closes_early = false;
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == '(') ++depth;
            else if (text[i] == ')') --depth;
            if (depth == 0) {
                closes_early = true;
                break;
            }
        }
        if (closes_early || depth != 1) break;
        text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
}

std::string rust_name(std::string_view name) {
    // Rust keywords and reserved words (edition 2021 and before, and gen),
    // every name of the prelude (a binding may not shadow None or Ok, and
    // the generated code names Vec and String), the primitive types, and
    // the names the generated code itself relies on inside calculate.
    static const std::set<std::string, std::less<>> kReserved = {
        "abstract", "as", "async", "await", "become", "box", "break", "const", "continue", "crate", "do", "dyn",
        "else", "enum", "extern", "false", "final", "fn", "for", "gen", "if", "impl", "in", "let", "loop",
        "macro", "macro_rules", "match", "mod", "move", "mut", "override", "priv", "pub", "ref", "return", "self",
        "Self", "static", "struct", "super", "trait", "true", "try", "type", "typeof", "union", "unsafe",
        "unsized", "use", "virtual", "where", "while", "yield", "_",
        "Copy", "Send", "Sized", "Sync", "Unpin", "Drop", "Fn", "FnMut", "FnOnce", "drop", "Box", "ToOwned",
        "Clone", "PartialEq", "PartialOrd", "Eq", "Ord", "AsRef", "AsMut", "Into", "From", "Default", "Iterator",
        "Extend", "IntoIterator", "DoubleEndedIterator", "ExactSizeIterator", "Option", "Some", "None", "Result",
        "Ok", "Err", "ToString", "TryFrom", "TryInto", "FromIterator",
        "char", "str", "i8", "i16", "i128", "isize", "u16", "u128", "f32",
        "chart_closes", "chart_highs", "chart_lows", "chart_opens", "chart_volumes", "output_buffer", "data_len",
        "buffer_size", "start_index", "return_value", "series_count", "offset", "calculate", "std", "core",
        "f64", "i32", "i64", "u8", "u32", "u64", "usize", "bool", "String", "Vec", "slice",
    };
    bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
    for (const char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok) plain = false;
    }
    const bool prefixed = !plain || kReserved.count(name) || name.starts_with("tdsl_") ||
                          name.starts_with("return_value") || name.ends_with("_ptr") || name.ends_with("_len");
    if (!prefixed) return std::string(name);
    // After the prefix the name is spelled so that it reads back one way
    // only: "_" doubled, any other character not allowed as "_x" + hex + "_".
    std::string out = "tdsl_";
    for (const unsigned char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (ok) out += static_cast<char>(ch);
        else if (ch == '_') out += "__";
        else out += fmt::format("_x{:02x}_", ch);
    }
    return out;
}

tl::expected<std::string, std::string> generate_rust_source(dsl::TypedProgram program) {
    return Generator().program(std::move(program));
}

}  // namespace quintavo::rustengine
