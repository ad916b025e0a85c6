// PartialExecutor.
#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"
#include "core/log.h"

namespace quintavo::trademanager {

using namespace execution_detail;

namespace {

OrderRequest partial_request(std::string symbol, std::uint64_t position_id, double quantity, std::string comment) {
    OrderRequest r;
    r.symbol = std::move(symbol);
    r.side = Side::Short;
    r.order_type = OrderType::Partial;
    r.quantity = 0;
    r.position_id = position_id;
    r.partial_quantity = quantity;
    r.comment = std::move(comment);
    r.modify_target = ModifyTarget::Position;
    return r;
}

constexpr std::string_view kNoQuantity = "Close quantity must be greater than 0";

}  // namespace

async::Task<ExecutionOutcome> execute_partial(OrderSenderPtr sender, std::string symbol, std::uint64_t position_id,
                                              double quantity) {
    const auto quantity_text = number_text(quantity);
    logf("⚡ PartialExecutor: Partial closing position {} - quantity {}", position_id, quantity_text);
    if (quantity <= 0) co_return refuse(std::string(kNoQuantity));
    co_return co_await execute_partial_close(
        std::move(sender),
        partial_request(std::move(symbol), position_id, quantity,
                        fmt::format("Partial close position {} - qty {}", position_id, quantity_text)));
}

async::Task<ExecutionOutcome> execute_custom_partial(OrderSenderPtr sender, std::string symbol,
                                                     std::uint64_t position_id, double quantity, double price) {
    if (quantity <= 0) co_return refuse(std::string(kNoQuantity));
    auto r =
        partial_request(std::move(symbol), position_id, quantity,
                        fmt::format("Custom partial close position {} - qty {}", position_id, number_text(quantity)));
    r.price = price;
    r.time_in_force = "GTC";
    co_return co_await execute_partial_close(std::move(sender), std::move(r));
}

async::Task<ExecutionOutcome> execute_partial_close(OrderSenderPtr sender, OrderRequest request) {
    return send_or_fail(
        std::move(sender), std::move(request),
        {"⚡ PartialExecutor: Routing to TCP (TCP-ONLY)",
         "❌ TCP: Failed to send partial close request: ", "Failed to send partial close request via TCP: "});
}

}  // namespace quintavo::trademanager
