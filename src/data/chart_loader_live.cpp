// The loader's live candle builder: the prices of its symbol, in order, into
// the candle of the current period, and a new candle when a period begins.
#include "data/chart_loader_shared.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "data/bar_period.h"
#include "core/time_utils.h"
#include "dsl/runtime/candles.h"

namespace quintavo::data {

namespace {

struct Ladder {
    std::string_view interval;
    std::string_view name;
    std::int64_t millis;
};

constexpr Ladder kLadder[] = {
    {"1m", "M1", 60'000},          {"5m", "M5", 300'000},        {"15m", "M15", 900'000},
    {"30m", "M30", 1'800'000},     {"1h", "H1", 3'600'000},      {"4h", "H4", 14'400'000},
    {"1d", "D1", 86'400'000},      {"1w", "W1", 604'800'000},    {"1M", "MN", 2'592'000'000},
};

// A tick stamped this far ahead of the loader's clock is not a price of now.
constexpr std::int64_t kTickClockSkew = 60'000;

}  // namespace

std::string_view ladder_name(std::string_view interval) {
    for (const auto& rung : kLadder)
        if (rung.interval == interval) return rung.name;
    return interval;
}

std::optional<std::int64_t> live_period_millis(std::string_view interval) {
    for (const auto& rung : kLadder)
        if (rung.interval == interval || rung.name == interval) return rung.millis;
    auto tf = time_utils::timeframe_to_millis(interval);
    if (!tf) return std::nullopt;
    return *tf;
}

// ---- live candles -------------------------------------------------------------

async::Task<void> ChartDataLazyLoader::Shared::candle_builder_task(async::Receiver<PriceTick> prices,
                                                                   std::shared_ptr<Shared> loader) {
    while (auto tick = co_await prices.recv()) (void)loader->run_candle_builder(tick->symbol, tick->price, tick->time);
}

async::Task<void> ChartDataLazyLoader::Shared::send_price_tick(std::string_view symbol, double price,
                                                               std::uint64_t time_millis) {
    std::lock_guard lock(mutex_);
    if (state_.price_sender) (void)state_.price_sender->send(PriceTick{std::string(symbol), price, time_millis});
    co_return;
}

bool ChartDataLazyLoader::Shared::takes_prices_of(std::string_view symbol) const {
    std::lock_guard lock(mutex_);
    return state_.current_symbol == symbol;
}

void ChartDataLazyLoader::Shared::start_candle_builder() {
    auto [tx, rx] = async::make_channel<PriceTick>();
    {
        std::lock_guard lock(mutex_);
        if (state_.price_sender || state_.is_cleaned_up) return;
        state_.price_sender.emplace(std::move(tx));
    }
    spawn(candle_builder_task(std::move(rx), shared_from_this()));
}

Done ChartDataLazyLoader::Shared::run_candle_builder(std::string_view of_symbol, double price,
                                                     std::uint64_t time_millis) {
    if (!std::isfinite(price)) return {};
    const auto now = now_millis();
    const bool connected = is_connected();
    // A tick far ahead of now is no price of the current bar.
    if (now < 0 || time_millis > static_cast<std::uint64_t>(now) + kTickClockSkew) return {};
    const auto tick_time = static_cast<std::int64_t>(time_millis);
    std::string symbol;
    std::string interval;
    std::int64_t open_time = 0;
    bool new_candle = false;
    bool catch_up = false;
    Candle changed;
    std::vector<Candle> copy;
    EventSinkPtr handle;
    // The decision and the change in one hold: a merge or a switch in between
    // would otherwise double a bar or give the new series one of the old.
    {
        std::lock_guard lock(mutex_);
        // A price queued before a switch is the old symbol's.
        if (state_.current_symbol != of_symbol) return {};
        symbol = state_.current_symbol;
        interval = state_.current_interval;
        const auto period = BarPeriod::of(interval);
        if (!period) return {};
        const bool blocked = !connected || state_.is_loading || state_.needs_initial;
        // Prices pass unseen while the market is away.
        if (!connected) state_.catch_up.unsynced();
        if (state_.candles.empty()) {
            if (blocked) return {};
            const auto open = period->open_at(now);
            if (!open) return {};
            open_time = *open;
            new_candle = true;
        } else {
            // The last loaded bar takes prices until its own period ends; the
            // next one opens at that end.
            const auto last = state_.candles.back().timestamp;
            const auto end = period->end_of(last);
            if (!end || now < last) return {};
            if (now < *end) {
                open_time = last;
            } else {
                const auto open = period->open_at(now);
                if (!open) return {};
                // A price stamped before the bar opened belongs to an earlier one.
                if (tick_time < *open) return {};
                if (blocked) {
                    // The bar this price opens is the exchange's to tell
                    // once the load is over (a reconnect catches up anyway).
                    if (connected && !state_.needs_initial) state_.catch_up.missed_price(now);
                    return {};
                }
                // The bars since the last one are known to be empty only while
                // the chart is synced and took every price, and then for a
                // few bars: else the exchange tells what they hold.
                const auto& record = state_.catch_up;
                if (!record.synced() || record.missed() || period->bars_between(last, now, 4) > 3) {
                    state_.catch_up.missed_price(now);
                    catch_up = true;
                } else {
                    open_time = *open;
                    new_candle = true;
                }
            }
        }
        if (catch_up) {
            // Started below, outside the lock.
        } else if (tick_time < open_time) {
            // A price stamped before the bar opened belongs to an earlier one.
            return {};
        } else if (new_candle) {
            state_.candles.push_back(Candle{open_time, price, price, price, price, 0});
            copy = state_.candles;
            handle = state_.app_handle;
        } else {
            auto& bar = state_.candles.back();
            bar.close = price;
            bar.high = std::isnan(bar.high) ? price : std::max(bar.high, price);
            bar.low = std::isnan(bar.low) ? price : std::min(bar.low, price);
            changed = bar;
        }
    }

    if (catch_up) {
        catch_up_from_newest();
        return {};
    }
    if (!new_candle) {
        if (services_.candle_cache)
            services_.candle_cache->update_cached_current_candle(symbol, ladder_name(interval), changed);
        return {};
    }
    logf("🕯️ [ID:{}] Created new candle for {}/{} at {}", loader_id_, symbol, interval, open_time);
    // A bar built from prices is not final (it holds no volume, and prices
    // may have passed unseen): the file takes bars from the exchange's
    // answers only.
    hand_over(symbol, interval, std::move(copy));
    if (!handle) return {};
    Json payload = Json::object();
    payload["symbol"] = symbol;
    payload["interval"] = interval;
    payload["updateType"] = "new_candle";
    if (!handle->emit("chart_data_updated", payload)) return tl::make_unexpected("Failed to emit: " + std::string(kEmitFailed));
    return {};
}

}  // namespace quintavo::data
