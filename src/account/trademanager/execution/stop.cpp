#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"
#include "core/log.h"

namespace quintavo::trademanager {

using namespace execution_detail;

namespace {

OrderRequest stop_request(std::string symbol, Side side, double quantity, double stop_price, OptionalLevel stop_loss,
                          OptionalLevel take_profit, OrderType type) {
    OrderRequest r;
    r.symbol = std::move(symbol);
    r.side = side;
    r.order_type = type;
    r.quantity = quantity;
    r.price = stop_price;
    r.stop_loss = stop_loss;
    r.take_profit = take_profit;
    r.time_in_force = "GTC";
    r.comment = fmt::format("{} @ {}", side == Side::Long ? "Stop Buy" : "Stop Sell", number_text(stop_price));
    return r;
}

}  // namespace

async::Task<ExecutionOutcome> execute_stop_buy(OrderSenderPtr sender, std::string symbol, double quantity,
                                               double stop_price, OptionalLevel stop_loss, OptionalLevel take_profit,
                                               OrderType type) {
    return execute_stop_order(std::move(sender), stop_request(std::move(symbol), Side::Long, quantity, stop_price,
                                                              stop_loss, take_profit, type));
}

async::Task<ExecutionOutcome> execute_stop_sell(OrderSenderPtr sender, std::string symbol, double quantity,
                                                double stop_price, OptionalLevel stop_loss, OptionalLevel take_profit,
                                                OrderType type) {
    return execute_stop_order(std::move(sender), stop_request(std::move(symbol), Side::Short, quantity, stop_price,
                                                              stop_loss, take_profit, type));
}

async::Task<ExecutionOutcome> execute_stop_order(OrderSenderPtr sender, OrderRequest request) {
    if (!request.price) co_return refuse("Stop orders require a stop price");
    const auto start = Clock::now();
    if (!sender) {
        logf("❌ {}{}", kNoTcpService, kNotConnected);
        co_return not_sent(fmt::format("{}{}", kNoTcpService, kNotConnected), start);
    }
    auto acknowledged = co_await sender->send_order(std::move(request));
    if (!acknowledged) {
        logf("❌ TCP: Failed to send stop order: {}", acknowledged.error());
        co_return not_sent(std::move(acknowledged.error()), start);
    }
    co_return sent(std::move(*acknowledged), start);
}

}  // namespace quintavo::trademanager
