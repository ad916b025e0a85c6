#pragma once
// Compiled strategy files (.tbc): the container record, its payload (module
// and metadata), and the protection that scrambles a payload with a per-file
// key, masks that key with the master key and seals the scrambled bytes with
// a keyed digest and a checksum. Everything here is a pure function of its
// inputs and the system's random generator; any thread may call it.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "core/binary_codec.h"
#include "dsl/tbc/indicator_metadata.h"
#include "dsl/tbc/keys.h"

namespace quintavo::tbc {

using Bytes = binary::Bytes;

inline constexpr std::array<std::uint8_t, 8> kTbcMagic = {0x57, 0x41, 0x53, 0x4D, 0x01, 0x02, 0x03, 0x04};
inline constexpr std::uint32_t kTbcVersion = 4;

// Drawn at protection; nothing reads it back.
struct ObfuscationInfo {
    Bytes random_bytes;
    std::uint32_t random_count = 0;
    std::uint64_t random_value = 0;
};

// The whole content of a .tbc file.
struct SecureTBCFile {
    std::array<std::uint8_t, 8> magic{};
    std::uint32_t version = 0;
    Bytes encrypted_key;     // per-file key XOR master key
    Bytes encrypted_module;  // payload XOR per-file key
    Bytes signature;         // keyed digest of encrypted_module, twice
    Bytes checksum;          // SHA-256 of encrypted_module
    ObfuscationInfo obfuscation;
};

// The payload before scrambling.
struct IndicatorBytecode {
    Bytes module_bytes;
    IndicatorMetadata metadata;
};

class TbcSecurityError {
public:
    enum class Kind : std::uint32_t {
        EncryptionFailed,
        DecryptionFailed,
        InvalidSignature,
        InvalidChecksum,
        InvalidMagicHeader,
        UnsupportedVersion,
        KeyGenerationFailed,
        ObfuscationFailed,
    };

    static TbcSecurityError decryption_failed(std::string text) { return {Kind::DecryptionFailed, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    // DecryptionFailed("WASM checksum verification failed"), InvalidSignature,
    // UnsupportedVersion(3).
    [[nodiscard]] std::string to_string() const;

    TbcSecurityError(Kind kind, std::string text = {}, std::uint32_t number = 0)
        : kind_(kind), text_(std::move(text)), number_(number) {}

private:
    Kind kind_;
    std::string text_;
    std::uint32_t number_;
};

// Output byte i is input byte i XOR key byte (i mod 32).
[[nodiscard]] Bytes xor_with_key(std::span<const std::uint8_t> data, const TbcKey& key);

// SHA-256 over the data followed by the signing key, written twice (64 bytes).
[[nodiscard]] tl::expected<Bytes, TbcSecurityError> compute_module_signature(const TbcKeys& keys,
                                                                             std::span<const std::uint8_t> data);

// Prints "✅ Security: Native module encrypted successfully".
[[nodiscard]] tl::expected<SecureTBCFile, TbcSecurityError> protect_native_module(
    const TbcKeys& keys, std::span<const std::uint8_t> payload);

// Checks magic, version, signature (in constant time), checksum and key
// length, in that order, then unscrambles. A wrong master key passes and
// yields bytes that the payload decoding refuses.
[[nodiscard]] tl::expected<Bytes, TbcSecurityError> unprotect_native_module(const TbcKeys& keys,
                                                                            const SecureTBCFile& file);

// Encodings. Decoding reads from the front and ignores what follows; its
// errors are the file format's texts ("io error: unexpected end of file",
// "invalid u8 while decoding bool, expected 0 or 1, found 7", ...).
[[nodiscard]] Bytes encode_secure_tbc_file(const SecureTBCFile& file);
[[nodiscard]] tl::expected<SecureTBCFile, std::string> decode_secure_tbc_file(std::span<const std::uint8_t> bytes);
[[nodiscard]] Bytes encode_indicator_bytecode(const IndicatorBytecode& bytecode);
[[nodiscard]] tl::expected<IndicatorBytecode, std::string> decode_indicator_bytecode(
    std::span<const std::uint8_t> bytes);

}  // namespace quintavo::tbc
