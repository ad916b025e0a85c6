/*
 * Builds the values of both type vocabularies, converts declared types into checker types,
 * compares checker types and prints either kind as text. A declared type enters
 * resolve_declared_type or basic_tdsl_type and leaves as a TdslType, which tdsl_type_eq and
 * type_accepts then judge. Conversion, equality and printing switch on the kind and recurse into
 * the child types, so their depth follows the nesting of the type. Children are read only under
 * the kinds whose factories fill them, and nothing here checks for a missing one, so container
 * types must come from their factories.
 */
#include "dsl/types.h"

#include <array>
#include <string_view>

#include "dsl/text_form.h"

namespace quintavo::dsl {
namespace {

// Indexed by the numeric value of DeclaredType::Kind, so the order must follow the enum exactly:
// Timestamp is 8 and its name is entry 8. A kind inserted in the enum but not here would shift the
// text of those after it.
constexpr std::array<std::string_view, 26> kDeclaredNames = {
    "Int",       "Double",      "Bool",      "String",   "Void",      "Auto",
    "Price",     "Volume",      "Timestamp", "Signal",   "Position",  "Order",
    "Timeframe", "Vector",      "Array",     "Tuple",    "Pointer",   "Reference",
    "UserDefined", "Template",  "Exception", "RuntimeError", "DivisionByZeroError", "IndexOutOfBoundsError",
    "NullPointerError", "InvalidArgumentError"};

// Follows TdslType::Kind, whose numbering differs from the declared kinds: Array is 12 here but 14
// there, so a kind cannot be cast from one enum to the other.
constexpr std::array<std::string_view, 18> kTdslNames = {
    "Int",    "Double",   "Bool",     "String",    "Void",  "Price",  "Volume", "Signal",  "Position",
    "Order",  "Datetime", "Timeframe", "Array",    "Vector", "Tuple", "Function", "Unknown", "Error"};

constexpr std::array<std::string_view, 15> kCurrencyNames = {"USD", "EUR", "GBP", "JPY", "CHF", "CAD", "AUD", "NZD",
                                                             "BTC", "ETH", "LTC", "XRP", "ADA", "DOT", "Generic"};

constexpr std::array<std::string_view, 4> kUnitNames = {"Shares", "Lots", "Contracts", "Units"};

// Serves both vocabularies, since the element type picks the to_string overload; nested lists
// recurse through it. An empty list gives [].
template <class T>
std::string list_text(const std::vector<T>& types) {
    std::string out = "[";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) out += ", ";
        out += to_string(types[i]);
    }
    return out + "]";
}

// Position matters, so [Int, Double] and [Double, Int] differ. The size check comes first to keep
// b[i] in range; two empty lists are equal.
bool all_equal(const std::vector<TdslType>& a, const std::vector<TdslType>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!tdsl_type_eq(a[i], b[i])) return false;
    return true;
}

}  // namespace

DeclaredType DeclaredType::vector(DeclaredType element) {
    DeclaredType t(Kind::Vector);
    t.children_.push_back(std::move(element));
    return t;
}

// An absent size stays distinct from a declared one: the defaulted equality of DeclaredType tells
// Array(Int, None) from Array(Int, Some(10)).
DeclaredType DeclaredType::array(DeclaredType element, std::optional<std::uint64_t> size) {
    DeclaredType t(Kind::Array);
    t.children_.push_back(std::move(element));
    t.size_ = size;
    return t;
}

DeclaredType DeclaredType::tuple(std::vector<DeclaredType> members) {
    DeclaredType t(Kind::Tuple);
    t.children_ = std::move(members);
    return t;
}

DeclaredType DeclaredType::pointer(DeclaredType target) {
    DeclaredType t(Kind::Pointer);
    t.children_.push_back(std::move(target));
    return t;
}

DeclaredType DeclaredType::reference(DeclaredType target) {
    DeclaredType t(Kind::Reference);
    t.children_.push_back(std::move(target));
    return t;
}

DeclaredType DeclaredType::user_defined(std::string name) {
    DeclaredType t(Kind::UserDefined);
    t.text_ = std::move(name);
    return t;
}

