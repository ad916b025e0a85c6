/*
 * Pins the binary format byte by byte, so that a change to the encoder which still round-trips is
 * caught as well. Expected bytes are spelled as hex text and turned into Bytes by hex(). Two local
 * records and an enumeration, described to the codec by traits, cover the composite types.
 * Malformed input goes through both decode, which gives a message, and a bare Reader, which gives
 * a structured failure, and the two must agree on the cause.
 */
#include "core/binary_codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace quintavo {
namespace {

using binary::Bytes;

// The underlying type matches the four-byte index the format uses: Blue is written as 02 00 00 00.
enum class Colour : std::uint32_t { Red, Green, Blue };

struct Inner {
    std::string name;
    std::optional<double> level;
    bool operator==(const Inner&) const = default;
};

struct Outer {
    std::uint64_t id = 0;
    std::vector<Inner> items;
    Colour colour = Colour::Red;
    std::variant<std::int32_t, std::string> value;
    Bytes blob;
    std::array<std::uint8_t, 3> magic{};
    bool flag = false;
    bool operator==(const Outer&) const = default;
};

}  // namespace

// Traits are specialised in quintavo, since an unnamed namespace does not enclose binary; hence
// the unnamed one closes here and opens again below. They must also come before the first encode
// or decode of the type.
template <>
struct binary::EnumTraits<Colour> {
    // The exclusive upper bound of a decoded index: 2 reads as Blue, 3 is refused. It has to grow
    // with the enumeration, whose values must run from 0 without gaps.
    static constexpr std::uint32_t count = 3;
};
template <>
struct binary::RecordTraits<Inner> {
    static constexpr auto fields = std::make_tuple(&Inner::name, &Inner::level);
};
template <>
struct binary::RecordTraits<Outer> {
    // The order of this tuple is the order of the bytes, whatever the order of the declarations.
    // Moving an entry changes the format and breaks the expected bytes of the round-trip test.
    static constexpr auto fields = std::make_tuple(&Outer::id, &Outer::items, &Outer::colour, &Outer::value,
                                                   &Outer::blob, &Outer::magic, &Outer::flag);
};

namespace {

// Reads pairs of hex digits, with spaces allowed between pairs but not inside one. A single
// character left at the end is dropped, and other characters are not checked, so the literals must
// be well formed.
Bytes hex(std::string_view text) {
    Bytes out;
    // Setting bit 0x20 folds upper case to lower, so 'E' and 'e' both give 14; "6E" then becomes 6
    // * 16 + 14 = 110, the letter n.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
        i += 2;
    }
    return out;
}

TEST(BinaryCodec, ScalarsAreLittleEndianAtFixedWidth) {
    EXPECT_EQ(binary::encode(std::uint32_t{0x01020304}), hex("04 03 02 01"));
    // The value is 0x018BCFE56800, which needs six bytes; the two zero bytes at the end show that
    // the width stays eight.
    EXPECT_EQ(binary::encode(std::uint64_t{1'700'000'000'000}), hex("00 68 E5 CF 8B 01 00 00"));
    EXPECT_EQ(binary::encode(std::int32_t{-2}), hex("FE FF FF FF"));
    EXPECT_EQ(binary::encode(std::int64_t{-1}), hex("FF FF FF FF FF FF FF FF"));
    EXPECT_EQ(binary::encode(1.0), hex("00 00 00 00 00 00 F0 3F"));
    EXPECT_EQ(binary::encode(true), hex("01"));
    EXPECT_EQ(binary::encode(std::uint8_t{7}), hex("07"));
}

