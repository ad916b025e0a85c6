#pragma once
// The keys of compiled strategy files.

#include <array>
#include <cstdint>

namespace quintavo::tbc {

using TbcKey = std::array<std::uint8_t, 32>;

// The three 32-byte keys of compiled strategy files (settings of the program:
// QUINTAVO_TBC_MASTER_KEY, QUINTAVO_TBC_SIGNING_KEY,
// QUINTAVO_TBC_VERIFICATION_KEY, each a 32-character text). Never logged.
struct TbcKeys {
    TbcKey master_key{};
    TbcKey signing_key{};
    TbcKey verification_key{};
};

// The keys from the settings; a setting that is unset or not exactly 32 bytes
// long falls back to the built-in default (a set but unusable one with a
// warning that names the variable, never its value).
[[nodiscard]] TbcKeys tbc_keys_from_settings();

}  // namespace quintavo::tbc
