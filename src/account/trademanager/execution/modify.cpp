#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"

namespace quintavo::trademanager {

using namespace execution_detail;

namespace {

// A modification carries no quantity and a fixed side; the target says
// whether the order or the position is changed.
OrderRequest modify_request(std::string symbol, OrderType type, ModifyTarget target, std::string comment) {
    OrderRequest r;
    r.symbol = std::move(symbol);
    r.side = Side::Long;
    r.order_type = type;
    r.quantity = 0;
    r.comment = std::move(comment);
    r.modify_target = target;
    return r;
}

OrderRequest of_order(std::string symbol, OrderType type, std::uint64_t order_id, std::string comment) {
    auto r = modify_request(std::move(symbol), type, ModifyTarget::PendingOrder, std::move(comment));
    r.order_id = order_id;
    return r;
}

OrderRequest of_position(std::string symbol, OrderType type, std::uint64_t position_id, std::string comment) {
    auto r = modify_request(std::move(symbol), type, ModifyTarget::Position, std::move(comment));
    r.position_id = position_id;
    return r;
}

}  // namespace

async::Task<ExecutionOutcome> execute_modify_order_price(std::string symbol, std::uint64_t order_id, double new_price) {
    auto r = of_order(std::move(symbol), OrderType::ModifyPrice, order_id, fmt::format("Modify order {} price", order_id));
    r.new_price = new_price;
    return execute_modify(std::move(r));
}

async::Task<ExecutionOutcome> execute_modify_order_comprehensive(std::string symbol, std::uint64_t order_id,
                                                                 OptionalLevel new_price, OptionalLevel new_stop_loss,
                                                                 OptionalLevel new_take_profit) {
    auto r = of_order(std::move(symbol), OrderType::ModifyPrice, order_id,
                      fmt::format("Comprehensive modify order {}", order_id));
    r.new_price = new_price;
    r.new_stop_loss = new_stop_loss;
    r.new_take_profit = new_take_profit;
    return execute_modify(std::move(r));
}

async::Task<ExecutionOutcome> execute_modify_position_comprehensive(std::string symbol, std::uint64_t position_id,
                                                                    OptionalLevel new_price,
                                                                    OptionalLevel new_stop_loss,
                                                                    OptionalLevel new_take_profit) {
    auto r = of_position(std::move(symbol), OrderType::ModifyPrice, position_id,
                         fmt::format("Comprehensive modify position {}", position_id));
    r.new_price = new_price;
    r.new_stop_loss = new_stop_loss;
    r.new_take_profit = new_take_profit;
    return execute_modify(std::move(r));
}

async::Task<ExecutionOutcome> execute_modify_order_sl(std::string symbol, std::uint64_t order_id,
                                                      OptionalLevel new_stop_loss) {
    auto r = of_order(std::move(symbol), OrderType::ModifyStopLoss, order_id, fmt::format("Modify order {} SL", order_id));
    r.new_stop_loss = new_stop_loss;
    return execute_modify(std::move(r));
}

async::Task<ExecutionOutcome> execute_modify_position_sl(std::string symbol, std::uint64_t position_id,
                                                         OptionalLevel new_stop_loss) {
    auto r = of_position(std::move(symbol), OrderType::ModifyStopLoss, position_id,
                         fmt::format("Modify position {} SL", position_id));
    r.new_stop_loss = new_stop_loss;
    return execute_modify(std::move(r));
}

async::Task<ExecutionOutcome> execute_modify_order_tp(std::string symbol, std::uint64_t order_id,
                                                      OptionalLevel new_take_profit) {
    auto r = of_order(std::move(symbol), OrderType::ModifyTakeProfit, order_id,
                      fmt::format("Modify order {} TP", order_id));
    r.new_take_profit = new_take_profit;
    return execute_modify(std::move(r));
}

async::Task<ExecutionOutcome> execute_modify_position_tp(std::string symbol, std::uint64_t position_id,
                                                         OptionalLevel new_take_profit) {
    auto r = of_position(std::move(symbol), OrderType::ModifyTakeProfit, position_id,
                         fmt::format("Modify position {} TP", position_id));
    r.new_take_profit = new_take_profit;
    return execute_modify(std::move(r));
}

async::Task<ExecutionOutcome> execute_modify(OrderRequest request) {
    return send_or_fail(std::move(request),
                        {{}, "❌ TCP: Failed to send modify request: ", "Failed to send modify request via TCP: "});
}

}  // namespace quintavo::trademanager
