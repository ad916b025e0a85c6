#pragma once
// What a chart loader offers the live market feed: the price input of its
// candle builder. The market manager hands every price of the loader's
// symbol here; it needs nothing else of a loader.

#include "core/async/task.h"

namespace quintavo::data {

class PriceTickSink {
public:
    virtual ~PriceTickSink() = default;
    // Queues `price` for the candle builder without waiting for it; drops it
    // when no builder is listening. Reports nothing.
    virtual async::Task<void> send_price_tick(double price) = 0;
};

}  // namespace quintavo::data
