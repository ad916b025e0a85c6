#pragma once
// The history shard files: ten SQLite databases shard_0.db ... shard_9.db
// in one folder, each with the `storage` table and its index, and the rule
// that sends a key to its shard.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "account/trademanager/storage/sqlite_pool.h"

namespace quintavo::history {

inline constexpr std::size_t kShardCount = 10;

// Documents/Quintavo/trademanager, else <profile>/Documents/Quintavo/
// trademanager, else the relative ../Quintavo_data/trademanager.
[[nodiscard]] std::filesystem::path history_shard_folder();

// Creates `folder` when missing, opens the pool of shard_<shard>.db and makes
// sure the table and its index exist. Errors: "Failed to create directory: ",
// "Failed to create SQLite shard pool: ", "Failed to create storage table: "
// or "Failed to create storage index: " and the cause.
[[nodiscard]] tl::expected<std::shared_ptr<ShardPool>, std::string> open_storage_shard(
    std::size_t shard, const std::filesystem::path& folder, const PoolSettings& settings = {});

// The shard of `key`: the second ":"-separated piece mod 10 when it is an
// unsigned 64-bit decimal (optional "+", digits only), else SipHash-1-3 of
// the key's bytes and a 0xFF byte, with zero keys, mod 10. All rows of one
// account ("history:<account>:...") land in one shard.
[[nodiscard]] std::size_t shard_for_key(std::string_view key);

// SipHash with `c` rounds per block and `d` finalisation rounds.
[[nodiscard]] std::uint64_t sip_hash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c = 1, int d = 3);

}  // namespace quintavo::history
