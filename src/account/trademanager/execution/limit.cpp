// LimitOrderExecutor.
#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"
#include "core/log.h"

namespace quintavo::trademanager {

using namespace execution_detail;

namespace {

OrderRequest limit_request(std::string symbol, Side side, double quantity, double price, OptionalLevel stop_loss,
                           OptionalLevel take_profit) {
    OrderRequest r;
    r.symbol = std::move(symbol);
    r.side = side;
    r.order_type = OrderType::Limit;
    r.quantity = quantity;
    r.price = price;
    r.stop_loss = stop_loss;
    r.take_profit = take_profit;
    r.time_in_force = "GTC";
    r.comment = side == Side::Long ? "Limit Buy" : "Limit Sell";
    return r;
}

}  // namespace

async::Task<ExecutionOutcome> execute_limit_buy(OrderSenderPtr sender, std::string symbol, double quantity,
                                                double price, OptionalLevel stop_loss, OptionalLevel take_profit) {
    return execute_limit_order(std::move(sender),
                               limit_request(std::move(symbol), Side::Long, quantity, price, stop_loss, take_profit));
}

async::Task<ExecutionOutcome> execute_limit_sell(OrderSenderPtr sender, std::string symbol, double quantity,
                                                 double price, OptionalLevel stop_loss, OptionalLevel take_profit) {
    return execute_limit_order(std::move(sender),
                               limit_request(std::move(symbol), Side::Short, quantity, price, stop_loss, take_profit));
}

async::Task<ExecutionOutcome> execute_limit_order(OrderSenderPtr sender, OrderRequest request) {
    if (!request.price) co_return refuse("Limit orders require a price");
    const auto start = Clock::now();
    log_line("📡 LimitOrderExecutor: Routing to TCP");
    if (!sender) {
        logf("❌ {}", kNoTcpConnection);
        co_return not_sent(std::string(kNoTcpConnection), start);
    }
    auto acknowledged = co_await sender->send_order(std::move(request));
    if (!acknowledged) {
        logf("❌ Failed to send limit order via TCP: {}", acknowledged.error());
        co_return not_sent(std::move(acknowledged.error()), start);
    }
    co_return sent(std::move(*acknowledged), start);
}

}  // namespace quintavo::trademanager
