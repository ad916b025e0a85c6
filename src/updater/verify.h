#pragma once
// Minisign signatures (Ed25519, libsodium) as the updater receives them: the
// public key is the base64 text of a minisign public-key file, the
// signature the base64 text of a minisign signature file. Both forms are
// checked: the legacy one signs the content, the pre-hashed one its
// BLAKE2b-512 digest; the global signature over the signature and its
// trusted comment must hold too.

#include <string>
#include <string_view>

#include "core/result.h"

namespace quintavo::updater {

// Success when `data` carries a valid signature of the key; else a short
// reason (never the key or the signature itself). On success the verified
// trusted comment goes to `trusted_comment` when given.
[[nodiscard]] Result<void> verify_minisign(std::string_view data, std::string_view signature_base64,
                                           std::string_view pubkey_base64, std::string* trusted_comment = nullptr);

}  // namespace quintavo::updater
