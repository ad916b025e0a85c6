// Expressions: values and their conversions, names, operators, steps and
// assignments.
#include <cmath>

#include "core/log.h"
#include "core/number_text.h"
#include "dsl/rustengine/generator.h"
#include "dsl/rustengine/metadata.h"
#include "dsl/rustengine/rust_generator.h"
#include "dsl/text_form.h"

namespace quintavo::rustengine::generation {
namespace {

// The prelude's helper for an operation on two ints.
std::string_view int_operation(BinaryOperator op) {
    // binary_values calls this for just Add, Subtract, Multiply and Modulo, so the default stands
    // for Modulo; any other operator sent here would come out as a remainder.
    switch (op) {
        case BinaryOperator::Add: return "tdsl_add_i32";
        case BinaryOperator::Subtract: return "tdsl_sub_i32";
        case BinaryOperator::Multiply: return "tdsl_mul_i32";
        default: return "tdsl_rem_i32";
    }
}

}  // namespace

// Recurses through array elements, so an array of arrays of Int is stored as Vec<Vec<i32>>. A
// category without a return in the switch falls through to f64, the same fallback that
// storage_tdsl and zero_value use; the three must agree case by case, since declarations combine
// their results.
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

// Reduces a type to one representative kind per storage category, at each level of an array.
// Values and variables carry this reduced type, so it describes the Rust text that was written and
// not the type the source named.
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

// An empty Vec spells out its element type, because Rust could not infer it where nothing else
// fixes it. The array case needs only the element's storage type, so an array of Int gives
// Vec::<i32>::new().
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

// The type must be an array, since its element supplies both the fill value and the byte size. The
// length is settled when the Rust code runs: for doubles and size 10 the text is vec![0.0;
// tdsl_array_len(10u64, std::mem::size_of::<f64>() as u64)].
std::string sized_array(const TdslType& t, std::uint64_t size) {
    return fmt::format("vec![{}; tdsl_array_len({}u64, std::mem::size_of::<{}>() as u64)]", zero_value(t.element()),
                       size, storage_type(t.element()));
}

// Rust has no literal for NaN or the infinities, so these become named constants, and they must be
// handled before the whole-number test below.
std::string float_literal(double v) {
    if (std::isnan(v)) return "f64::NAN";
    if (std::isinf(v)) return v > 0 ? "f64::INFINITY" : "f64::NEG_INFINITY";
    // Whole values keep one decimal, because Rust reads a bare 3 as an integer and does not mix it
    // with an f64: 3 is written 3.0. From 1e16 up, and for fractions, literal_number chooses the
    // digits.
    if (v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
    return literal_number(v);
}

// Keeps whatever escaping quote_text applies and drops just its first and last characters, the
// quotes. It relies on the quoted text having both of them, even when the input is empty.
std::string comment_text(std::string_view text) {
    const std::string quoted = dsl::quote_text(text);
    return quoted.substr(1, quoted.size() - 2);
}

// Anything but the four price names is taken for the volume column, so a caller has to check first
// that the name is a column, as identifier does with is_column_name.
std::string column_of(std::string_view name) {
    if (name == "close") return "chart_closes";
    if (name == "open") return "chart_opens";
    if (name == "high") return "chart_highs";
    if (name == "low") return "chart_lows";
    return "chart_volumes";
}

// Built on the first call and shared from then on. The third entry of a row is the Rust text that
// copies a chart column, so a program that writes to closes_array changes its own copy and not the
// chart data.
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

// resolve asks this after the declared variables and the built-in arrays have been searched, so a
// program that declares its own bar_time still gets its variable.
bool is_unavailable_builtin(std::string_view name) {
    return name == "position_size" || name == "position_profit" || name == "account_balance" ||
           name == "account_equity" || name == "current_time" || name == "bar_time";
}


// Searches from the innermost scope outward, so an inner declaration hides an outer one of the
// same name, and then the variables of the whole call. It adds nothing and gives null for an
// unknown name, which is how callers test for a declaration without creating one. The pointer
// leads into the map itself and must not be kept after its scope is popped.
const Generator::Var* Generator::find(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        if (auto found = it->find(name); found != it->end()) return &found->second;
    }
    if (auto found = free_.find(name); found != free_.end()) return &found->second;
    return nullptr;
}

// A name without a declaration is a built-in array (closes_array and its
// siblings), declared up front as its column's copy; any other, which the
// checker refuses, becomes a variable of the whole call holding the zero of
// its type. A name with no value to give (a trading built-in, a member)
// fails the run rather than reading as that zero.
const Generator::Var& Generator::resolve(const std::string& name, const TdslType& type_if_new) {
    if (const Var* var = find(name)) return *var;
    for (const auto& builtin : builtin_variables()) {
        if (builtin.name != name) continue;
        // The use is recorded here, once per name: the entry added to free_ on the next line makes
        // later lookups succeed in find, before this loop is reached.
        builtins_used_.insert(name);
        return free_.emplace(name, Var{std::string(builtin.name), builtin.type}).first->second;
    }
    if (is_unavailable_builtin(name)) cannot("Built-in '" + name + "' is not available in an indicator");
    if (name.find('.') != std::string::npos) cannot("Member '" + name + "' of a value that is not a struct");
    // The first use settles the type. Later calls find this entry and ignore the type they pass.
    return free_.emplace(name, Var{rust_name(name), storage_tdsl(type_if_new)}).first->second;
}

// Produces Rust text for a conversion between two scalar categories. Results that are casts or
// comparisons come back in parentheses, so a caller can put them inside a larger expression
// without regard to precedence.
std::string Generator::scalar_convert(const std::string& text, Cat from, Cat to, bool int_literal) const {
    if (from == to) return text;
    switch (to) {
        case Cat::F64:
            if (from == Cat::Bool) return fmt::format("(if {} {{ 1.0 }} else {{ 0.0 }})", text);
            // A literal is rewritten instead of cast: 7 becomes 7.0, while a variable x becomes (x
            // as f64). The digit test keeps the suffix away from text that is not a plain number,
            // where adding .0 would not compile.
            if (int_literal && text.find_first_not_of("-0123456789") == std::string::npos) return text + ".0";
            return fmt::format("({} as f64)", text);
        case Cat::I32:
            // The text becomes the sole argument of a call, so its own outer parentheses are
            // redundant: (a + b) gives tdsl_to_i32(a + b).
            if (from == Cat::F64) return fmt::format("tdsl_to_i32({})", strip_outer_parens(text));
            if (from == Cat::U64) return fmt::format("tdsl_u64_to_i32({})", strip_outer_parens(text));
            return fmt::format("({} as i32)", text);
        case Cat::U64: return fmt::format("({} as u64)", text);
        // NaN differs from 0.0, so a NaN converts to true.
        case Cat::Bool: return from == Cat::F64 ? fmt::format("({} != 0.0)", text) : fmt::format("({} != 0)", text);
        default: return text;
    }
}

// Gives text that yields a value of its own. A variable holding a Vec or String is cloned, because
// using it by name would move it and leave it unusable for later statements. Scalars are copied by
// Rust anyway, and a temporary can be moved as it is.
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
        // Equal storage needs no work on the elements. Otherwise a new Vec is collected one
        // element at a time, so an Int array a becomes a.iter().map(|&tdsl_e| (tdsl_e as
        // f64)).collect::<Vec<f64>>(). That covers one level: arrays of arrays with different
        // storage reach the failure below.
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
    // Doubles are borrowed where they lie, without a copy. Any other array is first converted into
    // a temporary Vec, which lives until the end of the statement that borrows it.
    if (cat_of(v.type) == Cat::Vec && cat_of(v.type.element()) == Cat::F64) return "&(" + v.text + ")";
    return "&(" + convert(v, TdslType::array(Kind::Double)) + ")";
}