DeclaredType DeclaredType::template_type(std::string name, std::vector<DeclaredType> arguments) {
    DeclaredType t(Kind::Template);
    t.text_ = std::move(name);
    t.children_ = std::move(arguments);
    return t;
}

DeclaredType DeclaredType::exception(std::string text) {
    DeclaredType t(Kind::Exception);
    t.text_ = std::move(text);
    return t;
}

// A Price made from the plain kind would keep the default Generic, which tdsl_type_eq treats as a
// currency of its own, unequal to USD.
TdslType TdslType::price(Currency currency) {
    TdslType t(Kind::Price);
    t.currency_ = currency;
    return t;
}

TdslType TdslType::volume(VolumeUnit unit) {
    TdslType t(Kind::Volume);
    t.unit_ = unit;
    return t;
}

TdslType TdslType::array(TdslType element) {
    TdslType t(Kind::Array);
    t.children_.push_back(std::move(element));
    return t;
}

TdslType TdslType::vector(TdslType element) {
    TdslType t(Kind::Vector);
    t.children_.push_back(std::move(element));
    return t;
}

TdslType TdslType::tuple(std::vector<TdslType> members) {
    TdslType t(Kind::Tuple);
    t.children_ = std::move(members);
    return t;
}

// Parameters and result are stored apart, so members() yields the parameters alone and a function
// without parameters still has its return type.
TdslType TdslType::function(std::vector<TdslType> parameters, TdslType return_type) {
    TdslType t(Kind::Function);
    t.children_ = std::move(parameters);
    t.result_.push_back(std::move(return_type));
    return t;
}

bool tdsl_type_eq(const TdslType& a, const TdslType& b) {
    using K = TdslType::Kind;
    // Past this check both sides share a kind, so each case may read the same payload from a and
    // b.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::Price: return a.currency() == b.currency();
        case K::Volume: return a.volume_unit() == b.volume_unit();
        case K::Array:
        case K::Vector: return tdsl_type_eq(a.element(), b.element());
        case K::Tuple: return all_equal(a.members(), b.members());
        case K::Function: return all_equal(a.members(), b.members()) && tdsl_type_eq(a.return_type(), b.return_type());
        // Kinds without a payload are equal once the kinds match, so Unknown equals only Unknown;
        // the leniency towards Unknown belongs to type_accepts.
        default: return true;
    }
}

// Works from the outside in, rebuilding containers around their converted children:
// Vector(Pointer(Price)) becomes Vector(Price(Generic)).
TdslType resolve_declared_type(DeclaredType declared) {
    using D = DeclaredType::Kind;
    using T = TdslType::Kind;
    switch (declared.kind()) {
        case D::Int: return T::Int;
        case D::Double: return T::Double;
        case D::Bool: return T::Bool;
        case D::String: return T::String;
        case D::Void: return T::Void;
        case D::Price: return TdslType::price(Currency::Generic);
        case D::Volume: return TdslType::volume(VolumeUnit::Units);
        case D::Timestamp: return T::Datetime;
        case D::Signal: return T::Signal;
        case D::Position: return T::Position;
        case D::Order: return T::Order;
        case D::Timeframe: return T::Timeframe;
        case D::Vector: return TdslType::vector(resolve_declared_type(declared.element()));
        case D::Array: return TdslType::array(resolve_declared_type(declared.element()));
        case D::Tuple: {
            std::vector<TdslType> members;
            members.reserve(declared.members().size());
            for (const auto& member : declared.members()) members.push_back(resolve_declared_type(member));
            return TdslType::tuple(std::move(members));
        }
        // No wrapper is built, so the target's type takes this place however many layers there
        // are: Pointer(Reference(Int)) gives Int.
        case D::Pointer:
        case D::Reference: return resolve_declared_type(declared.element());
        // The remaining kinds end as Unknown, which type_accepts lets pass on either side, so they
        // cause no mismatch there.
        default: return T::Unknown;
    }
}

