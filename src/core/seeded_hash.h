#pragma once
// String hashing keyed with a secret drawn once per process (SipHash through
// libsodium), so that outside input — provider ids, symbols, chart ids —
// cannot choose keys that collide in a map.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quintavo {

struct SeededHash {
    std::size_t operator()(std::string_view key) const noexcept;
};

template <class V>
using TextMap = std::unordered_map<std::string, V, SeededHash>;

}  // namespace quintavo
