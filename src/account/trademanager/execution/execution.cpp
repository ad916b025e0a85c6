#include "account/trademanager/execution/execution.h"

#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"
#include "account/trademanager/records_json.h"
#include "core/log.h"

namespace quintavo::trademanager {

using execution_detail::refuse;

namespace {

async::Task<ExecutionOutcome> refused(std::string text) { co_return refuse(std::move(text)); }

async::Task<ExecutionOutcome> market(OrderSenderPtr sender, OrderRequest request,
                                     std::shared_ptr<MarketSendTimes> send_times) {
    co_return co_await execute_market_order(std::move(sender), std::move(request), std::move(send_times));
}

// Close and cancel failures get one more line here, naming the executor.
async::Task<ExecutionOutcome> with_final_line(async::Task<ExecutionOutcome> executor, std::string_view final_line) {
    auto outcome = co_await std::move(executor);
    if (!outcome) logf("{}{}", final_line, outcome.error());
    co_return outcome;
}

async::Task<ExecutionOutcome> modify_price(OrderSenderPtr sender, OrderRequest r) {
    const bool protection = r.new_stop_loss || r.new_take_profit;
    // A stop loss / take profit change of a position is addressed to the
    // position; everything else changes a pending order.
    if (protection && r.modify_target == ModifyTarget::Position) {
        if (!r.position_id) co_return refuse("ModifyPrice for position requires position_id");
        co_return co_await execute_modify_position_comprehensive(std::move(sender), std::move(r.symbol), *r.position_id,
                                                                 r.new_price, r.new_stop_loss, r.new_take_profit);
    }
    if (!r.order_id) co_return refuse("ModifyPrice requires order_id");
    if (protection)
        co_return co_await execute_modify_order_comprehensive(std::move(sender), std::move(r.symbol), *r.order_id,
                                                              r.new_price, r.new_stop_loss, r.new_take_profit);
    if (!r.new_price) co_return refuse("ModifyPrice requires new_price");
    co_return co_await execute_modify_order_price(std::move(sender), std::move(r.symbol), *r.order_id, *r.new_price);
}

struct ProtectionTexts {
    std::string_view no_target;
    std::string_view no_order_id;
    std::string_view no_position_id;
};

// Stop loss or take profit: the target decides which id is needed; the new
// level itself may be absent and is passed on so.
template <class ToOrder, class ToPosition>
async::Task<ExecutionOutcome> modify_protection(OrderSenderPtr sender, OrderRequest r, OptionalLevel level,
                                                ProtectionTexts texts, ToOrder to_order, ToPosition to_position) {
    if (!r.modify_target) co_return refuse(std::string(texts.no_target));
    if (*r.modify_target == ModifyTarget::PendingOrder) {
        if (!r.order_id) co_return refuse(std::string(texts.no_order_id));
        co_return co_await to_order(std::move(sender), std::move(r.symbol), *r.order_id, level);
    }
    if (!r.position_id) co_return refuse(std::string(texts.no_position_id));
    co_return co_await to_position(std::move(sender), std::move(r.symbol), *r.position_id, level);
}

async::Task<ExecutionOutcome> partial(OrderSenderPtr sender, OrderRequest r) {
    if (!r.position_id) co_return refuse("Partial close requires position_id");
    if (!r.partial_quantity) co_return refuse("Partial close requires partial_quantity");
    if (r.price)
        co_return co_await execute_custom_partial(std::move(sender), std::move(r.symbol), *r.position_id,
                                                  *r.partial_quantity, *r.price);
    co_return co_await execute_partial(std::move(sender), std::move(r.symbol), *r.position_id, *r.partial_quantity);
}

}  // namespace

async::Task<ExecutionOutcome> execute_order(OrderSenderPtr sender, OrderRequest r,
                                            std::shared_ptr<MarketSendTimes> send_times) {
    switch (r.order_type) {
        case OrderType::Market: return market(std::move(sender), std::move(r), std::move(send_times));
        case OrderType::Limit: {
            if (!r.price) break;
            const auto entry = r.side == Side::Long ? execute_limit_buy : execute_limit_sell;
            return entry(std::move(sender), std::move(r.symbol), r.quantity, *r.price, r.stop_loss, r.take_profit);
        }
        case OrderType::Stop:
        case OrderType::StopLimit: {
            if (!r.price) break;
            const auto entry = r.side == Side::Long ? execute_stop_buy : execute_stop_sell;
            return entry(std::move(sender), std::move(r.symbol), r.quantity, *r.price, r.stop_loss, r.take_profit,
                         r.order_type);
        }
        case OrderType::Close:
            return with_final_line(execute_close_order(std::move(sender), std::move(r)), "❌ Close order send failed: ");
        case OrderType::Cancel:
            return with_final_line(execute_cancel_order(std::move(sender), std::move(r)),
                                   "❌ Cancel order send failed: ");
        case OrderType::ModifyPrice: return modify_price(std::move(sender), std::move(r));
        case OrderType::ModifyStopLoss: {
            const auto level = r.new_stop_loss;
            return modify_protection(std::move(sender), std::move(r), level,
                                     {"ModifyStopLoss requires modify_target (position or pending_order)",
                                      "ModifyStopLoss for pending order requires order_id",
                                      "ModifyStopLoss for position requires position_id"},
                                     execute_modify_order_sl, execute_modify_position_sl);
        }
        case OrderType::ModifyTakeProfit: {
            const auto level = r.new_take_profit;
            return modify_protection(std::move(sender), std::move(r), level,
                                     {"ModifyTakeProfit requires modify_target (position or pending_order)",
                                      "ModifyTakeProfit for pending order requires order_id",
                                      "ModifyTakeProfit for position requires position_id"},
                                     execute_modify_order_tp, execute_modify_position_tp);
        }
        case OrderType::Partial: return partial(std::move(sender), std::move(r));
        default: return refused(fmt::format("Unsupported order type: {}", variant_name(r.order_type)));
    }
    // Limit and stop requests without a price.
    return refused(r.order_type == OrderType::Limit ? "Limit orders require a price"
                                                    : "Stop orders require a stop price");
}

}  // namespace quintavo::trademanager
