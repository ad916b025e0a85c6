/*
 * Encodes compiled indicators to bytes and back, and wraps a payload in an encrypted, signed
 * container. The trait specializations at the top tell the shared codec which members each record
 * has, and decode_tbc puts its failures into the wording of this format. To write,
 * protect_native_module fills a SecureTBCFile and encode_secure_tbc_file turns it into bytes. To
 * read, decode_secure_tbc_file comes first and unprotect_native_module then checks the result and
 * returns the payload. Both directions need the same master and signing keys.
 */
#include "dsl/tbc/tbc_file.h"

#include <optional>
#include <variant>

#include <fmt/format.h>
#include <sodium.h>

#include "core/log.h"
#include "core/sodium.h"
#include "dsl/text_form.h"

namespace quintavo::binary {
using namespace quintavo::tbc;

// The count has to equal the number of enumerators, here Int, Double, String and Bool, and must
// change together with the enum.
template <>
struct EnumTraits<ParameterType> {
    static constexpr std::uint32_t count = 4;
};
template <>
struct EnumTraits<dsl::DisplayType> {
    static constexpr std::uint32_t count = 5;
};
template <>
struct EnumTraits<dsl::LineStyle> {
    static constexpr std::uint32_t count = 4;
};
// The tuple fixes the order in which the codec visits the members. Moving, adding or dropping an
// entry changes which bytes belong to which member, so files written before would no longer read
// back the same.
template <>
struct RecordTraits<ParameterDefinition> {
    static constexpr auto fields =
        std::make_tuple(&ParameterDefinition::name, &ParameterDefinition::param_type, &ParameterDefinition::default_value,
                        &ParameterDefinition::min_value, &ParameterDefinition::max_value,
                        &ParameterDefinition::allowed_values, &ParameterDefinition::max_length);
};
template <>
struct RecordTraits<BufferDefinition> {
    static constexpr auto fields =
        std::make_tuple(&BufferDefinition::index, &BufferDefinition::buffer_type, &BufferDefinition::color,
                        &BufferDefinition::name, &BufferDefinition::width, &BufferDefinition::visible);
};
template <>
struct RecordTraits<IndicatorDisplaySettings> {
    static constexpr auto fields = std::make_tuple(
        &IndicatorDisplaySettings::display_type, &IndicatorDisplaySettings::color,
        &IndicatorDisplaySettings::separate_window, &IndicatorDisplaySettings::levels,
        &IndicatorDisplaySettings::line_width, &IndicatorDisplaySettings::line_style,
        &IndicatorDisplaySettings::outputs, &IndicatorDisplaySettings::buffers);
};
template <>
struct RecordTraits<ReturnTypeInfo> {
    static constexpr auto fields = std::make_tuple(&ReturnTypeInfo::is_multi_return, &ReturnTypeInfo::return_count,
                                                   &ReturnTypeInfo::return_names);
};
// Two of its members are records with traits of their own. Those specializations have to stand
// before the first use that would instantiate them, which is why the inner records come first.
template <>
struct RecordTraits<IndicatorMetadata> {
    static constexpr auto fields = std::make_tuple(&IndicatorMetadata::name, &IndicatorMetadata::parameters,
                                                   &IndicatorMetadata::display_settings, &IndicatorMetadata::return_type);
};
template <>
struct RecordTraits<IndicatorBytecode> {
    static constexpr auto fields = std::make_tuple(&IndicatorBytecode::module_bytes, &IndicatorBytecode::metadata);
};
template <>
struct RecordTraits<ObfuscationInfo> {
    static constexpr auto fields = std::make_tuple(&ObfuscationInfo::random_bytes, &ObfuscationInfo::random_count,
                                                   &ObfuscationInfo::random_value);
};
template <>
struct RecordTraits<SecureTBCFile> {
    static constexpr auto fields =
        std::make_tuple(&SecureTBCFile::magic, &SecureTBCFile::version, &SecureTBCFile::encrypted_key,
                        &SecureTBCFile::encrypted_module, &SecureTBCFile::signature, &SecureTBCFile::checksum,
                        &SecureTBCFile::obfuscation);
};

}  // namespace quintavo::binary

