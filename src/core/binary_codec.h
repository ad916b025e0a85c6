#pragma once
// The compact binary record encoding shared by the broker's TCP messages, the
// compiled strategy files and the stored trade history. It is the wire
// format itself: fields in declaration order without names or tags, numbers
// little-endian at fixed width, texts, byte strings and lists behind a 64-bit
// count, optional values behind a one-byte flag (0 absent, 1 present),
// enumerations and variants by a 32-bit index.
//
// A record opts in with a RecordTraits specialisation listing its members in
// wire order; an enumeration without data with EnumTraits giving its number
// of values:
//
//   template <> struct binary::RecordTraits<Ping> {
//       static constexpr auto fields = std::make_tuple(&Ping::timestamp);
//   };
//   template <> struct binary::EnumTraits<Side> { static constexpr std::uint32_t count = 2; };
//
// Out of the box: bool, u8, i32, u32, i64, u64, double, std::string (UTF-8
// text), std::vector (a list; std::vector<std::uint8_t> is a byte string,
// which has the same bytes), std::array<std::uint8_t, N> (N bytes, no count),
// std::pair, std::optional and std::variant (index, then the alternative).
//
// Decoding is one forward pass. The first error ends it and is the result;
// nothing partly decoded is returned. A declared count never reserves more
// than 1 MiB nor more elements than bytes remain, so a short input cannot
// make the decoder allocate for what it does not hold.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/result.h"
#include "core/utf8.h"

namespace quintavo::binary {

using Bytes = std::vector<std::uint8_t>;

// Room reserved up front for a list, whatever its declared count.
inline constexpr std::size_t kMaxListReserveBytes = std::size_t{1} << 20;

// The decoder's texts.
[[nodiscard]] std::string end_of_input();
// "invalid value: integer `<index>`, expected variant index 0 <= i < <count>"
[[nodiscard]] std::string invalid_variant_index(std::uint64_t index, std::uint64_t count);
[[nodiscard]] std::string invalid_bool(std::uint8_t byte);
[[nodiscard]] std::string invalid_option_tag(std::uint8_t byte);
[[nodiscard]] std::string invalid_utf8();

// Appends encoded values to a growable buffer. Never fails.
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t capacity) { bytes_.reserve(capacity); }
    // Goes on appending after what `bytes` already holds.
    explicit Writer(Bytes bytes) : bytes_(std::move(bytes)) {}

    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void boolean(bool v) { bytes_.push_back(v ? 1 : 0); }
    void u32(std::uint32_t v) { put_le(v); }
    void i32(std::int32_t v) { put_le(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) { put_le(v); }
    void i64(std::int64_t v) { put_le(static_cast<std::uint64_t>(v)); }
    void f64(double v) { put_le(std::bit_cast<std::uint64_t>(v)); }
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    // A text or byte string: the count, then the bytes.
    void counted(const void* data, std::size_t size) {
        u64(size);
        raw(data, size);
    }

    [[nodiscard]] const Bytes& bytes() const { return bytes_; }
    [[nodiscard]] Bytes take() { return std::move(bytes_); }

private:
    template <class U>
    void put_le(U v) {
        if constexpr (std::endian::native == std::endian::big) v = byteswap(v);
        raw(&v, sizeof v);
    }
    template <class U>
    static U byteswap(U v) {
        U out = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) out = static_cast<U>((out << 8) | ((v >> (8 * i)) & 0xFF));
        return out;
    }

    Bytes bytes_;
};

// What ended a decoding, for formats that report it in their own words: the
// kind, and what was found where the kind has a value.
struct DecodeFailure {
    enum class Kind { EndOfInput, TextPastEnd, InvalidBool, InvalidOptionTag, InvalidVariantIndex, InvalidUtf8, Other };
    Kind kind = Kind::Other;
    std::uint64_t found = 0;  // the byte or index read
    std::uint64_t count = 0;  // the number of variants
    utf8::Invalid invalid{};  // where a text stops being UTF-8
};

