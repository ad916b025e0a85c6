#pragma once
// Reading and writing typed values as JSON: the one decoder behind command
// arguments, records inside them, event payloads and the JSON files the
// program owns. Error texts are those the front end has always received:
//
//   invalid type: string "abc", expected f64
//   invalid value: integer `300`, expected u8
//   missing field `symbol`
//   duplicate field `symbol`
//   invalid length 2, expected struct Candle with 6 elements
//   invalid length 7, expected fewer elements in array
//   unknown variant `limit`, expected one of `Market`, `Limit`
//
// Supported out of the box: bool, the integer types, float, double,
// std::string, Json (passed through), std::optional, std::vector, std::map and
// std::unordered_map with text keys. A record opts in with a RecordTraits
// specialisation; an enumeration of named variants with EnumTraits:
//
//   template <> struct json::RecordTraits<Candle> {
//       static constexpr std::string_view name = "Candle";
//       static constexpr auto fields = std::make_tuple(
//           json::field("timestamp", &Candle::timestamp), ...);
//   };
//
// A record reads from an object (members matched by exact name, unknown ones
// ignored, a repeated one refused; optional fields may be absent) or from an
// array holding exactly its fields in order, and writes as an object in field
// order. Any other type can specialise Codec<T> directly.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "core/json.h"
#include "core/result.h"

namespace quintavo::json {

// How a value is named in an "invalid type" message: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, sequence, map.
[[nodiscard]] std::string describe_unexpected(const Json& value);
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);
[[nodiscard]] std::string invalid_value(const Json& value, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);
[[nodiscard]] std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& expected);

template <class T, class Enable = void>
struct Codec;

template <class T>
[[nodiscard]] Result<T> read(const Json& value) {
    return Codec<T>::read(value);
}

template <class T>
[[nodiscard]] Json write(const T& value) {
    return Codec<T>::write(value);
}

// Parses text and reads it as T in one step.
template <class T>
[[nodiscard]] Result<T> read_text(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return tl::make_unexpected(parsed.error());
    return read<T>(*parsed);
}

// ---- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
    static Result<bool> read(const Json& v) {
        if (v.is_boolean()) return v.get<bool>();
        return tl::make_unexpected(invalid_type(v, "a boolean"));
    }
    static Json write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
    static Result<std::string> read(const Json& v) {
        if (v.is_string()) return v.get<std::string>();
        return tl::make_unexpected(invalid_type(v, "a string"));
    }
    static Json write(const std::string& v) { return v; }
};

template <>
struct Codec<Json> {
    static Result<Json> read(const Json& v) { return v; }
    static Json write(const Json& v) { return v; }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_signed_v<T>) return "i64";
    else return "u64";
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
    static Result<T> read(const Json& v) {
        constexpr auto name = detail::integer_name<T>();
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return tl::make_unexpected(invalid_value(v, name));
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            const auto n = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
                    return tl::make_unexpected(invalid_value(v, name));
            } else {
                if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
                    return tl::make_unexpected(invalid_value(v, name));
            }
            return static_cast<T>(n);
        }
        return tl::make_unexpected(invalid_type(v, name));
    }
    static Json write(T v) { return v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static Result<T> read(const Json& v) {
        if (v.is_number()) return v.get<T>();
        return tl::make_unexpected(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    }
    // Non-finite numbers have no JSON form; they travel as null.
    static Json write(T v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
};

// ---- containers ------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto inner = Codec<T>::read(v);
        if (!inner) return tl::make_unexpected(inner.error());
        return std::optional<T>(std::move(*inner));
    }
    static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& v) {
        if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v) {
            auto item = Codec<T>::read(element);
            if (!item) return tl::make_unexpected(item.error());
            out.push_back(std::move(*item));
        }
        return out;
    }
    static Json write(const std::vector<T>& v) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(Codec<T>::write(item));
        return out;
    }
};

namespace detail {
template <class Map>
struct MapCodec {
    using V = typename Map::mapped_type;
    static Result<Map> read(const Json& v) {
        if (!v.is_object()) return tl::make_unexpected(invalid_type(v, "a map"));
        Map out;
        for (const auto& [key, element] : v.items()) {
            auto item = Codec<V>::read(element);
            if (!item) return tl::make_unexpected(item.error());
            out.insert_or_assign(key, std::move(*item));
        }
        return out;
    }
    static Json write(const Map& m) {
        Json out = Json::object();
        for (const auto& [key, value] : m) out[key] = Codec<V>::write(value);
        return out;
    }
};
}  // namespace detail

template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> : detail::MapCodec<std::map<std::string, V, C, A>> {};
template <class V, class H, class E, class A>
struct Codec<std::unordered_map<std::string, V, H, E, A>>
    : detail::MapCodec<std::unordered_map<std::string, V, H, E, A>> {};

// ---- records ---------------------------------------------------------------

enum class Presence { Required, Defaulted };

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    Presence presence = Presence::Required;
};

