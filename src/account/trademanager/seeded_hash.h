#pragma once
// Hashing of map keys that come from providers, keyed afresh for every map
// so that outside input cannot choose colliding keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quintavo::trademanager {

class SeededHash {
public:
    SeededHash();
    std::size_t operator()(std::string_view key) const noexcept;

private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

template <class V>
using TextMap = std::unordered_map<std::string, V, SeededHash>;

}  // namespace quintavo::trademanager
