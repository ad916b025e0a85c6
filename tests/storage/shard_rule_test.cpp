#include "account/trademanager/storage/history_storage.h"

#include <gtest/gtest.h>

namespace quintavo::history {
namespace {

std::string message_of_length(std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

// The reference vectors of SipHash-2-4 (key 00..0f, message 00..n-1): they
// check the rounds and the last-block rule that the 1-3 variant shares.
TEST(SipHashTest, ReferenceVectors) {
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    const std::pair<std::size_t, std::uint64_t> cases[] = {
        {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull}, {15, 0xa129ca6149be45e5ull}, {63, 0x958a324ceb064572ull},
    };
    for (const auto& [length, hash] : cases) EXPECT_EQ(sip_hash(message_of_length(length), k0, k1, 2, 4), hash) << length;
}

// SipHash-1-3 with zero keys over the key's bytes and 0xFF, as computed by
// an independent implementation (Rust's standard DefaultHasher over a str).
TEST(SipHashTest, ZeroKeyedOneThreeOverKeyAndTerminator) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"", 0x30406ea523c53defull},
        {"a", 0x719b50b9a4f0e9f3ull},
        {"abcdefg", 0x2295ef44bd078ae9ull},  // with 0xFF: exactly one block
        {"abcdefgh", 0x5cd7657fa7f96c16ull},
        {"abcdefghi", 0xc8ebc5efcb27092dull},
        {"history:-7:1", 0xa4b88441d62db79dull},
        {"\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9:x", 0xcd6615326f54afc1ull},
    };
    for (const auto& [key, hash] : cases) EXPECT_EQ(sip_hash(std::string(key) + '\xff', 0, 0), hash) << key;
}

TEST(ShardRuleTest, KeysToShards) {
    const std::pair<const char*, std::size_t> cases[] = {
        // The account piece, mod 10.
        {"history:12345:678", 5},
        {"history_update:12345:42", 5},
        {"history:+7:1", 7},
        {"a:007", 7},
        {"a:18446744073709551615", 5},
        {"x:0", 0},
        {"x:19:", 9},
        {":3", 3},
        // Not a valid unsigned 64-bit decimal: the hash decides (vectors
        // from the independent implementation above, mod 10).
        {"history:-7:1", 9},
        {"history::1", 8},
        {"history", 6},
        {"a:12x", 2},
        {"a:18446744073709551616", 6},
        {"", 9},
        {"key with spaces", 5},
        {"-", 3},
        {"a: 5", 8},
        {"a:5 ", 9},
        {"a:+", 8},
        {"\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9:x", 1},
    };
    for (const auto& [key, shard] : cases) EXPECT_EQ(shard_for_key(key), shard) << key;
}

}  // namespace
}  // namespace quintavo::history
