#include "account/trademanager/execution/executor_support.h"

#include "core/log.h"

namespace quintavo::trademanager::execution_detail {

async::Task<ExecutionOutcome> send_or_fail(OrderSenderPtr sender, OrderRequest request, SendTexts texts) {
    const auto start = Clock::now();
    if (!texts.start_line.empty()) log_line(texts.start_line);
    if (!sender) {
        logf("❌ {}{}", kNoTcpService, kNotConnected);
        co_return refuse(fmt::format("{}{}", kNoTcpService, kNotConnected));
    }
    auto acknowledged = co_await sender->send_order(std::move(request));
    if (!acknowledged) {
        logf("{}{}", texts.send_failure_line, acknowledged.error());
        co_return refuse(fmt::format("{}{}", texts.error_prefix, acknowledged.error()));
    }
    co_return sent(std::move(*acknowledged), start);
}

}  // namespace quintavo::trademanager::execution_detail
