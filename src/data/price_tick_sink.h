#pragma once
// What a chart loader offers the live market feed: the price input of its
// candle builder and the symbol whose prices it takes. The market manager
// hands every price of that symbol here; it needs nothing else of a loader.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/async/task.h"

namespace quintavo::data {

class PriceTickSink {
public:
    virtual ~PriceTickSink() = default;
    // Queues `price` of `symbol`, stamped `time_millis` (Unix milliseconds)
    // by its source, for the candle builder without waiting for it; drops it
    // when no builder is listening. The builder drops it too when `symbol`
    // is no longer in force by the time it takes it (a switch while it was
    // queued). Reports nothing.
    virtual async::Task<void> send_price_tick(std::string_view symbol, double price, std::uint64_t time_millis) = 0;
    // Whether `symbol` (byte for byte) is the symbol in force: the one the
    // loader was made for, or the one a later switch set.
    [[nodiscard]] virtual bool takes_prices_of(std::string_view symbol) const = 0;
};

using ChartLoaderList = std::vector<std::shared_ptr<PriceTickSink>>;

// The loaders whose symbol in force is `symbol`. Runs on the caller's thread
// for every record: short locks only.
using ChartLoaderLookup = std::function<ChartLoaderList(std::string_view symbol)>;

}  // namespace quintavo::data