TEST(BinaryCodec, CountedValuesOptionalsAndVariants) {
    EXPECT_EQ(binary::encode(std::string("no")), hex("02 00 00 00 00 00 00 00 6E 6F"));
    EXPECT_EQ(binary::encode(std::string()), hex("00 00 00 00 00 00 00 00"));
    EXPECT_EQ(binary::encode(std::vector<std::uint32_t>{1, 2}), hex("02 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00"));
    EXPECT_EQ(binary::encode(Bytes{0xAA}), hex("01 00 00 00 00 00 00 00 AA"));
    EXPECT_EQ(binary::encode(std::optional<std::uint32_t>{}), hex("00"));
    EXPECT_EQ(binary::encode(std::optional<std::uint32_t>{5}), hex("01 05 00 00 00"));
    // A four-byte index of the alternative comes first, then the alternative itself: here index 1,
    // an eight-byte length of 1 and the letter a.
    EXPECT_EQ(binary::encode(std::variant<std::int32_t, std::string>{std::string("a")}),
              hex("01 00 00 00 01 00 00 00 00 00 00 00 61"));
    EXPECT_EQ(binary::encode(Colour::Blue), hex("02 00 00 00"));
    EXPECT_EQ(binary::encode(std::array<std::uint8_t, 3>{1, 2, 3}), hex("01 02 03"));
}

TEST(BinaryCodec, RecordsRoundTripInFieldOrder) {
    const Outer value{.id = 9,
                      .items = {{"a", 1.5}, {"", std::nullopt}},
                      .colour = Colour::Green,
                      .value = std::int32_t{-3},
                      .blob = {1, 2},
                      .magic = {'W', 'A', 'S'},
                      .flag = true};
    const auto bytes = binary::encode(value);
    // One literal per field, except that items takes three: its count, then each element. The
    // second element is nine zero bytes, eight for the empty name's length and one for the absent
    // level. The array magic has no length in front, as its size is part of the type, while blob
    // has one.
    EXPECT_EQ(bytes, hex("09 00 00 00 00 00 00 00"
                         "02 00 00 00 00 00 00 00"
                         "01 00 00 00 00 00 00 00 61 01 00 00 00 00 00 00 F8 3F"
                         "00 00 00 00 00 00 00 00 00"
                         "01 00 00 00"
                         "00 00 00 00 FD FF FF FF"
                         "02 00 00 00 00 00 00 00 01 02"
                         "57 41 53"
                         "01"));
    auto decoded = binary::decode<Outer>(bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, value);
}

