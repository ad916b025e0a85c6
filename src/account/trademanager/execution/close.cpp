#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"

namespace quintavo::trademanager {

async::Task<ExecutionOutcome> execute_close_order(OrderSenderPtr sender, OrderRequest request) {
    return execution_detail::send_or_fail(
        std::move(sender), std::move(request),
        {{}, "❌ TCP: Failed to send close order: ", "Failed to send close order via TCP: "});
}

}  // namespace quintavo::trademanager
