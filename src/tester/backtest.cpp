#include "tester/backtest.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/log.h"
#include "storage/chart_data_storage.h"
#include "tester/data_loader.h"
#include "tester/timeframe.h"

namespace quintavo::tester {
namespace {

constexpr std::int64_t kDayMillis = 86'400'000;

std::string unsupported(std::string_view timeframe) { return fmt::format("Unsupported timeframe: {}", timeframe); }

std::string limit_text(const std::optional<std::uint64_t>& limit) {
    return limit ? fmt::format("Some({})", *limit) : std::string("None");
}

std::string year_text(std::int64_t year) {
    if (year < 0) return fmt::format("-{:04}", -year);
    if (year > 9999) return fmt::format("+{}", year);
    return fmt::format("{:04}", year);
}

}  // namespace

std::string utc_date_text(std::int64_t millis) {
    std::int64_t days = millis / kDayMillis;
    std::int64_t rest = millis % kDayMillis;
    if (rest < 0) {
        rest += kDayMillis;
        --days;
    }
    // Outside the years the civil calendar holds, the epoch's date stands in.
    constexpr std::chrono::sys_days kFirst{std::chrono::year::min() / std::chrono::January / 1};
    constexpr std::chrono::sys_days kLast{std::chrono::year::max() / std::chrono::December / 31};
    std::chrono::sys_days day{std::chrono::days{days}};
    if (day < kFirst || day > kLast) {
        day = std::chrono::sys_days{};
        rest = 0;
    }
    const std::chrono::year_month_day date{day};
    const auto ms = rest % 1000;
    const auto seconds = rest / 1000;
    std::string out = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year_text(static_cast<int>(date.year())),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (ms != 0) out += fmt::format(".{:03}", ms);
    out += " UTC";
    return out;
}

async::Task<tl::expected<std::vector<Candle>, std::string>> load_historical_up_to(std::string provider,
                                                                                  std::string symbol,
                                                                                  std::string timeframe,
                                                                                  std::int64_t end_date,
                                                                                  std::optional<std::uint64_t> limit) {
    logf("🔍 Loading historical data for {} {} up to {} (limit: {})", symbol, timeframe, end_date, limit_text(limit));
    const auto tf = backtest_timeframe(timeframe);
    if (!tf) co_return tl::make_unexpected(unsupported(timeframe));

    DataLoader loader(kBacktestMemoryMb, std::move(provider));
    // By reference: the frame outlives the work, and GCC 12 destroys a
    // temporary closure with captured copies twice inside co_await.
    auto loaded = co_await async::run_blocking(
        [&] { return loader.load_history_csv(symbol, *tf, 0, end_date, /*use_memory_map=*/true, /*use_cache=*/true); });
    if (!loaded) {
        auto text = fmt_data_loader_error(loaded.error());
        logf("❌ Failed to load historical data: {}", text);
        co_return tl::make_unexpected(std::move(text));
    }
    auto candles = std::move(*loaded);
    if (limit && *limit < candles.size())
        candles.erase(candles.begin(), candles.end() - static_cast<std::ptrdiff_t>(*limit));
    logf("✅ Loaded {} historical candles for {}", candles.size(), symbol);
    co_return candles;
}

async::Task<tl::expected<std::vector<Candle>, std::string>> load_simulation_range(std::string provider,
                                                                                  std::string symbol,
                                                                                  std::string timeframe,
                                                                                  std::int64_t start_date,
                                                                                  std::int64_t end_date) {
    logf("🔍 Loading simulation data for {} {} from {} to {}", symbol, timeframe, start_date, end_date);
    const auto tf = backtest_timeframe(timeframe);
    if (!tf) co_return tl::make_unexpected(unsupported(timeframe));
    const std::string interval(interval_text(*tf));

    auto candles = co_await storage::load_cached_candles(std::move(provider), symbol, interval);
    logf("🔍 DEBUG: Requested simulation range: {} to {}", start_date, end_date);
    logf("🔍 DEBUG: Requested simulation range (dates): {} to {}", utc_date_text(start_date), utc_date_text(end_date));
    std::erase_if(candles, [&](const Candle& c) { return c.timestamp < start_date || c.timestamp > end_date; });
    if (candles.empty()) {
        log_line("❌ CRITICAL: No candles found in simulation date range!");
        log_line("❌ This means either:");
        log_line("❌ 1. No historical data exists for this date range");
        log_line("❌ 2. Date range is invalid (start > end)");
        log_line("❌ 3. Date range is too narrow (no candles in timeframe)");
    }
    logf("✅ Loaded {} simulation candles for {} {} from {} to {}", candles.size(), symbol, interval, start_date,
         end_date);
    co_return candles;
}

}  // namespace quintavo::tester
