#include "account/trademanager/execution/market.h"

#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"
#include "core/log.h"

namespace quintavo::trademanager {

using namespace execution_detail;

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
    const auto volume_text = number_text(volume);
    const auto price_text = number_text(price);
    std::lock_guard lock(mutex_);
    const auto entry = by_key_.find(key);
    if (entry == by_key_.end()) {
        logf("✅ BROKER: {} {} executed at {}", volume_text, symbol, price_text);
        return;
    }
    // A reading before the send (an injected clock) counts as no time at all.
    const auto elapsed = std::max(now - entry->second, Clock::duration::zero());
    by_key_.erase(entry);
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    if (ms < 1.0) {
        logf("⚡ ULTRA-FAST: {} {} executed in {}μs @ {}", volume_text, symbol,
             std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), price_text);
    } else {
        logf("✅ BROKER CONFIRMED: {} {} executed in {:.2f}ms @ {}", volume_text, symbol, ms, price_text);
    }
}

async::Task<ExecutionResult> execute_market_order(OrderSenderPtr sender, OrderRequest request,
                                                  std::shared_ptr<MarketSendTimes> send_times) {
    const auto start = Clock::now();
    if (!sender) {
        logf("❌ {}", kNoTcpConnection);
        co_return not_sent(std::string(kNoTcpConnection), start);
    }
    const auto symbol = request.symbol;
    const auto quantity = request.quantity;
    auto acknowledged = co_await sender->send_order(std::move(request));
    if (!acknowledged) {
        logf("❌ TCP order failed: {}", acknowledged.error());
        co_return not_sent(std::move(acknowledged.error()), start);
    }
    if (send_times) send_times->record(symbol, quantity, Clock::now());
    co_return sent(std::move(*acknowledged), start);
}

}  // namespace quintavo::trademanager
