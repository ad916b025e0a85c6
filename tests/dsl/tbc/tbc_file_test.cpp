#include "dsl/tbc/tbc_file.h"

#include <cstring>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace quintavo::tbc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TbcKeys test_keys() {
    TbcKeys keys;
    for (std::size_t i = 0; i < 32; ++i) {
        keys.master_key[i] = static_cast<std::uint8_t>(0xA0 + i);
        keys.signing_key[i] = static_cast<std::uint8_t>(0x11 * (i % 7) + 3);
        keys.verification_key[i] = static_cast<std::uint8_t>(i);
    }
    return keys;
}

// ---- an independent reader of the file layout: offsets and OpenSSL only ----

std::uint64_t le(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

Bytes openssl_sha256(const Bytes& data, const Bytes& suffix = {}) {
    Bytes joined = data;
    joined.insert(joined.end(), suffix.begin(), suffix.end());
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(joined.data(), joined.size(), digest.data());
    return digest;
}

// Reads a file by the published offsets, checks both digests and returns
// the unscrambled payload, or nothing when any check fails.
std::optional<Bytes> independent_read(const Bytes& file, const TbcKeys& keys) {
    if (file.size() < 208) return std::nullopt;
    const Bytes magic = {0x57, 0x41, 0x53, 0x4D, 1, 2, 3, 4};
    if (slice(file, 0, 8) != magic || le(file, 8, 4) != 4 || le(file, 12, 8) != 32) return std::nullopt;
    const Bytes masked_key = slice(file, 20, 32);
    const std::size_t n = le(file, 52, 8);
    if (file.size() != n + 208) return std::nullopt;
    const Bytes module = slice(file, 60, n);
    if (le(file, 60 + n, 8) != 64 || le(file, 132 + n, 8) != 32 || le(file, 172 + n, 8) != 16) return std::nullopt;
    const Bytes mac = openssl_sha256(module, Bytes(keys.signing_key.begin(), keys.signing_key.end()));
    if (slice(file, 68 + n, 32) != mac || slice(file, 100 + n, 32) != mac) return std::nullopt;
    if (slice(file, 140 + n, 32) != openssl_sha256(module)) return std::nullopt;
    const auto count = le(file, 196 + n, 4);
    if (count < 100 || count > 499) return std::nullopt;
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i)
        payload[i] = module[i] ^ masked_key[i % 32] ^ keys.master_key[i % 32];
    return payload;
}

// ---- hand-written payload bytes ----------------------------------------------

