/*
 * Decides which shard a history key belongs to and where the shard files live, and opens one shard
 * with its table and index in place. shard_for_key uses the account number inside the key when
 * there is one and otherwise falls back to sip_hash, which SeededHash also calls with its own
 * random keys. Both routes are deterministic, so a key gives the same shard in every run as long
 * as kShardCount stays the same.
 */
#include "account/trademanager/storage/history_storage.h"

#include <charconv>
#include <optional>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace quintavo::history {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTableStatement = R"(
            CREATE TABLE IF NOT EXISTS storage (
                key TEXT PRIMARY KEY,
                data BLOB NOT NULL,
                created_at INTEGER NOT NULL,
                updated_at INTEGER NOT NULL
            )
            )";

constexpr const char* kIndexStatement = R"(
            CREATE INDEX IF NOT EXISTS idx_storage_updated_at ON storage(updated_at DESC)
            )";

// b has to be 1 to 63: with 0 the right shift would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// Assembles the number byte by byte, so the result does not depend on the machine's byte order:
// "ab" gives 0x6261. n may be 0, giving 0, and must not exceed 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// The second piece as an unsigned 64-bit decimal, if it is one.
std::optional<std::uint64_t> account_piece(std::string_view key) {
    const auto first = key.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view piece = key.substr(first + 1);
    piece = piece.substr(0, piece.find(':'));
    // from_chars accepts no plus sign, so one is dropped here: "a:+7:b" and "a:7:b" both give 7.
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    // from_chars stops at the first non-digit without an error, so without this check "12x" would
    // pass as 12.
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Digits beyond the 64-bit range, such as 18446744073709551616, count as no account, and the
    // key is hashed instead.
    if (r.ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

std::uint64_t sip_hash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le(p + i, 8);
        s.v3 ^= m;
        for (int r = 0; r < c; ++r) s.round();
        s.v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the lower seven the 0 to 7 leftover bytes:
    // "abc" gives 0x0300000000636261. A length divisible by 8 still gets this closing word.
    const std::uint64_t last = (static_cast<std::uint64_t>(n) << 56) | load_le(p + whole, n % 8);
    s.v3 ^= last;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int r = 0; r < d; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t shard_for_key(std::string_view key) {
    if (auto account = account_piece(key)) return static_cast<std::size_t>(*account % kShardCount);
    std::string bytes(key);
    // The extra byte is part of the hashed input; dropping it would move keys to other shards.
    bytes.push_back('\xff');
    return static_cast<std::size_t>(sip_hash(bytes, 0, 0) % kShardCount);
}

fs::path history_shard_folder() {
    using platform::KnownFolder;
    if (auto documents = platform::known_folder(KnownFolder::Documents)) return *documents / "Quintavo" / "trademanager";
    if (auto profile = platform::known_folder(KnownFolder::Profile))
        return *profile / "Documents" / "Quintavo" / "trademanager";
    // This last resort is relative, so it depends on the process's working directory.
    return fs::path("..") / "Quintavo_data" / "trademanager";
}

tl::expected<std::shared_ptr<ShardPool>, std::string> open_storage_shard(std::size_t shard, const fs::path& folder,
                                                                         const PoolSettings& settings) {
    const fs::path file = folder / fmt::format("shard_{}.db", shard);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return tl::make_unexpected("Failed to create directory: " + ec.message());
    auto pool = ShardPool::create(file, settings);
    if (!pool) return tl::make_unexpected("Failed to create SQLite shard pool: " + pool.error());
    // IF NOT EXISTS lets an existing shard be reopened with its rows intact.
    if (auto done = (*pool)->execute(kTableStatement); !done)
        return tl::make_unexpected("Failed to create storage table: " + done.error());
    if (auto done = (*pool)->execute(kIndexStatement); !done)
        return tl::make_unexpected("Failed to create storage index: " + done.error());
    return pool;
}

}  // namespace quintavo::history
