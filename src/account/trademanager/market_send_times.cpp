#include "account/trademanager/market_send_times.h"

#include <algorithm>

#include "core/log.h"
#include "core/number_text.h"

namespace quintavo::trademanager {

std::string market_send_key(std::string_view symbol, double quantity) {
    std::string key(symbol);
    key += '_';
    append_plain_number(key, quantity);
    return key;
}

void MarketSendTimes::record(std::string_view symbol, double quantity, MonotonicInstant at) {
    auto key = market_send_key(symbol, quantity);
    std::lock_guard lock(mutex_);
    by_key_.insert_or_assign(std::move(key), at);
}

void MarketSendTimes::confirm(std::string_view symbol, double volume, double price, MonotonicInstant now) {
    const auto key = market_send_key(symbol, volume);
    const auto volume_text = plain_number(volume);
    const auto price_text = plain_number(price);
    std::lock_guard lock(mutex_);
    const auto entry = by_key_.find(key);
    if (entry == by_key_.end()) {
        logf("✅ BROKER: {} {} executed at {}", volume_text, symbol, price_text);
        return;
    }
    // A reading before the send (an injected clock) counts as no time at all.
    const auto elapsed = std::max(now - entry->second, MonotonicInstant::duration::zero());
    by_key_.erase(entry);
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    if (ms < 1.0) {
        logf("⚡ ULTRA-FAST: {} {} executed in {}μs @ {}", volume_text, symbol,
             std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), price_text);
    } else {
        logf("✅ BROKER CONFIRMED: {} {} executed in {:.2f}ms @ {}", volume_text, symbol, ms, price_text);
    }
}

}  // namespace quintavo::trademanager
