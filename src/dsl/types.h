#pragma once
// The two type vocabularies of TDSL. DeclaredType is a type as written in the
// source (kept by the syntax tree); TdslType is what the checker, the symbol
// table and the code generator reason with. Both are plain value trees:
// copying copies the whole tree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quintavo::dsl {

class DeclaredType {
public:
    enum class Kind : std::uint8_t {
        Int,
        Double,
        Bool,
        String,
        Void,
        Auto,
        Price,
        Volume,
        Timestamp,
        Signal,
        Position,
        Order,
        Timeframe,
        Vector,
        Array,
        Tuple,
        Pointer,
        Reference,
        UserDefined,
        Template,
        Exception,
        RuntimeError,
        DivisionByZeroError,
        IndexOutOfBoundsError,
        NullPointerError,
        InvalidArgumentError,
    };

    // A variant without payload (Int .. Timeframe and the error kinds).
    DeclaredType(Kind kind = Kind::Void) : kind_(kind) {}  // implicit: a plain kind is a type

    static DeclaredType vector(DeclaredType element);
    static DeclaredType array(DeclaredType element, std::optional<std::uint64_t> size = std::nullopt);
    static DeclaredType tuple(std::vector<DeclaredType> members);
    static DeclaredType pointer(DeclaredType target);
    static DeclaredType reference(DeclaredType target);
    static DeclaredType user_defined(std::string name);
    static DeclaredType template_type(std::string name, std::vector<DeclaredType> arguments);
    static DeclaredType exception(std::string text);

    Kind kind() const { return kind_; }
    bool is(Kind kind) const { return kind_ == kind; }

    // Vector, Array: the element; Pointer, Reference: the target.
    const DeclaredType& element() const { return children_.front(); }
    // Array: the fixed size, when declared.
    std::optional<std::uint64_t> array_size() const { return size_; }
    // Tuple: the members; Template: the arguments.
    const std::vector<DeclaredType>& members() const { return children_; }
    // UserDefined, Template: the name; Exception: the text.
    const std::string& name() const { return text_; }

    friend bool operator==(const DeclaredType&, const DeclaredType&) = default;

private:
    Kind kind_;
    std::vector<DeclaredType> children_;
    std::string text_;
    std::optional<std::uint64_t> size_;
};

enum class Currency : std::uint8_t { USD, EUR, GBP, JPY, CHF, CAD, AUD, NZD, BTC, ETH, LTC, XRP, ADA, DOT, Generic };

enum class VolumeUnit : std::uint8_t { Shares, Lots, Contracts, Units };

class TdslType {
public:
    enum class Kind : std::uint8_t {
        Int,
        Double,
        Bool,
        String,
        Void,
        Price,
        Volume,
        Signal,
        Position,
        Order,
        Datetime,
        Timeframe,
        Array,
        Vector,
        Tuple,
        Function,
        Unknown,
        Error,
    };

    // A variant without payload; Price and Volume through their factories.
    TdslType(Kind kind = Kind::Unknown) : kind_(kind) {}  // implicit: a plain kind is a type

    static TdslType price(Currency currency);
    static TdslType volume(VolumeUnit unit);
    static TdslType array(TdslType element);
    static TdslType vector(TdslType element);
    static TdslType tuple(std::vector<TdslType> members);
    static TdslType function(std::vector<TdslType> parameters, TdslType return_type);

    Kind kind() const { return kind_; }
    bool is(Kind kind) const { return kind_ == kind; }

    Currency currency() const { return currency_; }  // Price
    VolumeUnit volume_unit() const { return unit_; }  // Volume
    const TdslType& element() const { return children_.front(); }  // Array, Vector
    // Tuple: the members; Function: the parameters.
    const std::vector<TdslType>& members() const { return children_; }
    const TdslType& return_type() const { return result_.front(); }  // Function

private:
    Kind kind_;
    Currency currency_ = Currency::Generic;
    VolumeUnit unit_ = VolumeUnit::Units;
    std::vector<TdslType> children_;
    std::vector<TdslType> result_;  // one entry for Function, so that copies stay deep
};

// Structural equality: same variant; Price and Volume also compare their
// currency or unit; nested types, members and parameters compare in order.
bool tdsl_type_eq(const TdslType& a, const TdslType& b);
inline bool operator==(const TdslType& a, const TdslType& b) { return tdsl_type_eq(a, b); }

// The checker's type of a declared parameter type: Timestamp becomes Datetime,
// Price Price(Generic), Volume Volume(Units), pointers and references vanish,
// array sizes are dropped, Auto, user-defined, template and error types are
// Unknown.
TdslType resolve_declared_type(DeclaredType declared);

// The narrower conversion for local variables: the five basic types and
// arrays of them keep a counterpart, everything else is Unknown.
TdslType basic_tdsl_type(DeclaredType declared);

// Whether a value of type `actual` may stand where `expected` is required.
bool type_accepts(const TdslType& expected, const TdslType& actual);

// Text forms: Int, Price(Generic), Array(Double), Tuple([Int, Double]),
// Function { parameters: [Double], return_type: Double }; for declared types
// also Array(Int, Some(10)), UserDefined("Point"),
// Template { name: "Map", arguments: [Int, Double] }.
std::string to_string(const TdslType& type);
std::string to_string(const DeclaredType& type);
std::string to_string(Currency currency);
std::string to_string(VolumeUnit unit);

}  // namespace quintavo::dsl