std::string Generator::to_index(const Value& v) const {
    const Cat c = cat_of(v.type);
    // NaN lies outside every array, as an infinity does.
    if (c == Cat::F64) return fmt::format("tdsl_index({})", strip_outer_parens(v.text));
    // The cast is to a signed type, so a negative Int index stays negative and can still be told
    // apart from a valid one.
    if (is_scalar(c)) return fmt::format("({} as i64)", v.text);
    return cannot("An index of type " + dsl::to_string(v.type));
}


// Turns one expression into Rust text together with the type that text really has. That type can
// differ from the one the checker gave, so users of the result go by Value's type and call convert
// for the form they need. Generating text can also register variables through resolve, so operands
// are visited in source order.
Result<Value> Generator::expression(const TypedExpression& e) {
    using E = TypedExpression;
    const TdslType& type = e.expr_type;
    if (const auto* n = e.as<E::Number>()) {
        switch (cat_of(type)) {
            case Cat::I32:
                // The last flag marks an int literal, which lets scalar_convert write 3.0 later
                // instead of a cast.
                return Value{std::to_string(saturating_i32(n->value)), Kind::Int, false, false, true};
            case Cat::U64: {
                // NaN and anything not above zero become 0, and a fraction is cut: 12.7 gives
                // 12u64. The test against 2 to the 64th on the next line is needed because C++
                // leaves the cast of a double outside the target's range undefined.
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
    // A quoted text alone is a &str in Rust; to_string makes it the owned String that variables
    // are stored as.
    if (const auto* s = e.as<E::String>()) return Value{dsl::quote_text(s->value) + ".to_string()", Kind::String};
    if (const auto* id = e.as<E::Identifier>()) return identifier(*id, type);
    if (const auto* list = e.as<E::List>()) {
        // A list whose checked type is not an array is built as doubles. Each element is converted
        // to this one type, since a Rust Vec cannot mix them, and the conversion clones variables
        // that would otherwise be moved into the list.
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
    // Reached when no test above matched, so the node must be an element assignment: std::get
    // throws on any other kind. A new kind of expression has to be handled before this line.
    auto text = element_assign_text(std::get<E::ArrayElementAssign>(e.kind), type, true, &result);
    if (!text) return tl::make_unexpected(text.error());
    return Value{*text, result};
}

Result<Value> Generator::identifier(const TypedExpression::Identifier& id, const TdslType& type) {
    if (type.is(Kind::Function)) {
        // A column such as close is a function to the checker. Used as a value it becomes the
        // borrowed slice chart_closes, marked as a slice so that owned copies it with to_vec.
        if (is_column_name(id.name)) return Value{column_of(id.name), TdslType::array(Kind::Double), true};
        return cannot_value("Function '" + id.name + "' used as a value");
    }
    const Var& var = resolve(id.name, type);
    // A borrowed variable is a &[f64] made by declaration. It is reported as a slice and not as a
    // place, because clone on a reference would copy the reference and not give a Vec.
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
    // The key is the address of this very node. for_statement enters it while it generates the
    // loop copy guarded by tdsl_in_bounds and removes it afterwards, so the unchecked read appears
    // just where that condition has already held. The index text then comes from the loop analysis
    // and replaces the position computed above.
    if (const auto found = in_bounds_.find(&ix); found != in_bounds_.end() && cat_of(element) == Cat::F64)
        return Value{fmt::format("(*{}.get_unchecked({} as usize))", array->text, found->second), element};
    const std::string read = cat_of(element) == Cat::F64 ? "tdsl_at_f64" : "tdsl_at";
    // An index that changes a variable is evaluated first, into a local, and
    // the variable's element read after it, as the source reads: a borrow of
    // the array taken before the index would still stand where it writes.
    if (array->place && !expression_writes(*ix.index).written.empty())
        return Value{fmt::format("({{ let tdsl_i = {}; {}(&({}), tdsl_i) }})", position, read, array->text), element};
    return Value{fmt::format("{}(&({}), {})", read, array->text, position), element};
}

Result<Value> Generator::binary(const TypedExpression::Binary& b, const TdslType& type) {
    auto left = expression(*b.left);
    if (!left) return left;
    auto right = expression(*b.right);
    if (!right) return right;
    // A text variable compared with a value that changes it is read first.
    if (left->place && cat_of(left->type) == Cat::Str && !expression_writes(*b.right).written.empty()) {
        // Comparing Strings borrows the left one, and Rust refuses a write to it while that borrow
        // stands. The clone ends the conflict and keeps the old text: the result has the form ({
        // let tdsl_l = s.clone(); (tdsl_l == ...) }).
        const std::string first = fmt::format("let tdsl_l = {}; ", owned(*left));
        left->text = "tdsl_l";
        auto combined = binary_values(b.op, std::move(*left), std::move(*right), type);
        if (combined) combined->text = "({ " + first + combined->text + " })";
        return combined;
    }
    return binary_values(b.op, std::move(*left), std::move(*right), type);
}

// Works on text already generated, not on expression nodes, so that element_assign_text can
// combine its locals tdsl_old and tdsl_rhs by the same rules as an ordinary operation. The type
// passed is the checker's and decides between int and double arithmetic.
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
            // An int operation stops the call where its result leaves the
            // int's range, and a remainder by zero where it has none.
            const bool ints = cat_of(type) == Cat::I32 && cat_of(left->type) != Cat::F64 &&
                              cat_of(right->type) != Cat::F64;
            // One Double operand, or a checked result that is not Int, moves both sides to
            // doubles. Int a plus Int b gives tdsl_add_i32(a, b); with a Double b it gives ((a as
            // f64) + b).
            const TdslType target = ints ? TdslType(Kind::Int) : TdslType(Kind::Double);
            const std::string l = convert(*left, target), r = convert(*right, target);
            if (!ints) return Value{fmt::format("({} {} {})", l, op, r), target};
            return Value{fmt::format("{}({}, {})", int_operation(kind), strip_outer_parens(l), strip_outer_parens(r)),
                         target};
        }
        case BinaryOperator::Divide: {
            logf("🔧 RustGen: Division operation: {} ({}) / {} ({})", left->text, dsl::to_string(left->type),
                 right->text, dsl::to_string(right->type));
            // Both sides become doubles whatever their types, so dividing Int 7 by Int 2 gives 3.5
            // and not 3.
            const std::string l = to_f64(*left), r = to_f64(*right);
            if (l != left->text) logf("🔧 RustGen: Promoted left operand to: {}", l);
            if (r != right->text) logf("🔧 RustGen: Promoted right operand to: {}", r);
            std::string text = fmt::format("({} / {})", l, r);
            logf("🔧 RustGen: Final division: {}", text);
            return Value{std::move(text), Kind::Double};
        }
        case BinaryOperator::And:
        case BinaryOperator::Or:
            // Rust's logical operators take bools alone, so each side is turned into one first.
            return Value{fmt::format("({} {} {})", to_bool(*left), op, to_bool(*right)), Kind::Bool};
        case BinaryOperator::BitwiseAnd:
        case BinaryOperator::BitwiseOr:
        case BinaryOperator::BitwiseXor:
            return Value{fmt::format("({} {} {})", convert(*left, Kind::Int), op, convert(*right, Kind::Int)), Kind::Int};
        case BinaryOperator::LeftShift:
        case BinaryOperator::RightShift:
            // Rust's wrapping shifts use the count modulo 32, so a shift by 33 moves one bit, and
            // a count of -1 acts as 31. The right shift is on an i32 and so keeps the sign.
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
        // Steps are sent off before the operand is generated, because they need the variable or
        // element itself to write to, while expression would give text that reads it.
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
        // Rust spells the bitwise complement of an integer with the same sign as the logical not;
        // on an i32, !5 is -6. The conversion to Int is what selects that meaning.
        case UnaryOperator::BitNot: return Value{"(!" + convert(*operand, Kind::Int) + ")", Kind::Int};
        case UnaryOperator::Plus:
        case UnaryOperator::Minus: {
            // Plus and minus of a Bool are Int; of anything but an Int a double.
            const TdslType target = (c == Cat::I32 || c == Cat::Bool) && cat_of(type) != Cat::F64
                                        ? TdslType(Kind::Int)
                                        : TdslType(Kind::Double);
            const std::string text = convert(*operand, target);
            // Plus leaves the text as it is and passes the literal mark on, so +3 can still become
            // 3.0 in a later conversion.
            if (u.op == UnaryOperator::Plus) return Value{text, target, false, false, operand->int_literal};
            // Negation goes through a helper because one int has no negative in range:
            // -2147483648.
            if (cat_of(target) == Cat::I32) return Value{"tdsl_neg_i32(" + strip_outer_parens(text) + ")", target};
            return Value{"(-" + text + ")", target};
        }
        default: return cannot_value(fmt::format("The operator {}", dsl::operator_name(u.op)));
    }
}

// ++ and -- change the variable or element they name; on anything else they
// only read it.
Result<Value> Generator::step(const TypedExpression& operand, bool increment, bool prefix) {
    using E = TypedExpression;
    // The value one step on; an int's stops the call past the int's range.
    const auto stepped = [increment](Cat c, const std::string& from) {
        if (c == Cat::I32) return fmt::format("{}({}, 1)", increment ? "tdsl_add_i32" : "tdsl_sub_i32", from);
        return fmt::format("{} {} {}", from, increment ? '+' : '-', c == Cat::U64 ? "1u64" : "1.0");
    };
    if (const auto* id = operand.as<E::Identifier>(); id && !operand.expr_type.is(Kind::Function)) {
        const Var var = resolve(id->name, operand.expr_type);
        const Cat c = cat_of(var.type);
        if (!is_scalar(c) || c == Cat::Bool) return cannot_value("Stepping a value of type " + dsl::to_string(var.type));
        // The prefix form reads the variable back after the write, while the postfix form returns
        // the value saved before it. With x at 5 both leave 6 in x, but ++x yields 6 and x++
        // yields 5.
        if (prefix) return Value{fmt::format("({{ {} = {}; {} }})", var.rust, stepped(c, var.rust), var.rust), var.type};
        return Value{fmt::format("({{ let tdsl_old = {}; {} = {}; tdsl_old }})", var.rust, var.rust,
                                 stepped(c, "tdsl_old")),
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
                // The index goes into tdsl_k once, so an index with an effect, as in a[i++]++,
                // runs a single time. The old element is copied out before tdsl_set borrows the
                // array for writing, which works because Int and Double elements are plain copies.
                return Value{fmt::format("({{ let tdsl_k = {}; let tdsl_old = {}(&{}, tdsl_k); let tdsl_new = {}; "
                                         "tdsl_set(&mut {}, tdsl_k, tdsl_new); {} }})",
                                         to_index(*at), read, var.rust, stepped(c, "tdsl_old"), var.rust,
                                         prefix ? "tdsl_new" : "tdsl_old"),
                             var.type.element()};
            }
        }
    }
    return cannot_value("Stepping something that is no variable or element");
}

