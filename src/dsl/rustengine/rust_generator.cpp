/*
 * Writes the Rust source of a WebAssembly module from a typed program: header comments, the
 * exported calculate function of the first indicator, then a fixed prelude. Generator::program
 * walks the items and hands that indicator to Generator::indicator, which writes the signature,
 * the slices over the raw buffers, the parameters and the translated body. The text gathers in
 * out_, which indicator sets aside while it generates the body, because the declarations ahead of
 * the body depend on what the body uses. The free functions at the end spell types and names as
 * Rust and give callers the entry point.
 */
#include "dsl/rustengine/rust_generator.h"

#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "dsl/rustengine/generator.h"
#include "dsl/rustengine/metadata.h"

namespace quintavo::rustengine {
namespace generation {
namespace {

// The included file stands as the initializer of this constant, so it must hold nothing but a
// string expression, without a semicolon of its own.
constexpr std::string_view kPrelude =
#include "dsl/rustengine/rust_prelude.inc"
    ;

}  // namespace


Result<std::string> Generator::program(dsl::TypedProgram program) {
    logf("🔍 AST Analysis: Found {} items in your TDSL", program.items.size());
    out_.clear();
    write_line("// Generated from YOUR TDSL code - zero hardcoding");
    write_line("// This is a 1:1 translation of your logic");
    write_line("// Compiled to WebAssembly for cross-platform execution");
    write_line("");
    if (program.items.empty()) return tl::make_unexpected(std::string("No items found in TDSL - nothing to generate"));
    // An inner attribute has to precede the items of the crate, so it goes out before calculate
    // and the prelude; comments may stand ahead of it. The last three lints are errors by default
    // in Rust: without them here, a constant overflow or a constant division by zero in the user's
    // formulas would stop the build.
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
            // A strategy leaves nothing but comments, and does so just while its handlers are
            // empty. One statement in a handler fails the whole program, so that no logic is
            // dropped silently.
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
    // An error recorded in failure_ while the text was being written surfaces here, after the last
    // item, so that incomplete source is not returned.
    if (failure_) return tl::make_unexpected(*failure_);
    std::string prelude(kPrelude);
    // Each search starts again from the beginning and 8 is the length of the marker. The loop ends
    // because the digits put in can't form a new marker.
    for (std::size_t at; (at = prelude.find("@BUDGET@")) != std::string::npos;)
        prelude.replace(at, 8, std::to_string(kLoopBudget));
    // The prelude may follow the function that uses it, since the order of items in a Rust module
    // does not matter.
    out_ += prelude;
    return out_;
}

Result<void> Generator::indicator(const dsl::TypedIndicator& ind) {
    logf("🔍 Generating indicator: {}", ind.name);
    write_line("// Indicator: " + comment_text(ind.name));
    // The caller passes arguments by position, so these lines fix the order it must keep: prices
    // and sizes first, then the indicator's own parameters as declared.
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
            // A string takes two arguments, so title gives title_ptr and title_len. A parameter
            // that is itself called title_len does not collide, because rust_name prefixes names
            // with these endings and spells it tdsl_title__len.
            case tbc::ParameterType::String:
                write_line(fmt::format("    {}_ptr: *const u8,", name));
                write_line(fmt::format("    {}_len: i32,", name));
                break;
            case tbc::ParameterType::Int:
                write_line(fmt::format("    {}: i32,", name));
                break;
            case tbc::ParameterType::Bool:
                write_line(fmt::format("    {}: bool,", name));
                break;
            case tbc::ParameterType::Double:
                write_line(fmt::format("    {}: f64,", name));
                break;
        }
    }
    write_line(") {");
    raise();
    write_line("unsafe {");
    raise();
    // These bindings share one function with the indicator's variables, so rust_name reserves each
    // of their names. A binding added here needs an entry there too, or a user's variable of that
    // name would shadow it.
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

