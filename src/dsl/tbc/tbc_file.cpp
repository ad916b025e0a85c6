#include "dsl/tbc/tbc_file.h"

#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <sodium.h>

#include "core/log.h"
#include "core/sodium.h"
#include "core/utf8.h"
#include "dsl/text_form.h"

namespace quintavo::binary {
using namespace quintavo::rustengine;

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

namespace quintavo::rustengine {
namespace {

constexpr std::string_view kEndOfFile = "io error: unexpected end of file";

// Where a text stops being UTF-8, in the words the file format reports:
// the offset of the first bad sequence and its length, or no length when
// the input ends inside a sequence.
std::optional<std::string> utf8_problem(std::string_view text) {
    const auto bad = utf8::first_invalid(text);
    if (!bad) return std::nullopt;
    if (bad->length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", bad->offset);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad->length, bad->offset);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {};
template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};
template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};

// Reads the records of a .tbc file through the shared codec's Reader and the
// records' field lists, reporting each failure in the file format's words.
class TbcReader {
public:
    explicit TbcReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

    [[nodiscard]] bool ok() const { return in_.ok(); }
    [[nodiscard]] const std::string& error() const { return in_.error(); }

    template <class T>
    T read() {
        if constexpr (std::is_same_v<T, bool>) {
            if (!need(1)) return false;
            const auto byte = in_.u8();
            if (byte > 1) in_.fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", byte));
            return byte == 1;
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            return need(4) ? in_.u32() : 0;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            return need(4) ? in_.i32() : 0;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            return need(8) ? in_.u64() : 0;
        } else if constexpr (std::is_same_v<T, double>) {
            return need(8) ? in_.f64() : 0.0;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return text();
        } else if constexpr (std::is_same_v<T, Bytes>) {
            const auto count = read<std::uint64_t>();
            if (!ok()) return {};
            if (count > in_.remaining()) return fail_with<Bytes>(std::string(kEndOfFile));
            Bytes out(static_cast<std::size_t>(count));
            in_.raw(out.data(), out.size());
            return out;
        } else if constexpr (is_byte_array<T>::value) {
            T out{};
            if (need(out.size())) in_.raw(out.data(), out.size());
            return out;
        } else if constexpr (is_optional<T>::value) {
            if (!need(1)) return T{};
            const auto tag = in_.u8();
            if (tag > 1) return fail_with<T>(fmt::format("tag for enum is not valid, found {}", tag));
            if (tag == 0) return T{};
            return T(read<typename T::value_type>());
        } else if constexpr (is_list<T>::value) {
            const auto count = read<std::uint64_t>();
            T out;
            if (!ok()) return out;
            out.reserve(in_.reserve_hint(count, sizeof(typename T::value_type)));
            for (std::uint64_t i = 0; i < count && ok(); ++i) out.push_back(read<typename T::value_type>());
            return out;
        } else if constexpr (is_variant<T>::value) {
            const auto index = variant_index(std::variant_size_v<T>);
            if (!ok()) return T{};
            return read_alternative<T>(index, std::make_index_sequence<std::variant_size_v<T>>{});
        } else if constexpr (binary::detail::is_enum<T>::value) {
            return static_cast<T>(variant_index(binary::EnumTraits<T>::count));
        } else {
            T record{};
            std::apply([&](auto... member) { ((void)(record.*member = read_member(member)), ...); },
                       binary::RecordTraits<T>::fields);
            return record;
        }
    }

private:
    template <class C, class M>
    M read_member(M C::*) {
        return read<M>();
    }

    template <class V, std::size_t... I>
    V read_alternative(std::uint32_t index, std::index_sequence<I...>) {
        V out;
        ((void)(index == I ? (out = V(std::in_place_index<I>, read<std::variant_alternative_t<I, V>>()), 0) : 0), ...);
        return out;
    }

    std::uint32_t variant_index(std::uint32_t count) {
        const auto index = read<std::uint32_t>();
        if (ok() && index >= count) in_.fail(binary::invalid_variant_index(index, count));
        return ok() ? index : 0;
    }

    std::string text() {
        const auto count = read<std::uint64_t>();
        if (!ok()) return {};
        // A text's count past the end is an io error without further words.
        if (count > in_.remaining()) return fail_with<std::string>("io error: ");
        std::string out(static_cast<std::size_t>(count), '\0');
        in_.raw(out.data(), out.size());
        if (auto problem = utf8_problem(out)) return fail_with<std::string>("string is not valid utf8: " + *problem);
        return out;
    }

