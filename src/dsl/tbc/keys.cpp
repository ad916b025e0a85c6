/*
 * Fills the three file keys, each from its own environment variable or, failing that, from a
 * built-in text. Each key is settled separately, so one call can mix both sources.
 */
#include "dsl/tbc/keys.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/log.h"

namespace quintavo::tbc {
namespace {

// The same in every build, so every build reads the same compiled files.
constexpr std::string_view kDefaultMasterKey = "QuintavoTbcMasterKey:0123456789a";
constexpr std::string_view kDefaultSigningKey = "QuintavoTbcSigningKey:0123456789";
constexpr std::string_view kDefaultVerificationKey = "QuintavoTbcVerifyKey:0123456789a";
// key_setting copies a fallback without measuring it; a longer one would be written past the end
// of the 32-byte TbcKey.
static_assert(kDefaultMasterKey.size() == 32 && kDefaultSigningKey.size() == 32 &&
              kDefaultVerificationKey.size() == 32);

TbcKey key_setting(const char* name, std::string_view fallback) {
    std::string_view text = fallback;
    if (const char* value = std::getenv(name)) {
        // Counts bytes, not characters: 32 characters with an accented UTF-8 letter among them are
        // too long.
        if (std::string_view(value).size() == 32) text = value;
        else logf("⚠️ Security: {} is not 32 bytes long, using the built-in key", name);
    }
    TbcKey key{};
    std::copy(text.begin(), text.end(), key.begin());
    return key;
}

}  // namespace

TbcKeys tbc_keys_from_settings() {
    return TbcKeys{key_setting("QUINTAVO_TBC_MASTER_KEY", kDefaultMasterKey),
                   key_setting("QUINTAVO_TBC_SIGNING_KEY", kDefaultSigningKey),
                   key_setting("QUINTAVO_TBC_VERIFICATION_KEY", kDefaultVerificationKey)};
}

}  // namespace quintavo::tbc
