#include "storage/chart_data_storage.h"

#include <system_error>

#include <sys/stat.h>

#include "core/async/blocking.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/file_io.h"
#include "storage/candle_format.h"
#include "storage/file_io.h"
#include "storage/storage_paths.h"

namespace quintavo::storage {
namespace fs = std::filesystem;
namespace {

tl::expected<std::vector<Candle>, platform::ReadError> read_candles_at(const fs::path& path) {
    auto text = platform::read_regular_file(path, platform::kNoReadBound);
    if (!text) return tl::make_unexpected(std::move(text.error()));
    if (!utf8::is_valid(*text)) return tl::make_unexpected(platform::ReadError{false, std::string(platform::kInvalidUtf8)});
    return parse_candles(*text);
}

tl::expected<std::vector<Candle>, std::string> report_read(tl::expected<std::vector<Candle>, platform::ReadError> read) {
    if (read) return std::move(*read);
    logf("🗄️ ChartDataStorage: Failed to read cache file: {}", read.error().message);
    return tl::make_unexpected("Failed to read file: " + read.error().message);
}

tl::expected<void, std::string> write_candles_at(const fs::path& path, const std::vector<Candle>& candles) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return tl::make_unexpected("Failed to create directory: " + ec.message());
    }
    auto written = platform::replace_file(path, format_candles(candles));
    if (!written) return tl::make_unexpected("Failed to write file: " + written.error());
    return {};
}

}  // namespace

std::vector<Candle> load_cached_candles_sync(std::string_view provider, std::string_view symbol,
                                             std::string_view timeframe, std::optional<std::size_t> limit) {
    const auto path = candle_cache_path(provider, symbol, timeframe);
    if (!path) return {};
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return {};
    auto candles = report_read(read_candles_at(*path));
    if (!candles) return {};
    if (limit && *limit < candles->size()) candles->resize(*limit);
    return std::move(*candles);
}

tl::expected<std::vector<Candle>, std::string> read_candle_file_sync(std::string_view provider,
                                                                     std::string_view symbol,
                                                                     std::string_view timeframe) {
    const auto path = candle_cache_path(provider, symbol, timeframe);
    if (!path) return tl::make_unexpected(path.error());
    return report_read(read_candles_at(*path));
}

tl::expected<void, std::string> write_candle_file_sync(FileLocks& locks, std::string_view provider,
                                                       std::string_view symbol, std::string_view timeframe,
                                                       const std::vector<Candle>& candles) {
    const auto path = candle_cache_path(provider, symbol, timeframe);
    if (!path) return tl::make_unexpected(path.error());
    const auto lock = locks.lock(*path);
    return write_candles_at(*path, candles);
}

tl::expected<void, std::string> store_candles_sync(FileLocks& locks, std::string_view provider,
                                                   std::string_view symbol, std::string_view timeframe,
                                                   const std::vector<Candle>& candles, std::string_view data_type) {
    if (data_type != "recent" && data_type != "historical") return tl::make_unexpected(std::string("Invalid data type"));
    if (candles.empty()) return {};
    const auto path = candle_cache_path(provider, symbol, timeframe);
    if (!path) return tl::make_unexpected(path.error());

    // Held over read, merge and write: two saves of one file never both
    // start from the same old content.
    const auto lock = locks.lock(*path);
    auto read = read_candles_at(*path);
    std::vector<Candle> existing;
    if (read) {
        existing = std::move(*read);
    } else if (read.error().missing) {
        logf("🗄️ ChartDataStorage: Failed to read cache file: {}", read.error().message);
    } else {
        // Overwriting a file we could not read would lose its candles.
        return tl::make_unexpected(report_read(std::move(read)).error());
    }
    return write_candles_at(*path, merge_candles(std::move(existing), candles));
}

async::Task<std::vector<Candle>> load_cached_candles(std::string provider, std::string symbol,
                                                     std::string timeframe, std::optional<std::size_t> limit) {
    co_return co_await async::run_blocking(
        [&] { return load_cached_candles_sync(provider, symbol, timeframe, limit); });
}

async::Task<tl::expected<std::vector<Candle>, std::string>> read_candle_file(std::string provider,
                                                                             std::string symbol,
                                                                             std::string timeframe) {
    co_return co_await async::run_blocking([&] { return read_candle_file_sync(provider, symbol, timeframe); });
}

async::Task<tl::expected<void, std::string>> write_candle_file(std::shared_ptr<FileLocks> locks,
                                                               std::string provider, std::string symbol,
                                                               std::string timeframe, std::vector<Candle> candles) {
    co_return co_await async::run_blocking(
        [&] { return write_candle_file_sync(*locks, provider, symbol, timeframe, candles); });
}

async::Task<tl::expected<void, std::string>> store_candles(std::shared_ptr<FileLocks> locks,
                                                           std::string provider, std::string symbol,
                                                           std::string timeframe, std::vector<Candle> candles,
                                                           std::string data_type) {
    co_return co_await async::run_blocking(
        [&] { return store_candles_sync(*locks, provider, symbol, timeframe, candles, data_type); });
}

}  // namespace quintavo::storage