// Only Array recurses here: Array(Price) becomes Array(Unknown), while Vector(Int) and
// Pointer(Int) become plain Unknown, where resolve_declared_type would give Vector(Int) and Int.
TdslType basic_tdsl_type(DeclaredType declared) {
    using D = DeclaredType::Kind;
    using T = TdslType::Kind;
    switch (declared.kind()) {
        case D::Int: return T::Int;
        case D::Double: return T::Double;
        case D::Bool: return T::Bool;
        case D::String: return T::String;
        case D::Void: return T::Void;
        case D::Array: return TdslType::array(basic_tdsl_type(declared.element()));
        default: return T::Unknown;
    }
}

// Directional, unlike tdsl_type_eq: Double accepts Int, but Int does not accept Double. Array
// layers are peeled off both sides in step, then the innermost kinds decide, so Array(Double)
// accepts Array(Int).
bool type_accepts(const TdslType& expected, const TdslType& actual) {
    using K = TdslType::Kind;
    const TdslType* e = &expected;
    const TdslType* a = &actual;
    while (e->is(K::Array)) {
        // An Unknown met at any layer ends the walk with true, so Array(Array(Int)) accepts
        // Array(Unknown); another non-array, such as Int, is refused.
        if (!a->is(K::Array)) return a->is(K::Unknown);
        e = &e->element();
        a = &a->element();
    }
    switch (e->kind()) {
        // Bool widens to Int, and both widen to Double; the basic kinds below take only their own
        // kind or Unknown.
        case K::Int:
            if (a->is(K::Int) || a->is(K::Bool)) return true;
            break;
        case K::Double:
            if (a->is(K::Int) || a->is(K::Double) || a->is(K::Bool)) return true;
            break;
        case K::Bool:
        case K::String:
        case K::Void:
            if (a->kind() == e->kind()) return true;
            break;
        case K::Unknown: return true;
        default: break;
    }
    // Reached when no case above matched; an Unknown value still passes, for instance where String
    // is expected.
    return a->is(K::Unknown);
}

// The table lookup has no range handling of its own, so the value must be one of the named
// enumerators.
std::string to_string(Currency currency) { return std::string(kCurrencyNames[static_cast<std::size_t>(currency)]); }

std::string to_string(VolumeUnit unit) { return std::string(kUnitNames[static_cast<std::size_t>(unit)]); }

std::string to_string(const TdslType& type) {
    using K = TdslType::Kind;
    std::string name(kTdslNames[static_cast<std::size_t>(type.kind())]);
    switch (type.kind()) {
        case K::Price: return name + "(" + to_string(type.currency()) + ")";
        case K::Volume: return name + "(" + to_string(type.volume_unit()) + ")";
        case K::Array:
        case K::Vector: return name + "(" + to_string(type.element()) + ")";
        case K::Tuple: return name + "(" + list_text(type.members()) + ")";
        case K::Function:
            return name + " { parameters: " + list_text(type.members()) + ", return_type: " +
                   to_string(type.return_type()) + " }";
        default: return name;
    }
}

std::string to_string(const DeclaredType& type) {
    using K = DeclaredType::Kind;
    std::string name(kDeclaredNames[static_cast<std::size_t>(type.kind())]);
    switch (type.kind()) {
        case K::Vector:
        case K::Pointer:
        case K::Reference: return name + "(" + to_string(type.element()) + ")";
        // The size is always printed, even when absent: an unsized array of Int gives Array(Int,
        // None).
        case K::Array: {
            const auto size = type.array_size();
            return name + "(" + to_string(type.element()) + ", " +
                   (size ? "Some(" + std::to_string(*size) + ")" : std::string("None")) + ")";
        }
        case K::Tuple: return name + "(" + list_text(type.members()) + ")";
        // Free text goes through quote_text, unlike kind names, so a user type called Int does not
        // print like the basic one.
        case K::UserDefined:
        case K::Exception: return name + "(" + quote_text(type.name()) + ")";
        case K::Template:
            return name + " { name: " + quote_text(type.name()) + ", arguments: " + list_text(type.members()) + " }";
        default: return name;
    }
}

}  // namespace quintavo::dsl
