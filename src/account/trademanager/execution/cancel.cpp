#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"

namespace quintavo::trademanager {

async::Task<ExecutionOutcome> execute_cancel_order(OrderSenderPtr sender, OrderRequest request) {
    return execution_detail::send_or_fail(
        std::move(sender), std::move(request),
        {{}, "❌ TCP: Failed to send cancel order: ", "Failed to send cancel order via TCP: "});
}

}  // namespace quintavo::trademanager