// Reads encoded values from the front of a byte range. The first failure is
// kept; every later read returns a zero value and changes nothing, so a
// record reader may read on and look at ok() once at the end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    // Meaningful once ok() is false.
    [[nodiscard]] const DecodeFailure& failure() const { return failure_; }
    [[nodiscard]] std::size_t remaining() const { return size_ - pos_; }
    [[nodiscard]] std::size_t position() const { return pos_; }

    // Keeps the first failure only.
    void fail(std::string error) { fail(DecodeFailure{}, std::move(error)); }

    std::uint8_t u8() {
        std::uint8_t v = 0;
        get_raw(&v, 1);
        return v;
    }
    std::uint32_t u32() { return get_le<std::uint32_t>(); }
    std::int32_t i32() { return static_cast<std::int32_t>(get_le<std::uint32_t>()); }
    std::uint64_t u64() { return get_le<std::uint64_t>(); }
    std::int64_t i64() { return static_cast<std::int64_t>(get_le<std::uint64_t>()); }
    double f64() { return std::bit_cast<double>(get_le<std::uint64_t>()); }

    bool boolean() {
        if (!ok()) return false;
        const auto byte = u8();
        if (byte > 1 && ok()) fail({DecodeFailure::Kind::InvalidBool, byte}, invalid_bool(byte));
        return byte == 1;
    }

    // The flag of an optional value: true when a value follows.
    bool option_tag() {
        if (!ok()) return false;
        const auto byte = u8();
        if (byte > 1 && ok()) fail({DecodeFailure::Kind::InvalidOptionTag, byte}, invalid_option_tag(byte));
        return byte == 1;
    }

    // A variant or enumeration index below `count`.
    std::uint32_t variant_index(std::uint32_t count) {
        if (!ok()) return 0;
        const auto index = u32();
        if (ok() && index >= count) {
            fail({DecodeFailure::Kind::InvalidVariantIndex, index, count}, invalid_variant_index(index, count));
            return 0;
        }
        return index;
    }

    // The bytes of a text or byte string, without copying; empty on failure.
    std::span<const std::uint8_t> counted_bytes() { return counted(DecodeFailure::Kind::EndOfInput); }

    std::string text() {
        const auto bytes = counted(DecodeFailure::Kind::TextPastEnd);
        std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!ok()) return {};
        if (const auto invalid = utf8::first_invalid(view)) {
            fail({DecodeFailure::Kind::InvalidUtf8, 0, 0, *invalid}, invalid_utf8());
            return {};
        }
        return std::string(view);
    }

    void raw(void* out, std::size_t size) { get_raw(out, size); }

    // How many of `count` declared elements of `element_size` bytes in
    // memory to reserve: never beyond 1 MiB, never more than bytes remain
    // (every element takes at least one byte on the wire).
    [[nodiscard]] std::size_t reserve_hint(std::uint64_t count, std::size_t element_size) const {
        const std::uint64_t by_memory = kMaxListReserveBytes / (element_size ? element_size : 1);
        return static_cast<std::size_t>(std::min<std::uint64_t>({count, by_memory, remaining()}));
    }

private:
    // Keeps the first failure only.
    void fail(DecodeFailure failure, std::string error) {
        if (error_.empty()) {
            error_ = error.empty() ? std::string("decoding failed") : std::move(error);
            failure_ = failure;
        }
        pos_ = size_;
    }

    // A count past the end fails with `past_end`: texts and byte strings
    // differ there for formats with their own words.
    std::span<const std::uint8_t> counted(DecodeFailure::Kind past_end) {
        const auto count = u64();
        if (!ok()) return {};
        if (count > remaining()) {
            fail({past_end}, end_of_input());
            return {};
        }
        std::span<const std::uint8_t> out(data_ + pos_, static_cast<std::size_t>(count));
        pos_ += out.size();
        return out;
    }

    void get_raw(void* out, std::size_t size) {
        if (!ok()) return;
        if (size > remaining()) {
            fail({DecodeFailure::Kind::EndOfInput}, end_of_input());
            return;
        }
        // An empty list or input may hand a null pointer, which memcpy must not see.
        if (size == 0) return;
        std::memcpy(out, data_ + pos_, size);
        pos_ += size;
    }
    template <class U>
    U get_le() {
        U v = 0;
        get_raw(&v, sizeof v);
        if constexpr (std::endian::native == std::endian::big) {
            U out = 0;
            for (std::size_t i = 0; i < sizeof(U); ++i) out = static_cast<U>((out << 8) | ((v >> (8 * i)) & 0xFF));
            v = out;
        }
        return v;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::string error_;
    DecodeFailure failure_;
};

// ---- typed values ----------------------------------------------------------

template <class T, class Enable = void>
struct Codec;

template <class T>
struct RecordTraits;  // fields: a tuple of member pointers in wire order

template <class T>
struct EnumTraits;  // count: the number of values; the index is the value

namespace detail {
template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordTraits<T>::fields)>> : std::true_type {};
template <class T, class = void>
struct is_enum : std::false_type {};
template <class T>
struct is_enum<T, std::void_t<decltype(EnumTraits<T>::count)>> : std::true_type {};
}  // namespace detail

template <class T>
void write(Writer& out, const T& value) {
    Codec<T>::write(out, value);
}

template <class T>
[[nodiscard]] T read(Reader& in) {
    return Codec<T>::read(in);
}

// The encoding of one value.
template <class T>
[[nodiscard]] Bytes encode(const T& value) {
    Writer out;
    write(out, value);
    return out.take();
}