    // State left from an earlier indicator is cleared and the body analysed before any statement
    // is generated. The series count has to come before in_place_arrays, which takes it as an
    // argument.
    scopes_.assign(1, {});
    free_.clear();
    writes_ = body_writes(ind.calculate);
    series_ = written_series_count(ind.calculate);
    in_place_ = in_place_arrays(ind.calculate, series_);
    in_place_flags_.clear();
    builtins_used_.clear();
    if (!ind.parameters.empty()) {
        write_line("// Convert parameters from WASM arguments:");
        for (const auto& p : ind.parameters) {
            const std::string name = rust_name(p.name);
            const tbc::ParameterType kind = parameter_type_of(p.param_type);
            // The type a parameter is passed in and the type the body holds it in can differ, and
            // convert() bridges them. A Datetime, for instance, arrives as f64.
            const TdslType stored = storage_tdsl(p.param_type);
            if (kind == tbc::ParameterType::String) {
                // The borrowed slice ends with this block and to_string() makes an owned copy, so
                // the body does not depend on the caller's memory. Bytes that are not valid UTF-8
                // become replacement characters instead of an error.
                write_line(fmt::format("let mut {} = unsafe {{", name));
                write_line(fmt::format("    let slice = std::slice::from_raw_parts({}_ptr, {}_len as usize);", name, name));
                write_line("    String::from_utf8_lossy(slice).to_string()");
                write_line("};");
            } else {
                const TdslType passed = kind == tbc::ParameterType::Int    ? TdslType(Kind::Int)
                                        : kind == tbc::ParameterType::Bool ? TdslType(Kind::Bool)
                                                                           : TdslType(Kind::Double);
                logf("🔧 RustGen: Parameter '{}' passed directly as {}", p.name, storage_type(passed));
                write_line(fmt::format("let mut {}: {} = {};", name, storage_type(stored),
                                       convert(Value{name, passed}, stored)));
            }
            // The key is the name as the indicator writes it, the entry holds its Rust spelling,
            // and the two differ when rust_name adds a prefix.
            scopes_.back()[p.name] = Var{name, stored};
        }
        write_line("");
    }

    // The body first, so that the names it assigns without declaring them
    // can be declared ahead of it.
    std::string head = std::move(out_);
    // A moved-from string has no specified content, so it is cleared before the body is written
    // into it.
    out_.clear();
    scopes_.emplace_back();
    // On an error the head is lost and the scope stays pushed; program() then returns the error
    // without reading out_ again.
    if (auto done = statements(ind.calculate, false); !done) return done;
    scopes_.pop_back();
    std::string body = std::move(out_);
    out_ = std::move(head);

    // No user variable can take this name: one called tdsl_steps is spelled tdsl_tdsl__steps by
    // rust_name.
    write_line("let mut tdsl_steps: u64 = 0;");
    for (const auto& [name, var] : free_) {
        // These variables start at the zero of their type, except a built-in the body used, which
        // starts from its own initial expression. Declared here, they stay visible throughout the
        // body even when first assigned in a nested block.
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

}  // namespace generation

using dsl::TdslType;
using Kind = TdslType::Kind;

// Nested arrays resolve through the recursion: an array of arrays of Int gives Vec<Vec<i32>>.
// Kinds not listed fall to f64.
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

// Removes a pair of parentheses just when the first one closes at the very end. "((a + b))" loses
// two pairs and becomes "a + b", while "(a) + (b)" stays, since its depth is back to 0 after
// "(a)". The scan leaves out the last character, so the depth must be 1 there; any other depth
// means unbalanced text, which is left alone.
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

// Maps different names to different Rust identifiers, so two variables never merge. Names that are
// plain and not reserved pass unchanged: type becomes tdsl_type, my_len becomes tdsl_my__len and
// 2x becomes tdsl_2x. An empty name counts as not plain and gives tdsl_ alone.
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
    // The prelude's statics and constants (TDSL_STOP, ...) start with "TDSL_":
    // a binding may not shadow them.
    const bool prefixed = !plain || kReserved.count(name) || name.starts_with("tdsl_") || name.starts_with("TDSL_") ||
                          name.starts_with("return_value") || name.ends_with("_ptr") || name.ends_with("_len");
    // A name returned here can't start with tdsl_, so it never equals one of the prefixed
    // spellings below.
    if (!prefixed) return std::string(name);
    // After the prefix the name is spelled so that it reads back one way
    // only: "_" doubled, any other character not allowed as "_x" + hex + "_".
    std::string out = "tdsl_";
    // The name is taken byte by byte, not by character, so é in UTF-8 gives _xc3__xa9_. The
    // unsigned type matters: a signed byte above 7f would be formatted as a negative number.
    for (const unsigned char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (ok) out += static_cast<char>(ch);
        else if (ch == '_') out += "__";
        else out += fmt::format("_x{:02x}_", ch);
    }
    return out;
}

tl::expected<std::string, std::string> generate_rust_source(dsl::TypedProgram program) {
    return generation::Generator().program(std::move(program));
}

}  // namespace quintavo::rustengine
