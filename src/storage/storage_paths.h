#pragma once
// Where the per-provider cache files live. The provider folder is chosen by
// one process-wide provider name ("binance" at start), read anew by every
// path operation. Symbols, timeframes and provider names come from outside
// and are confined (core/paths.h): a name that would lead out of its cache
// folder ("..", an absolute path, a drive prefix, a NUL byte) names no file
// and gives the confining helper's error instead. "/" and "\" both separate.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::storage {

// A copy of the provider name.
[[nodiscard]] std::string current_storage_provider();

// Replaces the provider name; later path operations use the new folder.
void set_storage_provider(std::string name);

// The file-name part of a timeframe: "1m" -> "M1", ..., "1M" -> "MN"; any
// other text unchanged.
[[nodiscard]] std::string_view timeframe_file_part(std::string_view timeframe);

// The History folder of the current provider (Documents/Quintavo/cache/
// <provider>/History, with the Part's fallbacks).
[[nodiscard]] tl::expected<std::filesystem::path, std::string> candle_cache_folder();

// <cache folder>/<symbol>_<timeframe part>.csv. A symbol holding "/"
// selects a subfolder of the History folder.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> candle_cache_path(std::string_view symbol,
                                                                                 std::string_view timeframe);

// RoamingAppData/Quintavo/cache/<provider>/symbol_cache.json (or the
// relative cache/<provider>/symbol_cache.json when that folder is unknown).
[[nodiscard]] tl::expected<std::filesystem::path, std::string> symbol_cache_path();

}  // namespace quintavo::storage
