#pragma once
// Where the per-provider cache files live. Every path operation takes the
// provider whose folder it names (the commands pass the application state's
// current provider); storage keeps no provider of its own. Symbols,
// timeframes and provider names come from outside and are confined (core/paths.h): a name that would lead out of its cache
// folder ("..", an absolute path, a drive prefix, a NUL byte) names no file
// and gives the confining helper's error instead. "/" and "\" both separate.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::storage {

// The file-name part of a timeframe: "1m" -> "M1", ..., "1M" -> "MN"; any
// other text unchanged.
[[nodiscard]] std::string_view timeframe_file_part(std::string_view timeframe);

// The History folder of `provider` (Documents/Quintavo/cache/<provider>/
// History; without Documents, the profile's or a relative folder).
[[nodiscard]] tl::expected<std::filesystem::path, std::string> candle_cache_folder(std::string_view provider);

// <cache folder>/<symbol>_<timeframe part>.csv. A symbol holding "/"
// selects a subfolder of the History folder.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> candle_cache_path(std::string_view provider,
                                                                                 std::string_view symbol,
                                                                                 std::string_view timeframe);

// RoamingAppData/Quintavo/cache/<provider>/symbol_cache.json (or the
// relative cache/<provider>/symbol_cache.json when that folder is unknown).
[[nodiscard]] tl::expected<std::filesystem::path, std::string> symbol_cache_path(std::string_view provider);

}  // namespace quintavo::storage
