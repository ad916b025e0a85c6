#pragma once
// The candle records the chart side and the indicator executor share, their
// JSON forms, and the candle cache (one, made by start-up) that the chart
// loaders fill and the execution commands read.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/json_codec.h"
#include "storage/candle.h"

namespace quintavo::runtime {

// One bar as the executor takes it: the fields of Candle, an unsigned time.
struct OHLCV {
    std::uint64_t timestamp = 0;
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;

    friend bool operator==(const OHLCV&, const OHLCV&) = default;
};

[[nodiscard]] OHLCV to_ohlcv(const Candle& candle);
[[nodiscard]] std::vector<OHLCV> to_ohlcv(const std::vector<Candle>& candles);

// [{"timestamp":1,"open":2.0,...}], prices in their shortest round-trip form,
// non-finite prices as null, no blanks.
[[nodiscard]] std::string serialize_candle(const std::vector<Candle>& candles);
// The same as a JSON value, for a command's answer.
[[nodiscard]] Json candles_to_json(std::vector<Candle> candles);

// Each record an object of the six keys or an array of six values; the JSON
// reader's texts on failure ("missing field `volume`", "invalid length 5,
// expected struct Candle with 6 elements", ...).
[[nodiscard]] Result<std::vector<Candle>> deserialize_candle_vec(const Json& value);
// Null gives none.
[[nodiscard]] Result<std::optional<OHLCV>> deserialize_ohlcv(const Json& value);

using CandleList = std::shared_ptr<const std::vector<Candle>>;

// Series key -> candle list, oldest first. Writers take the write lock for
// one map operation; readers share the list they take out, and a list once
// handed out never changes (a writer changes a list in place only while no
// one else holds it, and installs a copy otherwise). Entries are never
// removed. Thread-safe.
class GlobalCandleCache {
public:
    // Installs `candles` as the series' list and prints the update line.
    void update_global_cache(std::string_view symbol, std::string_view timeframe, std::vector<Candle> candles);
    // A fresh full list: when only the forming bar moved (same length, same
    // last timestamp) the cached last candle is overwritten, else the list
    // replaces the entry.
    void update_cached_candles(std::string_view symbol, std::string_view timeframe, std::vector<Candle> candles);
    // Replaces the last bar when `candle` has its timestamp; anything else
    // (no entry, an empty list, a new bar) changes nothing.
    void update_cached_current_candle(std::string_view symbol, std::string_view timeframe, const Candle& candle);

    // The list under the exact key, shared, or null.
    [[nodiscard]] CandleList find(const std::string& key) const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<std::vector<Candle>>> entries_;
};

// "EURUSD" + "_" + "M1".
[[nodiscard]] std::string candle_cache_key(std::string_view symbol, std::string_view timeframe);

}  // namespace quintavo::runtime

namespace quintavo::json {

template <>
struct RecordTraits<Candle> {
    static constexpr std::string_view name = "Candle";
    static constexpr auto fields =
        std::make_tuple(field("timestamp", &Candle::timestamp), field("open", &Candle::open),
                        field("high", &Candle::high), field("low", &Candle::low), field("close", &Candle::close),
                        field("volume", &Candle::volume));
};

template <>
struct RecordTraits<runtime::OHLCV> {
    using T = runtime::OHLCV;
    static constexpr std::string_view name = "OHLCV";
    static constexpr auto fields =
        std::make_tuple(field("timestamp", &T::timestamp), field("open", &T::open), field("high", &T::high),
                        field("low", &T::low), field("close", &T::close), field("volume", &T::volume));
};

}  // namespace quintavo::json
