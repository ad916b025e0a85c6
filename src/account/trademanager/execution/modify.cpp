#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"

namespace quintavo::trademanager {

using namespace execution_detail;

namespace {

// The levels a modification changes; an absent one is left as it is.
struct Levels {
    OptionalLevel price;
    OptionalLevel stop_loss;
    OptionalLevel take_profit;
};

// A modification carries no quantity and a fixed side; the target says
// whether the order or the position is changed.
OrderRequest modify_request(std::string symbol, OrderType type, ModifyTarget target, std::string comment,
                            Levels levels) {
    OrderRequest r;
    r.symbol = std::move(symbol);
    r.side = Side::Long;
    r.order_type = type;
    r.quantity = 0;
    r.comment = std::move(comment);
    r.modify_target = target;
    r.new_price = levels.price;
    r.new_stop_loss = levels.stop_loss;
    r.new_take_profit = levels.take_profit;
    return r;
}

async::Task<ExecutionOutcome> modify_order(OrderSenderPtr sender, std::string symbol, OrderType type,
                                           std::uint64_t order_id, std::string comment, Levels levels) {
    auto r = modify_request(std::move(symbol), type, ModifyTarget::PendingOrder, std::move(comment), levels);
    r.order_id = order_id;
    return execute_modify(std::move(sender), std::move(r));
}

async::Task<ExecutionOutcome> modify_position(OrderSenderPtr sender, std::string symbol, OrderType type,
                                              std::uint64_t position_id, std::string comment, Levels levels) {
    auto r = modify_request(std::move(symbol), type, ModifyTarget::Position, std::move(comment), levels);
    r.position_id = position_id;
    return execute_modify(std::move(sender), std::move(r));
}

}  // namespace

async::Task<ExecutionOutcome> execute_modify_order_price(OrderSenderPtr sender, std::string symbol,
                                                         std::uint64_t order_id, double new_price) {
    return modify_order(std::move(sender), std::move(symbol), OrderType::ModifyPrice, order_id,
                        fmt::format("Modify order {} price", order_id), {.price = new_price});
}

async::Task<ExecutionOutcome> execute_modify_order_comprehensive(OrderSenderPtr sender, std::string symbol,
                                                                 std::uint64_t order_id, OptionalLevel new_price,
                                                                 OptionalLevel new_stop_loss,
                                                                 OptionalLevel new_take_profit) {
    return modify_order(std::move(sender), std::move(symbol), OrderType::ModifyPrice, order_id,
                        fmt::format("Comprehensive modify order {}", order_id),
                        {new_price, new_stop_loss, new_take_profit});
}

async::Task<ExecutionOutcome> execute_modify_position_comprehensive(OrderSenderPtr sender, std::string symbol,
                                                                    std::uint64_t position_id, OptionalLevel new_price,
                                                                    OptionalLevel new_stop_loss,
                                                                    OptionalLevel new_take_profit) {
    return modify_position(std::move(sender), std::move(symbol), OrderType::ModifyPrice, position_id,
                           fmt::format("Comprehensive modify position {}", position_id),
                           {new_price, new_stop_loss, new_take_profit});
}

async::Task<ExecutionOutcome> execute_modify_order_sl(OrderSenderPtr sender, std::string symbol, std::uint64_t order_id,
                                                      OptionalLevel new_stop_loss) {
    return modify_order(std::move(sender), std::move(symbol), OrderType::ModifyStopLoss, order_id,
                        fmt::format("Modify order {} SL", order_id), {.stop_loss = new_stop_loss});
}

async::Task<ExecutionOutcome> execute_modify_position_sl(OrderSenderPtr sender, std::string symbol,
                                                         std::uint64_t position_id, OptionalLevel new_stop_loss) {
    return modify_position(std::move(sender), std::move(symbol), OrderType::ModifyStopLoss, position_id,
                           fmt::format("Modify position {} SL", position_id), {.stop_loss = new_stop_loss});
}

async::Task<ExecutionOutcome> execute_modify_order_tp(OrderSenderPtr sender, std::string symbol, std::uint64_t order_id,
                                                      OptionalLevel new_take_profit) {
    return modify_order(std::move(sender), std::move(symbol), OrderType::ModifyTakeProfit, order_id,
                        fmt::format("Modify order {} TP", order_id), {.take_profit = new_take_profit});
}

async::Task<ExecutionOutcome> execute_modify_position_tp(OrderSenderPtr sender, std::string symbol,
                                                         std::uint64_t position_id, OptionalLevel new_take_profit) {
    return modify_position(std::move(sender), std::move(symbol), OrderType::ModifyTakeProfit, position_id,
                           fmt::format("Modify position {} TP", position_id), {.take_profit = new_take_profit});
}

async::Task<ExecutionOutcome> execute_modify(OrderSenderPtr sender, OrderRequest request) {
    return send_or_fail(std::move(sender), std::move(request),
                        {{}, "❌ TCP: Failed to send modify request: ", "Failed to send modify request via TCP: "});
}

}  // namespace quintavo::trademanager