namespace quintavo::tbc {
namespace {

constexpr std::string_view kEndOfFile = "io error: unexpected end of file";

// Each way the shared codec can stop, in the words the file format reports.
std::string error_text(const binary::Reader& in) {
    using Kind = binary::DecodeFailure::Kind;
    const binary::DecodeFailure& f = in.failure();
    switch (f.kind) {
        case Kind::EndOfInput: return std::string(kEndOfFile);
        // A text's count past the end is an io error without further words.
        case Kind::TextPastEnd: return "io error: ";
        case Kind::InvalidBool: return fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", f.found);
        case Kind::InvalidOptionTag: return fmt::format("tag for enum is not valid, found {}", f.found);
        case Kind::InvalidVariantIndex: return binary::invalid_variant_index(f.found, f.count);
        // The offset of the first bad sequence and its length, or no length
        // when the input ends inside a sequence.
        case Kind::InvalidUtf8:
            if (f.invalid.length == 0)
                return fmt::format("string is not valid utf8: incomplete utf-8 byte sequence from index {}",
                                   f.invalid.offset);
            return fmt::format("string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}",
                               f.invalid.length, f.invalid.offset);
        case Kind::Other: break;
    }
    // Kind::Other has no wording of its own here and passes on the reader's text.
    return in.error();
}

// A failure is kept in the reader, not in the value, so the value may be half filled after a
// failed read. It is handed out only once the reader reports ok.
template <class T>
tl::expected<T, std::string> decode_tbc(std::span<const std::uint8_t> bytes) {
    binary::Reader in(bytes);
    T value = binary::read<T>(in);
    if (!in.ok()) return tl::make_unexpected(error_text(in));
    return value;
}

Bytes sha256(std::span<const std::uint8_t> data) {
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), data.data(), data.size());
    return digest;
}

// The sizes are compared first because sodium_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the first difference lies.
bool equal_in_constant_time(const Bytes& stored, const Bytes& computed) {
    return stored.size() == computed.size() && sodium_memcmp(stored.data(), computed.data(), stored.size()) == 0;
}

}  // namespace

// Kinds that carry a text show it quoted, UnsupportedVersion shows its number, and the others are
// the bare name.
std::string TbcSecurityError::to_string() const {
    switch (kind_) {
        case Kind::EncryptionFailed: return "EncryptionFailed(" + dsl::quote_text(text_) + ")";
        case Kind::DecryptionFailed: return "DecryptionFailed(" + dsl::quote_text(text_) + ")";
        case Kind::InvalidSignature: return "InvalidSignature";
        case Kind::InvalidChecksum: return "InvalidChecksum";
        case Kind::InvalidMagicHeader: return "InvalidMagicHeader";
        case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", number_);
        case Kind::KeyGenerationFailed: return "KeyGenerationFailed";
        case Kind::ObfuscationFailed: return "ObfuscationFailed(" + dsl::quote_text(text_) + ")";
    }
    return "DecryptionFailed";
}

// XOR undoes itself, so the same call with the same key both encrypts and decrypts. The key
// repeats every 32 bytes: byte 32 of the data meets key[0] again. Empty data gives an empty
// result.
Bytes xor_with_key(std::span<const std::uint8_t> data, const TbcKey& key) {
    Bytes out(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) out[i] = data[i] ^ key[i % key.size()];
    return out;
}

// SHA-256 over the data followed by the signing key, with the 32-byte digest written twice to make
// 64 bytes. Checking means computing it again and comparing, so the order of the two updates and
// the doubling are part of the file format.
tl::expected<Bytes, TbcSecurityError> compute_module_signature(const TbcKeys& keys,
                                                               std::span<const std::uint8_t> data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_update(&state, keys.signing_key.data(), keys.signing_key.size());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    Bytes signature(digest.begin(), digest.end());
    // Appends from digest and not from signature itself, whose iterators would become invalid as
    // it grows.
    signature.insert(signature.end(), digest.begin(), digest.end());
    // The hash state has taken in the signing key, so it is wiped before the stack space is
    // reused.
    sodium_memzero(&state, sizeof state);
    return signature;
}

