/*
 * Seeds each newly constructed hasher with random bits and hashes text with SipHash; a copied
 * hasher keeps its seeds and so agrees with the original.
 */
#include "account/trademanager/seeded_hash.h"

#include <random>

#include "account/trademanager/storage/history_storage.h"

namespace quintavo::trademanager {

SeededHash::SeededHash() {
    std::random_device device;
    // One draw gives 32 bits, so two fill each 64-bit half.
    k0_ = (std::uint64_t{device()} << 32) | device();
    k1_ = (std::uint64_t{device()} << 32) | device();
}

std::size_t SeededHash::operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(history::sip_hash(key, k0_, k1_));
}

}  // namespace quintavo::trademanager
