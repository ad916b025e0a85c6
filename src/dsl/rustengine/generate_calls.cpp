// Built-in calls: candle columns, math, arrays and their helpers.
#include <map>

#include "dsl/rustengine/generator.h"

namespace quintavo::rustengine::generation {

// The arguments are evaluated in order. Where a later one changes a
// variable, the ones before it are taken into locals first: what they read
// is their value before the change, and no borrow of theirs stands where it
// writes (a candle column, which nothing changes, is read where it lies).
Result<Value> Generator::call(const TypedExpression::Call& c, const TdslType& type) {
    // Each entry holds Rust text with its type, not a computed number; the order in which the
    // generated program evaluates them follows from where the texts are placed.
    std::vector<Value> args;
    std::size_t taken_first = 0;
    for (std::size_t k = 0; k < c.arguments.size(); ++k) {
        auto v = expression(c.arguments[k]);
        if (!v) return v;
        args.push_back(std::move(*v));
        // Ends as the index of the last argument that writes. In f(a, w, b), where only w changes
        // a variable, it becomes 1: a goes into tdsl_arg0, while w and b stay in place. If none
        // writes, or only the first, it is 0 and nothing is taken.
        if (!expression_writes(c.arguments[k]).written.empty()) taken_first = k;
    }
    std::string locals;
    for (std::size_t k = 0; k < taken_first; ++k) {
        if (args[k].slice) continue;
        const std::string local = fmt::format("tdsl_arg{}", k);
        // Appended in index order, so the locals run in source order and ahead of the writing
        // argument, which stays in the call's own text.
        locals += fmt::format("let {} = {}; ", local, owned(args[k]));
        args[k] = Value{local, args[k].type, false, true};
    }
    auto out = builtin_call(c.name, args, type);
    // The result has the form ({ let tdsl_arg0 = ...; call }), one expression usable as an
    // operand. The block also limits the names: a nested call can have its own tdsl_arg0 without
    // disturbing this one.
    if (out && !locals.empty()) out->text = "({ " + locals + out->text + " })";
    return out;
}

// Picks the Rust text for a built-in by trying the names in turn; the first match wins, so a
// candle column's name takes precedence over a function's.
Result<Value> Generator::builtin_call(const std::string& name, const std::vector<Value>& args, const TdslType& type) {
    // Refuses only too few arguments; additional ones pass this test and do not appear in the
    // generated text. It must run before args is indexed.
    auto need = [&](std::size_t n) -> Result<void> {
        if (args.size() >= n) return {};
        return tl::make_unexpected(fmt::format("Function '{}' needs {} arguments, found {}", name, n, args.size()));
    };
    auto f64_value = [](std::string text) { return Value{std::move(text), Kind::Double}; };
    auto array_value = [](std::string text) { return Value{std::move(text), TdslType::array(Kind::Double)}; };

    if (is_column_name(name)) {
        // Without an argument the name stands for the whole column, marked as a slice so that
        // call() leaves it in place; with one it reads a single element.
        if (args.empty()) return Value{column_of(name), TdslType::array(Kind::Double), true};
        return f64_value(fmt::format("tdsl_at_f64({}, {})", column_of(name), to_index(args[0])));
    }
    // data_len and start_index are names in the generated Rust, so they must be in scope wherever
    // this text is placed.
    if (name == "candle_count") return f64_value("(data_len as f64)");
    if (name == "get_start_index") return f64_value("(start_index as f64)");

    // Entries with f64:: are standard Rust methods in path form, so sqrt of x becomes
    // f64::sqrt(x); those with tdsl_ are helpers the generated source has to define. `log` is the
    // natural logarithm.
    static const std::map<std::string, std::string, std::less<>> kMath1 = {
        {"abs", "f64::abs"},     {"sqrt", "f64::sqrt"},   {"sin", "f64::sin"},     {"cos", "f64::cos"},
        {"tan", "f64::tan"},     {"log", "f64::ln"},      {"exp", "f64::exp"},     {"floor", "f64::floor"},
        {"ceil", "f64::ceil"},   {"round", "f64::round"}, {"asin", "f64::asin"},   {"acos", "f64::acos"},
        {"atan", "f64::atan"},   {"sinh", "f64::sinh"},   {"cosh", "f64::cosh"},   {"tanh", "f64::tanh"},
        {"log10", "f64::log10"}, {"log2", "f64::log2"},   {"exp2", "f64::exp2"},   {"cbrt", "f64::cbrt"},
        {"gamma", "tdsl_gamma"}, {"erf", "tdsl_erf"},     {"bessel", "tdsl_bessel"},
    };
    // Argument order is kept, which matters for atan2: the first is y and the second x. `pow` maps
    // to powf because the exponent is an f64 too.
    static const std::map<std::string, std::string, std::less<>> kMath2 = {
        {"pow", "f64::powf"},   {"atan2", "f64::atan2"},         {"hypot", "f64::hypot"},
        {"max_of", "tdsl_max_of"}, {"min_of", "tdsl_min_of"},    {"remainder", "tdsl_remainder"},
    };
    if (auto f = kMath1.find(name); f != kMath1.end()) {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("{}({})", f->second, to_f64(args[0])));
    }
    if (auto f = kMath2.find(name); f != kMath2.end()) {
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("{}({}, {})", f->second, to_f64(args[0]), to_f64(args[1])));
    }
    // Rust's % keeps the sign of the dividend, so -7 % 3 is -1. The parentheses hold it together
    // inside a larger expression.
    if (name == "fmod") {
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("({} % {})", to_f64(args[0]), to_f64(args[1])));
    }
    // Both values are converted to f64 so that the two branches of the Rust `if` have one type.
    // Doubled braces in the format string come out as single ones.
    if (name == "if_then_else") {
        if (auto ok = need(3); !ok) return tl::make_unexpected(ok.error());
        // A call: both values run, in source order, whichever is chosen.
        return f64_value(fmt::format("({{ let tdsl_c = {}; let tdsl_t = {}; let tdsl_f = {}; "
                                     "if tdsl_c {{ tdsl_t }} else {{ tdsl_f }} }})",
                                     to_bool(args[0]), to_f64(args[1]), to_f64(args[2])));
    }
    // These take one array; the larger or smaller of two numbers is max_of or min_of in the table
    // above.
    static const std::map<std::string, std::string, std::less<>> kArrayToNumber = {
        {"sum", "tdsl_sum"}, {"avg", "tdsl_avg"}, {"min", "tdsl_min"}, {"max", "tdsl_max"}};
    if (auto f = kArrayToNumber.find(name); f != kArrayToNumber.end()) {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("{}({})", f->second, f64_array(args[0])));
    }
    if (name == "length") {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        // len() gives a usize, hence the cast: a number handed back by a built-in is an f64 here.
        if (cat_of(args[0].type) == Cat::Vec || cat_of(args[0].type) == Cat::Str)
            return f64_value(fmt::format("(({}).len() as f64)", args[0].text));
        return cannot_value("The length of a value of type " + dsl::to_string(args[0].type));
    }
    if (name == "create_array") {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        return array_value(fmt::format("vec![0.0f64; tdsl_new_array_len({})]", to_f64(args[0])));
    }
    // `find` and `index_of` are two names for the same helper.
    if (name == "find" || name == "index_of" || name == "contains") {
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return f64_value(fmt::format("{}({}, {})", name == "contains" ? "tdsl_contains" : "tdsl_index_of",
                                     f64_array(args[0]), to_f64(args[1])));
    }
    if (name == "fill") {
        // The length is taken into a local first because vec![value; n] would evaluate the value
        // before the array. An array of 3 and the value 7 give a new array of three sevens; the
        // argument is only measured.
        if (auto ok = need(2); !ok) return tl::make_unexpected(ok.error());
        return array_value(fmt::format("({{ let tdsl_n = ({}).len(); vec![{}; tdsl_n] }})", f64_array(args[0]),
                                       to_f64(args[1])));
    }
    if (name == "reverse" || name == "sort") {
        if (auto ok = need(1); !ok) return tl::make_unexpected(ok.error());
        // The helper's name is built from the function's, tdsl_reverse or tdsl_sort, so the two
        // must be renamed together.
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
    // A name that no branch above took ends here as an error, so a new built-in needs a branch or
    // a table row.
    return tl::make_unexpected(fmt::format("Unsupported function: {}", name));
}

}  // namespace quintavo::rustengine::generation
