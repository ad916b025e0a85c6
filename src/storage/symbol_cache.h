#pragma once
// The symbol cache: the front end's records of tradable symbols, kept for
// each provider in one JSON file (path in storage_paths.h). The host
// stores them without interpreting them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/async/task.h"
#include "core/json.h"
#include "core/json_codec.h"

namespace quintavo {

struct SymbolCacheData {
    std::string symbol;
    std::string symbol_type;
    std::uint8_t decimals = 0;
    double tick_size = 0;
    double bid = 0;
    double ask = 0;
    double last = 0;
    double change = 0;
    double volume = 0;
    double high24h = 0;
    double low24h = 0;
    std::uint64_t timestamp = 0;

    friend bool operator==(const SymbolCacheData&, const SymbolCacheData&) = default;
};

// Key text -> record. The keys are the front end's; their order means nothing.
using SymbolCache = std::map<std::string, SymbolCacheData>;

// All twelve fields are required; a record reads from an object (unknown
// members ignored, a repeated one refused) or an array of exactly twelve
// values. This is also how the `cache` argument of save_symbol_cache is
// decoded: CommandArgs::get<SymbolCache>("cache").
template <>
struct json::RecordTraits<SymbolCacheData> {
    static constexpr std::string_view name = "SymbolCacheData";
    static constexpr auto fields = std::make_tuple(
        json::field("symbol", &SymbolCacheData::symbol), json::field("symbol_type", &SymbolCacheData::symbol_type),
        json::field("decimals", &SymbolCacheData::decimals), json::field("tick_size", &SymbolCacheData::tick_size),
        json::field("bid", &SymbolCacheData::bid), json::field("ask", &SymbolCacheData::ask),
        json::field("last", &SymbolCacheData::last), json::field("change", &SymbolCacheData::change),
        json::field("volume", &SymbolCacheData::volume), json::field("high24h", &SymbolCacheData::high24h),
        json::field("low24h", &SymbolCacheData::low24h), json::field("timestamp", &SymbolCacheData::timestamp));
};

namespace storage {

class FileLocks;

// The file's text by the reading rules; an error for any broken rule.
[[nodiscard]] tl::expected<SymbolCache, std::string> parse_symbol_cache(std::string_view text);

// The file's exact bytes: two-space pretty layout, members in field order,
// no line break after the last brace. Fails only on a text that is not UTF-8.
[[nodiscard]] tl::expected<std::string, std::string> format_symbol_cache(const SymbolCache& cache);

// The cache of `provider`; empty on any problem with the file (a provider
// that names no file included).
[[nodiscard]] SymbolCache load_symbol_cache_sync(std::string_view provider);

// Replaces `provider`'s file with `cache`, atomically. Fails with
// "Failed to serialize symbol cache: " or "Failed to write symbol cache: "
// and the cause.
[[nodiscard]] tl::expected<void, std::string> save_symbol_cache_sync(FileLocks& locks, std::string_view provider,
                                                                     const SymbolCache& cache);

// The two commands' bodies: the reply of load_symbol_cache is
// json::write(cache); save_symbol_cache answers null on success.
[[nodiscard]] async::Task<SymbolCache> load_symbol_cache(std::string provider);
[[nodiscard]] async::Task<tl::expected<void, std::string>> save_symbol_cache(std::shared_ptr<FileLocks> locks,
                                                                           std::string provider, SymbolCache cache);

}  // namespace storage
}  // namespace quintavo