// One value from the front of `bytes`; what follows it is ignored.
template <class T>
[[nodiscard]] Result<T> decode(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    T value = read<T>(in);
    if (!in.ok()) return tl::make_unexpected(in.error());
    return value;
}

#define QUINTAVO_BINARY_SCALAR(Type, method)                              \
    template <>                                                           \
    struct Codec<Type> {                                                  \
        static void write(Writer& out, Type v) { out.method(v); }         \
        static Type read(Reader& in) { return in.method(); }              \
    };
QUINTAVO_BINARY_SCALAR(bool, boolean)
QUINTAVO_BINARY_SCALAR(std::uint8_t, u8)
QUINTAVO_BINARY_SCALAR(std::uint32_t, u32)
QUINTAVO_BINARY_SCALAR(std::int32_t, i32)
QUINTAVO_BINARY_SCALAR(std::uint64_t, u64)
QUINTAVO_BINARY_SCALAR(std::int64_t, i64)
QUINTAVO_BINARY_SCALAR(double, f64)
#undef QUINTAVO_BINARY_SCALAR

template <>
struct Codec<std::string> {
    static void write(Writer& out, const std::string& v) { out.counted(v.data(), v.size()); }
    static std::string read(Reader& in) { return in.text(); }
};

template <>
struct Codec<Bytes> {
    static void write(Writer& out, const Bytes& v) { out.counted(v.data(), v.size()); }
    static Bytes read(Reader& in) {
        auto bytes = in.counted_bytes();
        return Bytes(bytes.begin(), bytes.end());
    }
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
    static void write(Writer& out, const std::array<std::uint8_t, N>& v) { out.raw(v.data(), N); }
    static std::array<std::uint8_t, N> read(Reader& in) {
        std::array<std::uint8_t, N> v{};
        in.raw(v.data(), N);
        return v;
    }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
    static void write(Writer& out, const std::vector<T>& v) {
        out.u64(v.size());
        for (const auto& item : v) Codec<T>::write(out, item);
    }
    static std::vector<T> read(Reader& in) {
        const auto count = in.u64();
        std::vector<T> out;
        if (!in.ok()) return out;
        out.reserve(in.reserve_hint(count, sizeof(T)));
        for (std::uint64_t i = 0; i < count && in.ok(); ++i) out.push_back(Codec<T>::read(in));
        if (!in.ok()) out.clear();
        return out;
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static void write(Writer& out, const std::pair<A, B>& v) {
        Codec<A>::write(out, v.first);
        Codec<B>::write(out, v.second);
    }
    static std::pair<A, B> read(Reader& in) {
        A first = Codec<A>::read(in);
        B second = Codec<B>::read(in);
        return {std::move(first), std::move(second)};
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& out, const std::optional<T>& v) {
        out.boolean(v.has_value());
        if (v) Codec<T>::write(out, *v);
    }
    static std::optional<T> read(Reader& in) {
        if (!in.option_tag()) return std::nullopt;
        return Codec<T>::read(in);
    }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
    using V = std::variant<Ts...>;
    static void write(Writer& out, const V& v) {
        out.u32(static_cast<std::uint32_t>(v.index()));
        std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(out, alt); }, v);
    }
    static V read(Reader& in) {
        const auto index = in.variant_index(sizeof...(Ts));
        if (!in.ok()) return V{};
        return read_at(in, index, std::index_sequence_for<Ts...>{});
    }

private:
    template <std::size_t... I>
    static V read_at(Reader& in, std::uint32_t index, std::index_sequence<I...>) {
        using Fn = V (*)(Reader&);
        static constexpr Fn table[] = {[](Reader& r) -> V {
            return V(std::in_place_index<I>, Codec<std::variant_alternative_t<I, V>>::read(r));
        }...};
        return table[index](in);
    }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::is_enum<T>::value>> {
    static void write(Writer& out, T v) { out.u32(static_cast<std::uint32_t>(v)); }
    static T read(Reader& in) { return static_cast<T>(in.variant_index(EnumTraits<T>::count)); }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::is_record<T>::value>> {
    static void write(Writer& out, const T& record) {
        std::apply([&](auto... member) { (binary::write(out, record.*member), ...); }, RecordTraits<T>::fields);
    }
    static T read(Reader& in) {
        T record{};
        // A comma fold runs left to right: the reads follow the field order.
        std::apply([&](auto... member) { ((void)(record.*member = binary::read<member_type<decltype(member)>>(in)), ...); },
                   RecordTraits<T>::fields);
        return record;
    }

private:
    template <class M>
    struct member_of;
    template <class C, class M>
    struct member_of<M C::*> {
        using type = M;
    };
    template <class P>
    using member_type = typename member_of<P>::type;
};

}  // namespace quintavo::binary
