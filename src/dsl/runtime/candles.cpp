/*
 * Converts candles between the stored record, the executor's record and JSON, and keeps the latest
 * list per symbol and timeframe. The JSON functions rest on the RecordTraits field tables in the
 * header. The cache's writers and its lookup build on shared ownership: a list's use count, read
 * under the write lock, decides between changing its last bar in place and installing another
 * list.
 */
#include "dsl/runtime/candles.h"

#include <mutex>

#include "core/log.h"

namespace quintavo::runtime {

OHLCV to_ohlcv(const Candle& c) {
    return OHLCV{static_cast<std::uint64_t>(c.timestamp), c.open, c.high, c.low, c.close, c.volume};
}

std::vector<OHLCV> to_ohlcv(const std::vector<Candle>& candles) {
    std::vector<OHLCV> out;
    out.reserve(candles.size());
    for (const auto& c : candles) out.push_back(to_ohlcv(c));
    return out;
}

Json candles_to_json(std::vector<Candle> candles) { return json::write(candles); }

std::string serialize_candle(const std::vector<Candle>& candles) { return candles_to_json(candles).dump(); }

Result<std::vector<Candle>> deserialize_candle_vec(const Json& value) { return json::read<std::vector<Candle>>(value); }

Result<std::optional<OHLCV>> deserialize_ohlcv(const Json& value) { return json::read<std::optional<OHLCV>>(value); }

std::string candle_cache_key(std::string_view symbol, std::string_view timeframe) {
    std::string key;
    // One allocation is enough: "EURUSD" and "M1" need 6 + 2 + 1 = 9 characters.
    key.reserve(symbol.size() + timeframe.size() + 1);
    key.append(symbol).append("_").append(timeframe);
    return key;
}

void GlobalCandleCache::update_global_cache(std::string_view symbol, std::string_view timeframe,
                                            std::vector<Candle> candles) {
    auto key = candle_cache_key(symbol, timeframe);
    {
        std::unique_lock lock(mutex_);
        // Readers holding the previous list keep it alive; only later lookups get the new one.
        entries_[key] = std::make_shared<std::vector<Candle>>(std::move(candles));
    }
    logf("🔄 RustExecutor: Updated global cache for {}", key);
}

void GlobalCandleCache::update_cached_candles(std::string_view symbol, std::string_view timeframe,
                                              std::vector<Candle> candles) {
    auto key = candle_cache_key(symbol, timeframe);
    std::unique_lock lock(mutex_);
    // A new key gets a null slot here, hence the null test before the slot is read.
    auto& slot = entries_[key];
    // Readers take their share under the lock, so a count of one here means
    // nobody can see the list change.
    if (slot && !candles.empty() && slot->size() == candles.size() && slot.use_count() == 1 &&
        slot->back().timestamp == candles.back().timestamp) {
        slot->back() = candles.back();
        return;
    }
    slot = std::make_shared<std::vector<Candle>>(std::move(candles));
}

void GlobalCandleCache::update_cached_current_candle(std::string_view symbol, std::string_view timeframe,
                                                     const Candle& candle) {
    const auto key = candle_cache_key(symbol, timeframe);
    std::unique_lock lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || !found->second || found->second->empty()) return;
    auto& slot = found->second;
    if (slot->back().timestamp != candle.timestamp) return;
    if (slot.use_count() == 1) {
        slot->back() = candle;
        return;
    }
    // A reader still holds this list, so the bar changes in a copy and the reader's list stays as
    // it was.
    auto copy = std::make_shared<std::vector<Candle>>(*slot);
    copy->back() = candle;
    slot = std::move(copy);
}

CandleList GlobalCandleCache::find(const std::string& key) const {
    std::shared_lock lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    // The share is copied before the lock is released, which the writers' use-count test depends
    // on.
    return found->second;
}

}  // namespace quintavo::runtime
