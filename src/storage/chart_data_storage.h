#pragma once
// ChartDataStorage: candles kept on disk per provider, symbol and timeframe
// (paths in storage_paths.h, format in candle_format.h).
//
// Every operation takes the provider whose folder holds the file; a provider
// that would leave the cache folder fails like a bad symbol.
//
// Saves of one file are serialised by the process's FileLocks and replace the file
// through a temporary file and a rename, so concurrent saves lose no candle
// and a crash never leaves a torn file. The task forms run their file work
// on storage's blocking pool; the _sync forms do it on the calling thread
// (for the back-tester's pool and for tests), never on a runtime worker.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/async/task.h"
#include "storage/candle.h"

namespace quintavo::storage {

class FileLocks;

// The candles of the file, at most `limit` of them in file order. Never
// fails: a missing, refused or unreadable file gives an empty list (only an
// unreadable one prints a line).
[[nodiscard]] std::vector<Candle> load_cached_candles_sync(std::string_view provider, std::string_view symbol,
                                                           std::string_view timeframe,
                                                           std::optional<std::size_t> limit = std::nullopt);

// All valid lines of the file in file order. Fails with "Failed to read
// file: <cause>" (after printing the read-failure line) when it cannot be
// read as UTF-8 text.
[[nodiscard]] tl::expected<std::vector<Candle>, std::string> read_candle_file_sync(std::string_view provider,
                                                                                   std::string_view symbol,
                                                                                   std::string_view timeframe);

// Replaces the whole file with `candles` in the given order, creating its
// folders. Fails with "Failed to create directory: " or "Failed to write
// file: " and the cause; the old file is then untouched.
[[nodiscard]] tl::expected<void, std::string> write_candle_file_sync(FileLocks& locks, std::string_view provider,
                                                                     std::string_view symbol,
                                                                     std::string_view timeframe,
                                                                     const std::vector<Candle>& candles);

// Merges `candles` into the file (incoming wins, ascending, one per
// timestamp). `data_type` must be "recent" or "historical" ("Invalid data
// type" otherwise); an empty list leaves the file untouched. Only a missing
// file counts as empty: any other read failure fails the save and the file
// stays as it was.
[[nodiscard]] tl::expected<void, std::string> store_candles_sync(FileLocks& locks, std::string_view provider,
                                                                 std::string_view symbol,
                                                                 std::string_view timeframe,
                                                                 const std::vector<Candle>& candles,
                                                                 std::string_view data_type);

[[nodiscard]] async::Task<std::vector<Candle>> load_cached_candles(std::string provider, std::string symbol,
                                                                   std::string timeframe,
                                                                   std::optional<std::size_t> limit = std::nullopt);
[[nodiscard]] async::Task<tl::expected<std::vector<Candle>, std::string>> read_candle_file(std::string provider,
                                                                                           std::string symbol,
                                                                                           std::string timeframe);
[[nodiscard]] async::Task<tl::expected<void, std::string>> write_candle_file(std::shared_ptr<FileLocks> locks,
                                                                             std::string provider, std::string symbol,
                                                                             std::string timeframe,
                                                                             std::vector<Candle> candles);
[[nodiscard]] async::Task<tl::expected<void, std::string>> store_candles(std::shared_ptr<FileLocks> locks,
                                                                         std::string provider, std::string symbol,
                                                                         std::string timeframe,
                                                                         std::vector<Candle> candles,
                                                                         std::string data_type);

}  // namespace quintavo::storage
