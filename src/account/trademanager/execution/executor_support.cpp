#include "account/trademanager/execution/executor_support.h"

#include "account/connect/tcp/order_requests.h"
#include "core/log.h"

namespace quintavo::trademanager::execution_detail {

async::Task<ExecutionOutcome> send_or_fail(OrderRequest request, SendTexts texts) {
    const auto start = Clock::now();
    if (!texts.start_line.empty()) log_line(texts.start_line);
    auto service = connect::global_tcp_service_or_error();
    if (!service) {
        logf("❌ {}{}", kNoTcpService, service.error());
        co_return refuse(fmt::format("{}{}", kNoTcpService, service.error()));
    }
    auto acknowledged = co_await connect::send_tcp_order_command(**service, std::move(request));
    if (!acknowledged) {
        logf("{}{}", texts.send_failure_line, acknowledged.error());
        co_return refuse(fmt::format("{}{}", texts.error_prefix, acknowledged.error()));
    }
    co_return sent(std::move(*acknowledged), start);
}

}  // namespace quintavo::trademanager::execution_detail