TEST(BinaryCodec, BytesAfterTheValueAreIgnored) {
    auto decoded = binary::decode<std::uint32_t>(hex("2A 00 00 00 FF FF"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, 42u);
}

// Gives the message of a failed decode, or "decoded" on success, so that a wrongly accepted input
// shows up as a mismatch of texts.
template <class T>
std::string error_of(const Bytes& bytes) {
    auto decoded = binary::decode<T>(bytes);
    return decoded ? std::string("decoded") : decoded.error();
}

// What the reader reports to formats with words of their own.
template <class T>
binary::DecodeFailure failure_of(const Bytes& bytes) {
    // The value read is dropped, because the reader itself records whether and how reading failed.
    binary::Reader in(bytes);
    (void)binary::read<T>(in);
    return in.ok() ? binary::DecodeFailure{} : in.failure();
}

TEST(BinaryCodec, DecodingErrorsNameTheCause) {
    using Kind = binary::DecodeFailure::Kind;
    using IntOrText = std::variant<std::int32_t, std::string>;
    // The two function pointers fix the decoded type for each row, which lets rows of different
    // types share one table. Rows that leave out found and count still check that both are zero.
    struct Case {
        const char* what;
        std::string (*decode)(const Bytes&);
        binary::DecodeFailure (*failure)(const Bytes&);
        Bytes bytes;
        std::string error;
        Kind kind;
        std::uint64_t found = 0;
        std::uint64_t count = 0;
    };
    // Text and byte strings that run past the end share one message but differ in kind:
    // TextPastEnd for the text, EndOfInput for the bytes.
    const std::vector<Case> cases = {
        {"short integer", error_of<std::uint32_t>, failure_of<std::uint32_t>, hex("01 02 03"),
         "unexpected end of input", Kind::EndOfInput},
        {"text longer than the input", error_of<std::string>, failure_of<std::string>,
         hex("05 00 00 00 00 00 00 00 61 62"), "unexpected end of input", Kind::TextPastEnd},
        {"bool byte 2", error_of<bool>, failure_of<bool>, hex("02"),
         "invalid value: integer `2`, expected a boolean (0 or 1)", Kind::InvalidBool, 2},
        {"optional tag 2", error_of<std::optional<std::uint32_t>>, failure_of<std::optional<std::uint32_t>>,
         hex("02 00 00 00 00"), "invalid value: integer `2`, expected an optional value tag (0 or 1)",
         Kind::InvalidOptionTag, 2},
        {"enum index 3", error_of<Colour>, failure_of<Colour>, hex("03 00 00 00"),
         "invalid value: integer `3`, expected variant index 0 <= i < 3", Kind::InvalidVariantIndex, 3, 3},
        {"variant index 2", error_of<IntOrText>, failure_of<IntOrText>, hex("02 00 00 00"),
         "invalid value: integer `2`, expected variant index 0 <= i < 2", Kind::InvalidVariantIndex, 2, 2},
        {"invalid UTF-8", error_of<std::string>, failure_of<std::string>, hex("03 00 00 00 00 00 00 00 FF FF FF"),
         "invalid value: text is not valid UTF-8", Kind::InvalidUtf8},
        {"byte string longer than the input", error_of<Bytes>, failure_of<Bytes>, hex("09 00 00 00 00 00 00 00 01"),
         "unexpected end of input", Kind::EndOfInput},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.decode(c.bytes), c.error) << c.what;
        const auto failure = c.failure(c.bytes);
        EXPECT_EQ(failure.kind, c.kind) << c.what;
        EXPECT_EQ(failure.found, c.found) << c.what;
        EXPECT_EQ(failure.count, c.count) << c.what;
    }
    // A text stops being UTF-8 where its first bad sequence starts.
    const auto utf8 = failure_of<std::string>(hex("04 00 00 00 00 00 00 00 61 62 E2 82"));
    EXPECT_EQ(utf8.invalid.offset, 2u);
    // E2 opens a three-byte sequence, but the text ends after one more byte. The sequence is cut
    // short rather than wrong, and its length is reported as 0.
    EXPECT_EQ(utf8.invalid.length, 0u);
}

// The input holds id 1, a count of zero items and colour 7, then a single byte where the variant's
// four-byte index should start.
TEST(BinaryCodec, TheFirstErrorEndsARecord) {
    // The bad enumeration comes before the short text: its error wins.
    auto decoded = binary::decode<Outer>(hex("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00 FF"));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid value: integer `7`, expected variant index 0 <= i < 3");
}

TEST(BinaryCodec, DeclaredCountsDoNotReserveBeyondTheInput) {
    // Declares 2^40 strings but holds 3 bytes: the reservation is bounded by
    // what remains, and decoding ends at the missing bytes.
    const Bytes bytes = hex("00 00 00 00 00 01 00 00 01 02 03");
    binary::Reader in(bytes);
    const auto count = in.u64();
    // Eight of the eleven bytes went to the count, so three remain. An element is taken to need at
    // least one byte, hence at most three elements.
    EXPECT_EQ(in.reserve_hint(count, sizeof(std::string)), 3u);
    EXPECT_EQ(in.reserve_hint(std::numeric_limits<std::uint64_t>::max(), 1), 3u);

    Bytes large(8, 0);
    large[3] = 0x01;  // 2^24 pairs declared
    // Leaves 4 MiB after the count, enough that the remaining input alone would allow 4,194,304
    // pairs, or 64 MiB. This way the fixed limit is what decides: 65,536 pairs of 16 bytes.
    large.resize(8 + (std::size_t{4} << 20));
    binary::Reader big(large);
    const auto pairs = big.u64();
    EXPECT_EQ(big.reserve_hint(pairs, 16), 65'536u);  // 1 MiB of pairs

    // The first string needs eight bytes for its length and only three are left, so the huge count
    // ends in an error at once.
    auto decoded = binary::decode<std::vector<std::string>>(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "unexpected end of input");
}

}  // namespace
}  // namespace quintavo
