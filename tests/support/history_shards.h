#pragma once
// The real program's history as a test sends and reads it: a batch of
// closed positions from the broker, and the keys in the history shards.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "account/connect/tcp/binary_message.h"
#include "storage/shard_reader.h"

namespace quintavo::testing {

// `positions` closed positions of account 31, ids numbered from
// `batch * positions`, the batch number as the timestamp.
inline connect::ClosedPositionsBroadcast closed_positions(std::uint64_t batch, std::uint64_t positions) {
    connect::ClosedPositionsBroadcast message{.account_number = 31, .total_count = positions, .timestamp = batch};
    for (std::uint64_t i = 0; i < positions; ++i)
        message.closed_positions.push_back({.position_id = batch * positions + i, .account_number = 31,
                                            .symbol = "XAUUSD", .volume = 1, .entry_price = 1900, .exit_price = 1901,
                                            .opened_at = 100, .closed_at = 200});
    return message;
}

// The rows of the ten history shards in `folder` that exist.
inline std::size_t stored_keys(const std::filesystem::path& folder) {
    std::size_t n = 0;
    for (int shard = 0; shard < 10; ++shard) {
        const auto file = folder / ("shard_" + std::to_string(shard) + ".db");
        if (std::filesystem::exists(file)) n += ShardReader(file).rows().size();
    }
    return n;
}

}  // namespace quintavo::testing
