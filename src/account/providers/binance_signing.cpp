#include "account/providers/binance_signing.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/sodium.h"

namespace quintavo::providers::binance {
namespace {

constexpr std::string_view kPemHeader = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemFooter = "-----END PRIVATE KEY-----";

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void remove_all(std::string& text, std::string_view what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// A minimal DER reader over one buffer: tag, definite length, contents.
struct Der {
    std::string_view bytes;

    // The contents of the element with `tag` at the front, which is consumed.
    bool take(std::uint8_t tag, std::string_view& contents) {
        if (bytes.size() < 2 || static_cast<std::uint8_t>(bytes[0]) != tag) return false;
        std::size_t length = static_cast<std::uint8_t>(bytes[1]);
        std::size_t header = 2;
        if (length & 0x80) {
            const std::size_t octets = length & 0x7f;
            if (octets == 0 || octets > 2 || bytes.size() < 2 + octets) return false;
            length = 0;
            for (std::size_t i = 0; i < octets; ++i) length = length << 8 | static_cast<std::uint8_t>(bytes[2 + i]);
            header += octets;
        }
        if (bytes.size() - header < length) return false;
        contents = bytes.substr(header, length);
        bytes.remove_prefix(header + length);
        return true;
    }
};

// The Ed25519 key of a PKCS#8 PrivateKeyInfo (version 0) or
// OneAsymmetricKey (version 1) of RFC 5958 / RFC 8410, when the bytes are one.
std::optional<Ed25519Seed> pkcs8_private_key(std::string_view der) {
    constexpr std::string_view kEd25519Oid = "\x2b\x65\x70";
    Der outer{der};
    std::string_view body, version, algorithm, oid, wrapped, key;
    if (!outer.take(0x30, body) || !outer.bytes.empty()) return std::nullopt;
    Der fields{body};
    if (!fields.take(0x02, version) || version.size() != 1 || (version[0] != 0 && version[0] != 1)) return std::nullopt;
    if (!fields.take(0x30, algorithm)) return std::nullopt;
    Der alg{algorithm};
    if (!alg.take(0x06, oid) || oid != kEd25519Oid || !alg.bytes.empty()) return std::nullopt;
    if (!fields.take(0x04, wrapped)) return std::nullopt;
    Der inner{wrapped};
    if (!inner.take(0x04, key) || !inner.bytes.empty() || key.size() != 32) return std::nullopt;
    Ed25519Seed seed{};
    std::copy(key.begin(), key.end(), seed.begin());
    return seed;
}

}  // namespace

tl::expected<std::string, std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return tl::make_unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = base64_value(static_cast<unsigned char>(text[i]));
        if (value < 0) return tl::make_unexpected(fmt::format("invalid character at offset {}", i));
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<char>(bits >> 16 & 0xff));
            out.push_back(static_cast<char>(bits >> 8 & 0xff));
            out.push_back(static_cast<char>(bits & 0xff));
            bits = 0;
        }
    }
    if (padding == 1) {
        if (bits & 0x3) return tl::make_unexpected("invalid last symbol (non-zero trailing bits)");
        out.push_back(static_cast<char>(bits >> 10 & 0xff));
        out.push_back(static_cast<char>(bits >> 2 & 0xff));
    } else if (padding == 2) {
        if (bits & 0xf) return tl::make_unexpected("invalid last symbol (non-zero trailing bits)");
        out.push_back(static_cast<char>(bits >> 4 & 0xff));
    }
    return out;
}

tl::expected<Ed25519Seed, std::string> read_ed25519_secret(std::string_view secret) {
    std::string cleaned(secret);
    remove_all(cleaned, kPemHeader);
    remove_all(cleaned, kPemFooter);
    std::erase(cleaned, '\n');
    std::erase(cleaned, '\r');
    std::erase(cleaned, ' ');
    auto der = decode_base64(cleaned);
    sodium_memzero(cleaned.data(), cleaned.size());
    if (!der) return tl::make_unexpected("Invalid PEM base64: " + der.error());
    Ed25519Seed seed{};
    if (auto key = pkcs8_private_key(*der)) {
        seed = *key;
    } else if (der->size() < seed.size()) {
        sodium_memzero(der->data(), der->size());
        return tl::make_unexpected("DER data too short");
    } else {
        std::copy(der->end() - static_cast<std::ptrdiff_t>(seed.size()), der->end(), seed.begin());
    }
    sodium_memzero(der->data(), der->size());
    return seed;
}

std::string sign_ed25519_base64(const Ed25519Seed& seed, std::string_view message) {
    (void)start_sodium();
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_seed_keypair(public_key, secret_key, seed.data());
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key);
    sodium_memzero(secret_key, sizeof secret_key);
    std::string out(sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), signature, sizeof signature, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

}  // namespace quintavo::providers::binance