    bool need(std::size_t n) {
        if (!ok()) return false;
        if (in_.remaining() < n) {
            in_.fail(std::string(kEndOfFile));
            return false;
        }
        return true;
    }

    template <class T>
    T fail_with(std::string message) {
        in_.fail(std::move(message));
        return T{};
    }

    binary::Reader in_;
};

template <class T>
tl::expected<T, std::string> decode_tbc(std::span<const std::uint8_t> bytes) {
    TbcReader reader(bytes);
    T value = reader.read<T>();
    if (!reader.ok()) return tl::make_unexpected(reader.error());
    return value;
}

Bytes sha256(std::span<const std::uint8_t> data) {
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), data.data(), data.size());
    return digest;
}

bool equal_in_constant_time(const Bytes& stored, const Bytes& computed) {
    return stored.size() == computed.size() && sodium_memcmp(stored.data(), computed.data(), stored.size()) == 0;
}

}  // namespace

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

Bytes xor_with_key(std::span<const std::uint8_t> data, const TbcKey& key) {
    Bytes out(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) out[i] = data[i] ^ key[i % key.size()];
    return out;
}

tl::expected<Bytes, TbcSecurityError> compute_module_signature(const TbcKeys& keys,
                                                               std::span<const std::uint8_t> data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_update(&state, keys.signing_key.data(), keys.signing_key.size());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    Bytes signature(digest.begin(), digest.end());
    signature.insert(signature.end(), digest.begin(), digest.end());
    sodium_memzero(&state, sizeof state);
    return signature;
}

tl::expected<SecureTBCFile, TbcSecurityError> protect_native_module(const TbcKeys& keys,
                                                                    std::span<const std::uint8_t> payload) {
    start_sodium();
    TbcKey file_key{};
    randombytes_buf(file_key.data(), file_key.size());

    SecureTBCFile file;
    file.magic = kTbcMagic;
    file.version = kTbcVersion;
    file.encrypted_module = xor_with_key(payload, file_key);
    file.encrypted_key.resize(file_key.size());
    for (std::size_t j = 0; j < file_key.size(); ++j) file.encrypted_key[j] = keys.master_key[j] ^ file_key[j];
    sodium_memzero(file_key.data(), file_key.size());

    auto signature = compute_module_signature(keys, file.encrypted_module);
    if (!signature) return tl::make_unexpected(signature.error());
    file.signature = std::move(*signature);
    file.checksum = sha256(file.encrypted_module);

    file.obfuscation.random_bytes.resize(16);
    randombytes_buf(file.obfuscation.random_bytes.data(), file.obfuscation.random_bytes.size());
    file.obfuscation.random_count = 100 + randombytes_uniform(400);
    randombytes_buf(&file.obfuscation.random_value, sizeof file.obfuscation.random_value);

    log_line("✅ Security: Native module encrypted successfully");
    return file;
}

tl::expected<Bytes, TbcSecurityError> unprotect_native_module(const TbcKeys& keys, const SecureTBCFile& file) {
    auto refuse = [](std::string text) { return tl::make_unexpected(TbcSecurityError::decryption_failed(std::move(text))); };
    if (file.magic != kTbcMagic) return refuse("Invalid WASM TBC magic header");
    if (file.version != kTbcVersion) return refuse(fmt::format("Unsupported WASM TBC version: {}", file.version));
    auto signature = compute_module_signature(keys, file.encrypted_module);
    if (!signature || !equal_in_constant_time(file.signature, *signature))
        return refuse("WASM signature verification failed");
    if (!equal_in_constant_time(file.checksum, sha256(file.encrypted_module)))
        return refuse("WASM checksum verification failed");
    if (file.encrypted_key.size() != 32) return refuse("Invalid key length");
    TbcKey file_key{};
    for (std::size_t j = 0; j < file_key.size(); ++j) file_key[j] = keys.master_key[j] ^ file.encrypted_key[j];
    Bytes payload = xor_with_key(file.encrypted_module, file_key);
    sodium_memzero(file_key.data(), file_key.size());
    return payload;
}

Bytes encode_secure_tbc_file(const SecureTBCFile& file) { return binary::encode(file); }

tl::expected<SecureTBCFile, std::string> decode_secure_tbc_file(std::span<const std::uint8_t> bytes) {
    return decode_tbc<SecureTBCFile>(bytes);
}

Bytes encode_indicator_bytecode(const IndicatorBytecode& bytecode) { return binary::encode(bytecode); }

tl::expected<IndicatorBytecode, std::string> decode_indicator_bytecode(std::span<const std::uint8_t> bytes) {
    return decode_tbc<IndicatorBytecode>(bytes);
}

}  // namespace quintavo::rustengine