// Serves both forms of assignment: a statement gives bare text without a semicolon, an expression
// gives a block that yields the variable's new value. Through result_type, when it is not null,
// the caller learns the variable's type, which is that of the block.
Result<std::string> Generator::assign_text(const std::string& name, const TypedExpression& value, bool as_expression,
                                           TdslType* result_type) {
    auto v = expression(value);
    if (!v) return tl::make_unexpected(v.error());
    // This must come before resolve, which would quietly create a variable for an unknown name.
    if (!find(name) && !is_builtin_variable(name))
        return tl::make_unexpected("Assignment to '" + name + "', which is not declared");
    const Var var = resolve(name, v->type);
    const std::string converted = convert(*v, var.type);
    if (result_type) *result_type = var.type;
    if (!as_expression) return fmt::format("{} = {}", var.rust, strip_outer_parens(converted));
    const Cat c = cat_of(var.type);
    // A Vec or String is cloned when read back, since yielding the variable itself would move its
    // contents out. For an Int x, the inner part of y = x = 3 is ({ x = 3; x }).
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
    // The type passed here has no effect: the check above leaves declared names and built-in
    // arrays, and both bring their own.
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
        // The operands are named as locals, so the index and the value are not evaluated again.
        // The result is then converted back to the element's type: for an Int element, a[i] /= 2
        // divides as doubles and goes through tdsl_to_i32 before it is stored.
        auto combined = binary_values(*a.compound, Value{"tdsl_old", element}, Value{"tdsl_rhs", v->type},
                                      type);
        if (!combined) return tl::make_unexpected(combined.error());
        value_text = convert(*combined, element);
    }
    // Applies to a statement inside the loop copy that for_statement guards, where the condition
    // before the loop replaces the check on each write. The value is finished in tdsl_v before the
    // array is borrowed for writing, so it may read the same array.
    if (const auto found = in_bounds_.find(&a);
        !as_expression && found != in_bounds_.end() && cat_of(element) == Cat::F64)
        return fmt::format("{{ let tdsl_k = {}; let tdsl_v: f64 = {}; *{}.get_unchecked_mut(tdsl_k as usize) = tdsl_v; }}",
                           found->second, value_text, var.rust);
    // The order is index, old element, value, write. Having the value in a local first lets a[i] =
    // a[j] compile, as the read's borrow is over when tdsl_set takes its own. The text stops
    // inside the call so that the two endings below can close it differently.
    const std::string set = fmt::format("let tdsl_k = {}; {}let tdsl_v: {} = {}; tdsl_set(&mut {}, tdsl_k, tdsl_v",
                                        to_index(*at), read, storage_type(element), value_text, var.rust);
    if (!as_expression) return "{ " + set + "); }";
    const Cat c = cat_of(element);
    // The expression yields the converted value from tdsl_v and does not read the element back. A
    // Vec or String is cloned into the call, because passing tdsl_v itself would move it away
    // before it is yielded.
    return "({ " + set + (c == Cat::Vec || c == Cat::Str ? ".clone()); tdsl_v })" : "); tdsl_v })");
}

}  // namespace quintavo::rustengine::generation