tl::expected<SecureTBCFile, TbcSecurityError> protect_native_module(const TbcKeys& keys,
                                                                    std::span<const std::uint8_t> payload) {
    start_sodium();
    TbcKey file_key{};
    // A new key for each call: protecting the same payload twice gives different encrypted bytes,
    // signatures and checksums.
    randombytes_buf(file_key.data(), file_key.size());

    SecureTBCFile file;
    file.magic = kTbcMagic;
    file.version = kTbcVersion;
    file.encrypted_module = xor_with_key(payload, file_key);
    file.encrypted_key.resize(file_key.size());
    // The file key travels XORed with the master key, and the same XOR brings it back: master 0x5A
    // and file 0x0F store 0x55, and 0x5A ^ 0x55 is 0x0F again.
    for (std::size_t j = 0; j < file_key.size(); ++j) file.encrypted_key[j] = keys.master_key[j] ^ file_key[j];
    // Has to come after both uses of the key above. sodium_memzero is used because a plain memset
    // on a variable that is not read again may be optimized away.
    sodium_memzero(file_key.data(), file_key.size());

    // Signature and checksum are taken over the encrypted bytes, which lets
    // unprotect_native_module check them before it decrypts anything.
    auto signature = compute_module_signature(keys, file.encrypted_module);
    if (!signature) return tl::make_unexpected(signature.error());
    file.signature = std::move(*signature);
    file.checksum = sha256(file.encrypted_module);

    file.obfuscation.random_bytes.resize(16);
    randombytes_buf(file.obfuscation.random_bytes.data(), file.obfuscation.random_bytes.size());
    // randombytes_uniform(400) yields 0 to 399, so the count lies between 100 and 499; it is
    // unrelated to the 16 bytes above. unprotect_native_module reads none of these three fields.
    file.obfuscation.random_count = 100 + randombytes_uniform(400);
    randombytes_buf(&file.obfuscation.random_value, sizeof file.obfuscation.random_value);

    log_line("✅ Security: Native module encrypted successfully");
    return file;
}

// Runs every check before the file key is recovered, and the first that fails decides the error.
// Each refusal is of the kind DecryptionFailed, a wrong magic or version included, so only the
// text tells them apart.
tl::expected<Bytes, TbcSecurityError> unprotect_native_module(const TbcKeys& keys, const SecureTBCFile& file) {
    auto refuse = [](std::string text) { return tl::make_unexpected(TbcSecurityError::decryption_failed(std::move(text))); };
    if (file.magic != kTbcMagic) return refuse("Invalid WASM TBC magic header");
    if (file.version != kTbcVersion) return refuse(fmt::format("Unsupported WASM TBC version: {}", file.version));
    auto signature = compute_module_signature(keys, file.encrypted_module);
    if (!signature || !equal_in_constant_time(file.signature, *signature))
        return refuse("WASM signature verification failed");
    // Needs no key. As the signature has already matched the module, a refusal here means that the
    // stored checksum itself differs.
    if (!equal_in_constant_time(file.checksum, sha256(file.encrypted_module)))
        return refuse("WASM checksum verification failed");
    // The length comes from the file, and the loop below reads 32 bytes whatever it is; a shorter
    // vector would be read past its end.
    if (file.encrypted_key.size() != 32) return refuse("Invalid key length");
    TbcKey file_key{};
    for (std::size_t j = 0; j < file_key.size(); ++j) file_key[j] = keys.master_key[j] ^ file.encrypted_key[j];
    Bytes payload = xor_with_key(file.encrypted_module, file_key);
    sodium_memzero(file_key.data(), file_key.size());
    return payload;
}

Bytes encode_secure_tbc_file(const SecureTBCFile& file) { return binary::encode(file); }

// Checks only that the bytes form a record. Magic, version, signature and checksum are left to
// unprotect_native_module, so a decoded file is not yet a verified one.
tl::expected<SecureTBCFile, std::string> decode_secure_tbc_file(std::span<const std::uint8_t> bytes) {
    return decode_tbc<SecureTBCFile>(bytes);
}

Bytes encode_indicator_bytecode(const IndicatorBytecode& bytecode) { return binary::encode(bytecode); }

tl::expected<IndicatorBytecode, std::string> decode_indicator_bytecode(std::span<const std::uint8_t> bytes) {
    return decode_tbc<IndicatorBytecode>(bytes);
}

}  // namespace quintavo::tbc
