#include "account/trademanager/execution/execution.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "account/trademanager/execution/executor_support.h"
#include "account/trademanager/execution/executors.h"
#include "account/trademanager/records_json.h"
#include "core/log.h"

namespace quintavo::trademanager {

namespace {

async::Task<ExecutionOutcome> refused(std::string text) { co_return refuse(std::move(text)); }

// Quantities and price levels must be positive and finite, and below a
// bound that keeps what is computed from them (a margin, a notional) finite.
constexpr double kLargestOrderValue = 1e15;

std::optional<std::string> bad_value(std::string_view name, double value) {
    if (std::isfinite(value) && value > 0 && value < kLargestOrderValue) return std::nullopt;
    return fmt::format("Invalid {} {}: it must be a positive, finite number below 1e15", name, value);
}

std::optional<std::string> bad_level(std::string_view name, const std::optional<double>& level) {
    return level ? bad_value(name, *level) : std::nullopt;
}

// What every request is checked for before it can reach the broker: a
// symbol of printable characters, a positive quantity for a new order, and
// every level it gives positive. A partial close keeps its own refusal.
std::optional<std::string> bad_fields(const OrderRequest& r) {
    if (r.order_type == OrderType::Partial) return std::nullopt;
    if (r.symbol.empty()) return std::string("Invalid symbol: the symbol is empty");
    if (std::any_of(r.symbol.begin(), r.symbol.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return std::string("Invalid symbol: it contains control characters");
    const bool new_order = r.order_type == OrderType::Market || r.order_type == OrderType::Limit ||
                           r.order_type == OrderType::Stop || r.order_type == OrderType::StopLimit;
    if (new_order) {
        if (auto bad = bad_value("quantity", r.quantity)) return bad;
    }
    const std::pair<std::string_view, const std::optional<double>*> levels[] = {
        {"price", &r.price},          {"stop_loss", &r.stop_loss},         {"take_profit", &r.take_profit},
        {"new_price", &r.new_price},  {"new_stop_loss", &r.new_stop_loss}, {"new_take_profit", &r.new_take_profit},
    };
    for (const auto& [name, level] : levels)
        if (auto bad = bad_level(name, *level)) return bad;
    return std::nullopt;
}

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
    std::string_view no_level;
};

// Stop loss or take profit: the target decides which id is needed. A change
// without its new level is refused: a broker may read the absent level as
// "remove it".
template <class ToOrder, class ToPosition>
async::Task<ExecutionOutcome> modify_protection(OrderSenderPtr sender, OrderRequest r, OptionalLevel level,
                                                ProtectionTexts texts, ToOrder to_order, ToPosition to_position) {
    if (!r.modify_target) co_return refuse(std::string(texts.no_target));
    if (*r.modify_target == ModifyTarget::PendingOrder) {
        if (!r.order_id) co_return refuse(std::string(texts.no_order_id));
        if (!level) co_return refuse(std::string(texts.no_level));
        co_return co_await to_order(std::move(sender), std::move(r.symbol), *r.order_id, level);
    }
    if (!r.position_id) co_return refuse(std::string(texts.no_position_id));
    if (!level) co_return refuse(std::string(texts.no_level));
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
    if (auto bad = bad_fields(r)) return refused(std::move(*bad));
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
                                      "ModifyStopLoss for position requires position_id",
                                      "ModifyStopLoss requires new_stop_loss"},
                                     execute_modify_order_sl, execute_modify_position_sl);
        }
        case OrderType::ModifyTakeProfit: {
            const auto level = r.new_take_profit;
            return modify_protection(std::move(sender), std::move(r), level,
                                     {"ModifyTakeProfit requires modify_target (position or pending_order)",
                                      "ModifyTakeProfit for pending order requires order_id",
                                      "ModifyTakeProfit for position requires position_id",
                                      "ModifyTakeProfit requires new_take_profit"},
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
