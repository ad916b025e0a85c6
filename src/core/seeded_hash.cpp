#include "core/seeded_hash.h"

#include <cstdint>
#include <random>

#include <sodium.h>

#include "core/sodium.h"

namespace quintavo {
namespace {

struct HashKey {
    unsigned char bytes[crypto_shorthash_KEYBYTES];
    HashKey() {
        if (!start_sodium()) {
            // Without libsodium's generator, fall back to the standard one.
            std::random_device rd;
            for (auto& b : bytes) b = static_cast<unsigned char>(rd());
        } else {
            randombytes_buf(bytes, sizeof bytes);
        }
    }
};

const HashKey& hash_key() {
    static const HashKey key;
    return key;
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view key) const noexcept {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), hash_key().bytes);
    std::uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | out[i];
    return static_cast<std::size_t>(h);
}

}  // namespace quintavo
