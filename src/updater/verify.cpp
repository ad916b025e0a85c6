#include "updater/verify.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/sodium.h"

namespace quintavo::updater {
namespace {

constexpr std::size_t kKeyIdBytes = 8;

std::optional<std::string> from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, kKeyIdBytes> id{};
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global{};
};

Result<PublicKey> read_public_key(std::string_view pubkey_base64) {
    const auto bad = [] { return tl::make_unexpected(std::string("the public key is not a minisign public key")); };
    auto file = from_base64(pubkey_base64);
    if (!file) return bad();
    const auto lines = lines_of(*file);
    // The comment line is optional in a key given on its own.
    std::string_view line;
    if (lines.size() >= 2 && lines[0].starts_with("untrusted comment: ")) line = lines[1];
    else if (lines.size() == 1) line = lines[0];
    else return bad();
    auto raw = from_base64(line);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0) return bad();
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

Result<Signature> read_signature(std::string_view signature_base64) {
    const auto bad = [] { return tl::make_unexpected(std::string("the signature is not a minisign signature")); };
    auto file = from_base64(signature_base64);
    if (!file) return bad();
    const auto lines = lines_of(*file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrusted)) return bad();
    auto raw = from_base64(lines[1]);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return bad();
    Signature sig;
    if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0) return bad();
    std::memcpy(sig.id.data(), raw->data() + 2, kKeyIdBytes);
    std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
    sig.trusted_comment = lines[2].substr(kTrusted.size());
    auto global = from_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return bad();
    std::memcpy(sig.global.data(), global->data(), crypto_sign_BYTES);
    return sig;
}

}  // namespace

Result<void> verify_minisign(std::string_view data, std::string_view signature_base64, std::string_view pubkey_base64,
                             std::string* trusted_comment) {
    if (!start_sodium()) return tl::make_unexpected(std::string("the signature library is unavailable"));
    auto key = read_public_key(pubkey_base64);
    if (!key) return tl::make_unexpected(key.error());
    auto sig = read_signature(signature_base64);
    if (!sig) return tl::make_unexpected(sig.error());
    if (sig->id != key->id) return tl::make_unexpected(std::string("the signature was made with another key"));

    const auto* content = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t content_length = data.size();
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    if (sig->prehashed) {
        crypto_generichash(digest.data(), digest.size(), content, content_length, nullptr, 0);
        content = digest.data();
        content_length = digest.size();
    }
    if (crypto_sign_verify_detached(sig->signature.data(), content, content_length, key->key.data()) != 0)
        return tl::make_unexpected(std::string("the signature does not match the file"));

    std::string signed_comment(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
    signed_comment += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global.data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key->key.data()) != 0)
        return tl::make_unexpected(std::string("the trusted comment's signature does not match"));
    if (trusted_comment) *trusted_comment = std::move(sig->trusted_comment);
    return {};
}

}  // namespace quintavo::updater
