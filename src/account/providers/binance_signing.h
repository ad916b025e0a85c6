#pragma once
// Ed25519 keys and signatures of the Binance WebSocket API logon.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::providers::binance {

using Ed25519Seed = std::array<std::uint8_t, 32>;

// The private key (the RFC 8032 seed) of a PEM "PRIVATE KEY" text, with or
// without its header, footer and line breaks. A PKCS#8 structure (version 1
// or 2, the latter with the public key attached) gives its private-key
// octet string; other bytes give their last 32. Errors: "Invalid PEM
// base64: <fault>" (which never quotes the text) and "DER data too short".
[[nodiscard]] tl::expected<Ed25519Seed, std::string> read_ed25519_secret(std::string_view secret);

// The pure Ed25519 signature of `message` in standard base64 with padding
// (88 characters).
[[nodiscard]] std::string sign_ed25519_base64(const Ed25519Seed& seed, std::string_view message);

// Standard base64 (RFC 4648 alphabet, canonical "=" padding) to bytes; the
// error describes the fault by its offset, never by the character.
[[nodiscard]] tl::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace quintavo::providers::binance
