#include "storage/storage_paths.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/paths.h"
#include "platform/known_folders.h"

namespace quintavo::storage {
namespace fs = std::filesystem;
using platform::KnownFolder;
using platform::known_folder;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kLadder = {{
    {"1m", "M1"}, {"5m", "M5"}, {"15m", "M15"}, {"30m", "M30"}, {"1h", "H1"},
    {"4h", "H4"}, {"1d", "D1"}, {"1w", "W1"}, {"1M", "MN"},
}};

// Documents/Quintavo/cache, else <profile>/Documents/Quintavo/cache, else
// the relative Quintavo/cache.
fs::path cache_root() {
    if (auto documents = known_folder(KnownFolder::Documents)) return *documents / "Quintavo" / "cache";
    if (auto profile = known_folder(KnownFolder::Profile)) return *profile / "Documents" / "Quintavo" / "cache";
    return fs::path("Quintavo") / "cache";
}

}  // namespace

std::string_view timeframe_file_part(std::string_view timeframe) {
    for (const auto& [text, part] : kLadder)
        if (text == timeframe) return part;
    return timeframe;
}

tl::expected<fs::path, std::string> candle_cache_folder(std::string_view provider_name) {
    auto provider = paths::confine(cache_root(), provider_name);
    if (!provider) return provider;
    return *provider / "History";
}

tl::expected<fs::path, std::string> candle_cache_path(std::string_view provider, std::string_view symbol,
                                                      std::string_view timeframe) {
    auto folder = candle_cache_folder(provider);
    if (!folder) return folder;
    const auto name = fmt::format("{}_{}.csv", symbol, timeframe_file_part(timeframe));
    auto path = paths::confine(*folder, name);
    if (!path) return path;
    // One file in the History folder: "EUR/USD" names none, not one under EUR/.
    if (!paths::is_plain_name(name)) return tl::make_unexpected("Invalid path: " + name);
    return path;
}

tl::expected<fs::path, std::string> symbol_cache_path(std::string_view provider_name) {
    const auto roaming = known_folder(KnownFolder::RoamingAppData);
    const fs::path root = roaming ? *roaming / "Quintavo" / "cache" : fs::path("cache");
    auto provider = paths::confine(root, provider_name);
    if (!provider) return provider;
    return *provider / "symbol_cache.json";
}

}  // namespace quintavo::storage
