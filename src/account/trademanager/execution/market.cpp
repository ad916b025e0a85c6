#include "account/trademanager/market_send_times.h"

#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"
#include "core/log.h"

namespace quintavo::trademanager {

using namespace execution_detail;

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
