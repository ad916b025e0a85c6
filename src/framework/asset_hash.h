#pragma once
// The path hashes of the embedded asset table, shared by the packer that lays
// the table out and the program that looks paths up in it: 64-bit FNV-1a, the
// bucket hash unseeded, the slot hash seeded by the bucket's displacement.

#include <cstdint>
#include <string_view>

namespace quintavo::framework {

constexpr std::uint64_t asset_path_hash(std::uint64_t seed, std::string_view path) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : path) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    // FNV's low bits mix poorly on short keys; fold the high half in.
    return h ^ (h >> 29);
}

constexpr std::uint64_t asset_bucket_hash(std::string_view path) { return asset_path_hash(0, path); }

constexpr std::uint64_t asset_slot_hash(std::uint32_t displacement, std::string_view path) {
    return asset_path_hash(std::uint64_t{displacement} + 1, path);
}

}  // namespace quintavo::framework
