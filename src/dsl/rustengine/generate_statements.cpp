// Statements: declarations, conditions, loops under the step budget, and
// the returns that fill the output buffer.
#include "dsl/rustengine/generator.h"
#include "dsl/rustengine/rust_generator.h"

namespace quintavo::rustengine::generation {
namespace {

bool statement_continues(const TypedStatement& s) {
    if (s.as<TypedStatement::Continue>()) return true;
    if (const auto* i = s.as<TypedStatement::If>())
        return contains_continue(i->then_branch) || (i->else_branch && contains_continue(*i->else_branch));
    if (const auto* b = s.as<TypedStatement::Block>()) return contains_continue(b->statements);
    return false;  // a nested loop's continue is its own
}

}  // namespace

bool contains_continue(const std::vector<TypedStatement>& body) {
    for (const auto& s : body)
        if (statement_continues(s)) return true;
    return false;
}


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
        // An array built where it is returned (in_place_arrays): its zeros
        // in the output buffer when they fit there, else as written.
        const std::string_view zeros = "vec![0.0f64; ";
        if (const auto at = in_place_.find(&d); at != in_place_.end() && v->text.starts_with(zeros) &&
                                                v->text.ends_with("]") && storage_type(v->type) == storage_type(stored)) {
            const std::string length = v->text.substr(zeros.size(), v->text.size() - zeros.size() - 1);
            const std::string flag = fresh("in_place");
            write_line(fmt::format("let (mut {}, {}): (Vec<f64>, bool) = tdsl_zeros_in(result_ptr, buffer_size, "
                                   "(start_index as i32) <= 0, {}, data_len, {});",
                                   name, flag, series_ < 2 ? "None" : fmt::format("Some({})", at->second), length));
            scopes_.back()[d.name] = Var{name, stored};
            in_place_flags_[d.name] = flag;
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
std::vector<Generator::InBounds> Generator::in_bounds_checks(const CountedLoop& loop) {
    std::vector<InBounds> out;
    const Var* counter = find(loop.counter);
    if (!counter) return out;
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
        out.push_back(InBounds{std::visit([](const auto* node) -> const void* { return node; }, access.node),
                               fmt::format("{} >= 0 && {} < {}.len() as i64", low.text, high.text, array->rust),
                               access.index.at(I64Text{"(" + counter->rust + " as i64)"}, other).text});
    }
    return out;
}

// The loop sits in a block of its own, as its initializer's scope; a
// continue leaves the body's inner loop, so the update still runs.
Result<void> Generator::loop_body(const TypedStatement::For& s, const std::optional<std::string>& counter) {
    const std::string label = "'" + fresh("loop");
    const bool needs_body_loop = contains_continue(s.body);
    const std::string body_label = "'" + fresh("body");
    write_line(label + ": loop {");
    raise();
    if (!counter) write_line("tdsl_tick(&mut tdsl_steps);");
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
    if (counter) {
        // The entry counted the passes with the counter's last value below
        // the int's top (or stopped the call), so the step cannot overflow.
        write_line(fmt::format("{0} = {0}.wrapping_add(1);", *counter));
    } else if (s.update) {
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
    const Var* counter_var = checks ? find(counted->counter) : nullptr;
    const auto counter = counter_var ? std::optional<std::string>(counter_var->rust) : std::nullopt;
    const auto in_bounds = counter ? in_bounds_checks(*counted) : std::vector<InBounds>{};
    if (counter && !in_bounds.empty()) {
        // When the counter's first and last values keep every such index
        // inside its array, a copy of the loop reads and writes those
        // elements without looking at the index on each pass (what it reads
        // and writes is the same).
        const std::string passes = fresh("checks");
        write_line(fmt::format("let {}: u64 = {};", passes, *checks));
        write_line(fmt::format("tdsl_tick_n(&mut tdsl_steps, {});", passes));
        std::string all;
        for (const auto& access : in_bounds) all += " && " + access.condition;
        write_line(fmt::format("let tdsl_in_bounds = {} >= 2 && {} < (1u64 << 32) && {{ let tdsl_lo = {} as i64; "
                               "let tdsl_hi = tdsl_lo + ({} - 2) as i64; true{} }};",
                               passes, passes, *counter, passes, all));
        write_line("if tdsl_in_bounds {");
        raise();
        for (const auto& access : in_bounds) in_bounds_.emplace(access.node, access.index);
        auto fast = loop_body(s, counter);
        for (const auto& access : in_bounds) in_bounds_.erase(access.node);
        if (!fast) return fast;
        lower();
        write_line("} else {");
        raise();
        if (auto checked = loop_body(s, counter); !checked) return checked;
        lower();
        write_line("}");
    } else {
        if (checks) write_line(fmt::format("tdsl_tick_n(&mut tdsl_steps, {});", *checks));
        if (auto done = loop_body(s, counter); !done) return done;
    }
    scopes_.pop_back();
    lower();
    write_line("}");
    return {};
}

void Generator::copy_unless_in_place(const TypedExpression& value, const std::function<void()>& copy) {
    const auto* id = value.as<TypedExpression::Identifier>();
    const auto flag = id ? in_place_flags_.find(id->name) : in_place_flags_.end();
    if (flag == in_place_flags_.end()) return copy();
    write_line(fmt::format("if !{} {{", flag->second));
    raise();
    copy();
    lower();
    write_line("}");
}

// An array in the output buffer was never allocated: it must not be freed.
void Generator::forget_in_place_arrays() {
    for (const auto& [name, flag] : in_place_flags_)
        if (const Var* var = find(name))
            write_line(fmt::format("if {} {{ std::mem::forget({}); }}", flag, var->rust));
}

// The value a return writes: an array by reference (a variable stays usable
// for the other values of the same return), a number as a double.
Result<std::string> Generator::returned_text(const TypedExpression& e, bool& is_array, bool copy) {
    auto v = expression(e);
    if (!v) return tl::make_unexpected(v.error());
    const Cat c = cat_of(v->type);
    is_array = c == Cat::Vec && is_scalar(cat_of(v->type.element()));
    if (is_array) {
        if (cat_of(v->type.element()) != Cat::F64) return convert(*v, TdslType::array(Kind::Double));
        if (copy) return owned(*v);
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
    auto text = returned_text(*value, is_array, false);
    if (!text) return tl::make_unexpected(text.error());
    write_line(fmt::format("let return_value = {};", *text));
    if (is_array) {
        write_line("// Copy result array to output buffer");
        copy_unless_in_place(*value, [&] {
            write_line("for (idx, &value) in return_value.iter().enumerate() {");
            raise();
            write_line("if idx < output_buffer.len() {");
            raise();
            write_line("output_buffer[idx] = value;");
            lower();
            write_line("}");
            lower();
            write_line("}");
        });
    } else {
        write_line("// Fill output buffer with scalar value");
        write_line("for i in 0..output_buffer.len() {");
        raise();
        write_line("output_buffer[i] = return_value;");
        lower();
        write_line("}");
    }
    forget_in_place_arrays();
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
    // Values before one that changes a variable are copies taken before it
    // runs, as the source reads them left to right.
    std::size_t taken_first = 0;
    for (std::size_t k = 0; k < values.size(); ++k)
        if (!expression_writes(values[k]).written.empty()) taken_first = k;
    std::vector<bool> scalar;
    for (std::size_t k = 0; k < values.size(); ++k) {
        bool is_array = false;
        auto text = returned_text(values[k], is_array, k < taken_first);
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
            lower();
            write_line("}");
            lower();
            write_line("}");
        } else {
            copy_unless_in_place(values[k], [&] {
                write_line(fmt::format("for (idx, &value) in return_value_{}.iter().take(data_len).enumerate() {{", k));
                raise();
                write_line("let buffer_idx = offset + idx;");
                write_line("if buffer_idx < output_buffer.len() {");
                raise();
                write_line("output_buffer[buffer_idx] = value;");
                lower();
                write_line("}");
                lower();
                write_line("}");
            });
        }
    }
    lower();
    write_line("}");
    forget_in_place_arrays();
    write_line("return;");
    return {};
}

}  // namespace quintavo::rustengine::generation