struct Out {
    Bytes b;
    Out& u8(std::uint8_t v) { return b.push_back(v), *this; }
    Out& u32(std::uint64_t v) { return put(v, 4); }
    Out& u64(std::uint64_t v) { return put(v, 8); }
    Out& f64(double d) {
        std::uint64_t v;
        std::memcpy(&v, &d, 8);
        return put(v, 8);
    }
    Out& text(std::string_view s) {
        u64(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Out& put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
};

IndicatorBytecode sample_bytecode() {
    IndicatorBytecode bc;
    bc.module_bytes = {0x00, 0x61, 0x73, 0x6D};
    bc.metadata.name = "RSI";
    ParameterDefinition period;
    period.name = "period";
    period.param_type = ParameterType::Int;
    period.default_value = ParamValue(std::in_place_index<0>, 14);
    bc.metadata.parameters.push_back(period);
    bc.metadata.display_settings.color = "red";
    bc.metadata.display_settings.separate_window = true;
    bc.metadata.display_settings.levels = {30.0, 70.0};
    bc.metadata.display_settings.buffers.push_back(BufferDefinition{0, dsl::DisplayType::Histogram, "blue", "B", 2.0, true});
    bc.metadata.return_type = return_type_info(false, 2);
    return bc;
}

// The bytes of sample_bytecode() as the file format lays them out.
Bytes sample_bytecode_bytes() {
    Out o;
    o.u64(4).u8(0x00).u8(0x61).u8(0x73).u8(0x6D);                        // module_bytes
    o.text("RSI");                                                       // name
    o.u64(1).text("period").u32(0).u32(0).u32(14).u8(0).u8(0).u8(0).u8(0);  // one parameter
    o.u32(0).u8(1).text("red").u8(1).u64(2).f64(30.0).f64(70.0);         // display type .. levels
    o.u8(0).u8(0).u8(0);                                                 // line_width, line_style, outputs
    o.u64(1).u32(0).u32(1).text("blue").text("B").f64(2.0).u8(1);         // buffers
    o.u8(0).u64(2).u8(1).u64(2).text("Middle").text("Upper");             // return_type
    return o.b;
}

TEST(TbcLayout, PayloadEncodingMatchesTheFormat) {
    EXPECT_EQ(encode_indicator_bytecode(sample_bytecode()), sample_bytecode_bytes());
    auto decoded = decode_indicator_bytecode(sample_bytecode_bytes());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(encode_indicator_bytecode(*decoded), sample_bytecode_bytes());
    EXPECT_EQ(decoded->metadata.return_type.return_names, (std::vector<std::string>{"Middle", "Upper"}));
}

TEST(TbcLayout, IndependentReaderRecoversThePayload) {
    const TbcKeys keys = test_keys();
    for (const Bytes& payload : {Bytes{}, sample_bytecode_bytes(), Bytes(1000, 0x5A)}) {
        SCOPED_TRACE(payload.size());
        auto file = protect_native_module(keys, payload);
        ASSERT_TRUE(file);
        const Bytes bytes = encode_secure_tbc_file(*file);
        EXPECT_EQ(bytes.size(), payload.size() + 208);
        EXPECT_EQ(independent_read(bytes, keys), payload);
    }
}

TEST(TbcProtection, TwoProtectionsDifferAndBothReadBack) {
    const TbcKeys keys = test_keys();
    const Bytes payload = sample_bytecode_bytes();
    const Bytes first = encode_secure_tbc_file(protect_native_module(keys, payload).value());
    const Bytes second = encode_secure_tbc_file(protect_native_module(keys, payload).value());
    ASSERT_EQ(first.size(), second.size());
    const std::size_t n = payload.size();
    EXPECT_NE(slice(first, 20, 32), slice(second, 20, 32));       // masked key
    EXPECT_NE(slice(first, 60, n), slice(second, 60, n));         // scrambled bytes
    EXPECT_NE(slice(first, 140 + n, 32), slice(second, 140 + n, 32));
    for (const Bytes& bytes : {first, second}) {
        auto file = decode_secure_tbc_file(bytes);
        ASSERT_TRUE(file) << file.error();
        auto back = unprotect_native_module(keys, *file);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, payload);
    }
}

TEST(TbcProtection, RefusesTamperedFilesInCheckOrder) {
    const TbcKeys keys = test_keys();
    const SecureTBCFile good = protect_native_module(keys, sample_bytecode_bytes()).value();
    struct Case {
        const char* name;
        void (*change)(SecureTBCFile&);
        const char* error;
    };
    const Case cases[] = {
        {"magic", [](SecureTBCFile& f) { f.magic[0] = 'X'; }, "DecryptionFailed(\"Invalid WASM TBC magic header\")"},
        {"version 3", [](SecureTBCFile& f) { f.version = 3; }, "DecryptionFailed(\"Unsupported WASM TBC version: 3\")"},
        {"module byte", [](SecureTBCFile& f) { f.encrypted_module[5] ^= 1; },
         "DecryptionFailed(\"WASM signature verification failed\")"},
        {"half signature", [](SecureTBCFile& f) { f.signature.resize(32); },
         "DecryptionFailed(\"WASM signature verification failed\")"},
        {"checksum byte", [](SecureTBCFile& f) { f.checksum[0] ^= 0x80; },
         "DecryptionFailed(\"WASM checksum verification failed\")"},
        {"short checksum", [](SecureTBCFile& f) { f.checksum.pop_back(); },
         "DecryptionFailed(\"WASM checksum verification failed\")"},
        {"key 31 bytes", [](SecureTBCFile& f) { f.encrypted_key.pop_back(); }, "DecryptionFailed(\"Invalid key length\")"},
        {"key 33 bytes", [](SecureTBCFile& f) { f.encrypted_key.push_back(0); },
         "DecryptionFailed(\"Invalid key length\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecureTBCFile file = good;
        c.change(file);
        auto result = unprotect_native_module(keys, file);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.error);
    }
}

TEST(TbcProtection, EachKeyPlaysItsPart) {
    const TbcKeys keys = test_keys();
    const SecureTBCFile file = protect_native_module(keys, sample_bytecode_bytes()).value();

    TbcKeys other_signing = keys;
    other_signing.signing_key[31] ^= 1;
    EXPECT_EQ(unprotect_native_module(other_signing, file).error().text(), "WASM signature verification failed");

    TbcKeys other_verification = keys;
    other_verification.verification_key.fill(0xEE);
    EXPECT_EQ(unprotect_native_module(other_verification, file).value(), sample_bytecode_bytes());

    // A different master key passes the checks; the payload then does not decode.
    TbcKeys other_master = keys;
    other_master.master_key[0] ^= 0xFF;
    auto garbage = unprotect_native_module(other_master, file);
    ASSERT_TRUE(garbage);
    EXPECT_NE(*garbage, sample_bytecode_bytes());
}

TEST(TbcDecoding, ReportsEachFailureInTheFormatsWords) {
    const Bytes good = sample_bytecode_bytes();
    auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        Bytes b = good;
        std::size_t i = at;
        for (auto v : bytes) b.at(i++) = v;
        return b;
    };
    // Offsets into sample_bytecode_bytes(): module 0..11, name 12..22, params 23..
    const std::size_t name_count = 12, param_type = 23 + 8 + 14, color_tag = param_type + 16 + 4,
                      separate = color_tag + 1 + 11;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"cut inside a number", slice(good, 0, 5), "io error: unexpected end of file"},
        {"cut inside the module bytes", slice(good, 0, 10), "io error: unexpected end of file"},
        {"text count past the end", with(name_count, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0}), "io error: "},
        {"enum index", with(param_type, {9, 0, 0, 0}), "invalid value: integer `9`, expected variant index 0 <= i < 4"},
        {"option tag", with(color_tag, {2}), "tag for enum is not valid, found 2"},
        {"bool byte", with(separate, {7}), "invalid u8 while decoding bool, expected 0 or 1, found 7"},
        {"invalid utf-8", with(name_count + 8, {'R', 0xFF, 'I'}),
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"bad third byte", with(name_count + 8, {0xE2, 0x82, 'I'}),
         "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
        {"cut sequence", Out{}.u64(0).text("ab\xE2\x82").b, "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_indicator_bytecode(c.bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(TbcDecoding, ContainerCountsAndTrailingBytes) {
    const TbcKeys keys = test_keys();
    Bytes bytes = encode_secure_tbc_file(protect_native_module(keys, sample_bytecode_bytes()).value());
    Bytes extended = bytes;
    extended.insert(extended.end(), {1, 2, 3});
    EXPECT_EQ(unprotect_native_module(keys, decode_secure_tbc_file(extended).value()).value(), sample_bytecode_bytes());

    // Cut inside the values nothing reads still fails to decode.
    EXPECT_EQ(decode_secure_tbc_file(slice(bytes, 0, bytes.size() - 3)).error(), "io error: unexpected end of file");

    // A huge stored module length ends at the input's end, reserving nothing.
    Bytes huge = slice(bytes, 0, 60);
    for (int i = 0; i < 8; ++i) huge[52 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((1ull << 60) >> (8 * i));
    huge.insert(huge.end(), {1, 2, 3, 4});
    EXPECT_EQ(decode_secure_tbc_file(huge).error(), "io error: unexpected end of file");
    // The magic and version are the protection's business, not the decoder's.
    Bytes wrong_magic = bytes;
    wrong_magic[0] = 0;
    EXPECT_TRUE(decode_secure_tbc_file(wrong_magic));
}

TEST(TbcSecurityErrorText, DiagnosticForms) {
    using K = TbcSecurityError::Kind;
    EXPECT_EQ(TbcSecurityError(K::InvalidSignature).to_string(), "InvalidSignature");
    EXPECT_EQ(TbcSecurityError(K::UnsupportedVersion, {}, 3).to_string(), "UnsupportedVersion(3)");
    EXPECT_EQ(TbcSecurityError(K::EncryptionFailed, "a \"b\"\n").to_string(), "EncryptionFailed(\"a \\\"b\\\"\\n\")");
}

TEST(TbcSignature, IsTheDigestOfDataAndSigningKeyTwice) {
    const TbcKeys keys = test_keys();
    const Bytes data = {1, 2, 3};
    const Bytes mac = openssl_sha256(data, Bytes(keys.signing_key.begin(), keys.signing_key.end()));
    Bytes expected = mac;
    expected.insert(expected.end(), mac.begin(), mac.end());
    EXPECT_EQ(compute_module_signature(keys, data).value(), expected);
    EXPECT_EQ(xor_with_key(xor_with_key(data, keys.master_key), keys.master_key), data);
}

}  // namespace
}  // namespace quintavo::tbc