// A record field; absent members of optional type read as empty.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return {name, member, Presence::Required};
}

// A field that keeps the record's default value when its member is absent.
template <class T, class M>
constexpr Field<T, M> field_or_default(std::string_view name, M T::*member) {
    return {name, member, Presence::Defaulted};
}

template <class T>
struct RecordTraits;  // specialised per record: name, fields

namespace detail {
template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordTraits<T>::fields)>> : std::true_type {};

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<detail::is_record<T>::value>> {
    static constexpr auto& fields = RecordTraits<T>::fields;
    static constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(RecordTraits<T>::fields)>>;

    static Result<T> read(const Json& v) {
        if (v.is_object()) return read_object(v);
        if (v.is_array()) return read_array(v);
        return tl::make_unexpected(invalid_type(v, fmt::format("struct {}", RecordTraits<T>::name)));
    }

    static Json write(const T& record) {
        Json out = Json::object();
        std::apply([&](const auto&... f) { ((out[std::string(f.name)] = json::write(record.*(f.member))), ...); },
                   fields);
        return out;
    }

private:
    // Members are taken in their order in the object, as they arrive; absent
    // fields are looked at last, in declaration order.
    static Result<T> read_object(const Json& v) {
        T record{};
        std::array<bool, count> seen{};
        std::string error;
        for (const auto& member : v.items()) {
            // Named copies: clang 14 cannot capture structured bindings.
            const std::string& key = member.key();
            const Json& element = member.value();
            std::size_t index = 0;
            std::apply([&](const auto&... f) {
                ((error.empty() && take(record, f, key, element, seen[index], error), ++index), ...);
            }, fields);
            if (!error.empty()) return tl::make_unexpected(std::move(error));
        }
        std::size_t index = 0;
        std::apply([&](const auto&... f) { ((error.empty() && check_absent(f, seen[index], error), ++index), ...); },
                   fields);
        if (!error.empty()) return tl::make_unexpected(std::move(error));
        return record;
    }

    template <class F>
    static bool take(T& record, const F& f, const std::string& key, const Json& element, bool& seen,
                     std::string& error) {
        if (key != f.name) return false;
        if (seen) {
            error = duplicate_field(f.name);
            return true;
        }
        seen = true;
        using M = std::remove_reference_t<decltype(record.*(f.member))>;
        auto value = Codec<M>::read(element);
        if (!value) error = value.error();
        else record.*(f.member) = std::move(*value);
        return true;
    }

    template <class F>
    static bool check_absent(const F& f, bool seen, std::string& error) {
        using M = std::remove_reference_t<decltype(std::declval<T&>().*(f.member))>;
        if (seen || detail::is_optional<M>::value || f.presence == Presence::Defaulted) return false;
        error = missing_field(f.name);
        return true;
    }

    static Result<T> read_array(const Json& v) {
        T record{};
        std::string error;
        std::size_t index = 0;
        std::apply([&](const auto&... f) {
            ((error.empty() && take_at(record, f, v, index, error), ++index), ...);
        }, fields);
        if (!error.empty()) return tl::make_unexpected(std::move(error));
        if (v.size() > count)
            return tl::make_unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        return record;
    }

    template <class F>
    static bool take_at(T& record, const F& f, const Json& v, std::size_t index, std::string& error) {
        if (index >= v.size()) {
            error = fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                RecordTraits<T>::name, count);
            return true;
        }
        using M = std::remove_reference_t<decltype(record.*(f.member))>;
        auto value = Codec<M>::read(v[index]);
        if (!value) {
            error = value.error();
            return true;
        }
        record.*(f.member) = std::move(*value);
        return false;
    }
};

// ---- enumerations of named variants ---------------------------------------

template <class E>
struct EnumTraits;  // specialised: name, variants (array of {text, value})

template <class E>
struct Variant {
    std::string_view name;
    E value;
};

namespace detail {
template <class T, class = void>
struct is_named_enum : std::false_type {};
template <class T>
struct is_named_enum<T, std::void_t<decltype(EnumTraits<T>::variants)>> : std::true_type {};
}  // namespace detail

template <class E>
struct Codec<E, std::enable_if_t<detail::is_named_enum<E>::value>> {
    static Result<E> read(const Json& v) {
        if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "string or map"));
        const auto& text = v.get_ref<const std::string&>();
        for (const auto& variant : EnumTraits<E>::variants)
            if (variant.name == text) return variant.value;
        std::vector<std::string_view> names;
        for (const auto& variant : EnumTraits<E>::variants) names.push_back(variant.name);
        return tl::make_unexpected(unknown_variant(text, names));
    }
    static Json write(E value) { return std::string(name_of(value)); }
    static std::string_view name_of(E value) {
        for (const auto& variant : EnumTraits<E>::variants)
            if (variant.value == value) return variant.name;
        return {};
    }
};

template <class E>
[[nodiscard]] std::string_view variant_name(E value) {
    return Codec<E>::name_of(value);
}

}  // namespace quintavo::json
