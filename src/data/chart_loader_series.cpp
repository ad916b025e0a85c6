// The loader's series: merging, its bounds, the cache file, the hand-over to
// the indicators' cache and the page's update events.
#include "data/chart_loader_shared.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "core/log.h"
#include "data/bar_period.h"
#include "dsl/runtime/candles.h"
#include "storage/chart_data_storage.h"

namespace quintavo::data {

namespace {

// The sum is formed in 64 bits so that it cannot wrap before the comparison: 4294967290 plus 10
// gives 4294967300, above the 32-bit maximum, so the result stays at 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
    const auto sum = static_cast<std::uint64_t>(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

// One candle per timestamp, ascending; an incoming candle replaces a held
// one, and a later incoming one an earlier one of the same time.
std::vector<Candle> merged(const std::vector<Candle>& held, const std::vector<Candle>& incoming) {
    // The order of the two loops decides who wins, since insert_or_assign overwrites. With 60000
    // and 120000 held and 120000 and 180000 incoming, three candles result, and the one at 120000
    // is the incoming one. Neither input has to be sorted.
    std::map<std::int64_t, Candle> by_time;
    for (const auto& c : held) by_time.insert_or_assign(c.timestamp, c);
    for (const auto& c : incoming) by_time.insert_or_assign(c.timestamp, c);
    std::vector<Candle> out;
    out.reserve(by_time.size());
    // The map walks its keys in ascending order, which is what lets merge_candles_of read the
    // oldest and newest times off the two ends of the list.
    for (auto& [time, candle] : by_time) out.push_back(candle);
    return out;
}

}  // namespace

// ---- merging and storage ------------------------------------------------------

Done ChartDataLazyLoader::Shared::merge_candles(std::vector<Candle> incoming, std::string_view data_type) {
    auto [symbol, interval] = series();
    auto merged_in = merge_candles_of(symbol, interval, std::move(incoming), data_type);
    // Only an error is passed on. A false answer, which means the series changed after it was read
    // above, still counts as success here although nothing was merged.
    if (!merged_in) return tl::make_unexpected(std::move(merged_in.error()));
    return {};
}

tl::expected<bool, std::string> ChartDataLazyLoader::Shared::merge_candles_of(std::string_view of_symbol,
                                                                              std::string_view of_interval,
                                                                              std::vector<Candle> incoming,
                                                                              std::string_view data_type) {
    // An empty batch succeeds before the type and the series are checked. It also keeps back() and
    // front() below from being called on an empty list.
    if (incoming.empty()) return true;
    if (data_type != kRecent && data_type != kHistorical) return tl::make_unexpected(std::string("Invalid data type"));
    std::vector<Candle> copy;
    std::string symbol;
    std::string interval;
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock the merge holds: a switch while the candles
        // were read or checked leaves them out of the new series.
        if (state_.is_cleaned_up || state_.current_symbol != of_symbol || state_.current_interval != of_interval)
            return false;
        // A recent batch is marked by its last candle as it stands in the batch, a historical one
        // by its largest time, whatever its order: 300, 100, 200 gives 300.
        std::int64_t mark = incoming.back().timestamp;
        if (data_type == kHistorical)
            for (const auto& c : incoming) mark = std::max(mark, c.timestamp);
        state_.candles = merged(state_.candles, incoming);
        // The mark only rises here, so merging an older page leaves it where the newer data put
        // it.
        state_.last_merged_timestamp = std::max(state_.last_merged_timestamp, mark);
        // This counts candles received, not bars gained: 100 incoming candles of which one
        // replaces a held bar add 100 here, while the list grows by 99.
        state_.total_candles_loaded = saturating_add(state_.total_candles_loaded, incoming.size());
        state_.oldest_timestamp = state_.candles.front().timestamp;
        state_.newest_timestamp = state_.candles.back().timestamp;
        copy = state_.candles;
        symbol = state_.current_symbol;
        interval = state_.current_interval;
    }
    // Both calls run on the copy after the lock is released. emit_chart_data_update takes mutex_
    // itself, and std::mutex is not recursive, so calling it inside the block above would
    // deadlock.
    hand_over(symbol, interval, copy);
    emit_chart_data_update(copy, data_type);
    return true;
}

void ChartDataLazyLoader::Shared::update_timestamp_bounds(const std::vector<Candle>& candles) {
    if (candles.empty()) return;
    // The batch may come in any order, so both ends are searched for. This needs no lock, as it
    // touches only the argument.
    const auto [low, high] = std::minmax_element(candles.begin(), candles.end(),
                                                 [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
    std::lock_guard lock(mutex_);
    // Zero stands for a bound not set yet, so the first batch sets both. Later ones only widen the
    // range: with 200 to 500 set, a batch of 300 to 600 moves only the newest bound.
    if (state_.oldest_timestamp == 0 || low->timestamp < state_.oldest_timestamp)
        state_.oldest_timestamp = low->timestamp;
    if (state_.newest_timestamp == 0 || high->timestamp > state_.newest_timestamp)
        state_.newest_timestamp = high->timestamp;
}

void ChartDataLazyLoader::Shared::emit_chart_data_update(const std::vector<Candle>& candles, std::string_view update_type) {
    EventSinkPtr handle;
    Json payload = Json::object();
    {
        std::lock_guard lock(mutex_);
        if (!state_.app_handle) return;
        handle = state_.app_handle;
        payload["symbol"] = state_.current_symbol;
        payload["timeframe"] = state_.current_interval;
    }
    // The candles are written to JSON outside the lock, so a long list does not hold up other
    // users of the state.
    payload["candles"] = json::write(candles);
    payload["update_type"] = std::string(update_type);
    payload["candles_added"] = static_cast<std::uint32_t>(candles.size());
    (void)handle->emit("chart_data_update", payload);
}

void ChartDataLazyLoader::Shared::emit_callback(std::string_view data_type, std::uint32_t candles_added, bool success) {
    std::vector<std::string> ids;
    EventSinkPtr handle;
    {
        std::lock_guard lock(mutex_);
        // The ids are copied so that the events go out without the lock. The type registered with
        // a callback is not looked at: every id gets the event, with the data type passed in.
        for (const auto& [id, type] : state_.callbacks) ids.push_back(id);
        handle = state_.app_handle;
    }
    if (!handle) return;
    for (const auto& id : ids) {
        Json payload = Json::object();
        payload["callback_id"] = id;
        payload["success"] = success;
        payload["candles_added"] = candles_added;
        payload["data_type"] = std::string(data_type);
        (void)handle->emit("lazy_load_callback", payload);
    }
}

void ChartDataLazyLoader::Shared::hand_over(const std::string& symbol, const std::string& interval,
                                    std::vector<Candle> candles) const {
    if (services_.candle_cache)
        services_.candle_cache->update_cached_candles(symbol, ladder_name(interval), std::move(candles));
}

async::Task<void> ChartDataLazyLoader::Shared::store_batch(std::string symbol, std::string interval,
                                                           std::vector<Candle> candles, std::string data_type,
                                                           bool announce) {
    if (!config_.enable_storage) {
        logf("⚠️ ChartDataLazyLoader: Storage disabled, not saving {} candles", candles.size());
        co_return;
    }
    // A bar still forming stays out of the file, which holds final bars only:
    // no chart reads one back as it stood mid-bar. An answer that holds it
    // closed saves it.
    if (const auto period = BarPeriod::of(interval)) {
        // The clock is read once, so the whole batch is judged against the same moment. A bar
        // ending at 660000 is dropped at 659999 and kept at 660000; one whose end cannot be worked
        // out is dropped too.
        const auto now = now_millis();
        std::erase_if(candles, [&](const Candle& c) {
            const auto end = period->end_of(c.timestamp);
            return !end || *end > now;
        });
    }
    if (candles.empty()) co_return;
    // The size and the type are noted before both are moved into the save, because the log line
    // below still needs them.
    const auto count = candles.size();
    const std::string kind = data_type;
    // Announced once the loader holds the save, so that a stop waits for
    // every save said to be under way.
    auto save = begin_save(std::move(symbol), std::move(interval), std::move(candles), std::move(data_type));
    if (announce)
        logf("\xEF\xB8\x8F ChartDataLazyLoader: Storage enabled, attempting to save {} {} candles", count, kind);
    // The caller resumes only once the save has ended, whether it was written, failed or was
    // dropped.
    co_await save.ended();
}

async::OwnedTask ChartDataLazyLoader::Shared::begin_save(std::string symbol, std::string interval,
                                                         std::vector<Candle> candles, std::string data_type) {
    // The task holds a shared pointer to the loader, so the loader outlives the save. The loader
    // must therefore itself be owned by a shared_ptr when this is called.
    auto save = async::OwnedTask::spawn(save_task(shared_from_this(), storage_provider(), std::move(symbol),
                                                  std::move(interval), std::move(candles), std::move(data_type)));
    std::lock_guard lock(mutex_);
    // Finished saves are cleared out whenever a new one starts, which keeps the list from growing
    // over a long session.
    std::erase_if(state_.saves, [](const async::OwnedTask& t) { return t.is_finished(); });
    state_.saves.push_back(save);
    return save;
}

async::Task<void> ChartDataLazyLoader::Shared::save_task(std::shared_ptr<ChartDataLazyLoader::Shared> loader,
                                                         std::string provider, std::string symbol,
                                                         std::string interval, std::vector<Candle> candles,
                                                         std::string data_type) {
    // Says so when the runtime drops the save before it was written.
    struct Unfinished {
        std::uint32_t id;
        std::size_t count;
        bool done = false;
        // This runs when the coroutine's frame is destroyed, which also happens if the task is
        // dropped while suspended in the store below.
        ~Unfinished() {
            if (!done) logf("⚠️ [ID:{}] A save of {} candles to the cache file was dropped unwritten", id, count);
        }
    } unfinished{loader->loader_id_, candles.size()};
    // The candles are moved away here, which is why their count was taken beforehand.
    auto saved = co_await storage::store_candles(loader->services_.file_locks, std::move(provider), std::move(symbol),
                                                 std::move(interval), std::move(candles), std::move(data_type));
    // Set for a failed store as well: that one came back with an answer and gets its own log line,
    // so it must not be reported as dropped too.
    unfinished.done = true;
    if (!saved) logf("❌ ChartDataLazyLoader: Failed to save candles to storage: {}", saved.error());
}

}  // namespace quintavo::data
