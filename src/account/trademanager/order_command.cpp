#include "account/trademanager/order_command.h"

#include <algorithm>
#include <cctype>

#include "account/trademanager/trade_manager.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/result.h"

namespace quintavo::json {

using trademanager::OrderParams;

template <>
struct RecordTraits<OrderParams> {
    static constexpr std::string_view name = "OrderParams";
    static constexpr auto fields = std::make_tuple(
        field("symbol", &OrderParams::symbol), field("side", &OrderParams::side), field("order", &OrderParams::order),
        field("quantity", &OrderParams::quantity), field("price", &OrderParams::price),
        field("stop_loss", &OrderParams::stop_loss), field("take_profit", &OrderParams::take_profit),
        field("time_in_force", &OrderParams::time_in_force), field("comment", &OrderParams::comment),
        field("modify_target", &OrderParams::modify_target), field("position_id", &OrderParams::position_id),
        field("order_id", &OrderParams::order_id), field("new_price", &OrderParams::new_price),
        field("new_stop_loss", &OrderParams::new_stop_loss), field("new_take_profit", &OrderParams::new_take_profit),
        field("partial_quantity", &OrderParams::partial_quantity));
};

Result<trademanager::OrderParamsArgument> Codec<trademanager::OrderParamsArgument>::read(const Json& value) {
    constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(RecordTraits<OrderParams>::fields)>>;
    // The record reader names the record only for a short array; a long one
    // is refused the same way.
    if (value.is_array() && value.size() != count)
        return tl::make_unexpected(
            fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                        RecordTraits<OrderParams>::name, count));
    auto params = json::read<OrderParams>(value);
    if (!params) return tl::make_unexpected(std::move(params.error()));
    return trademanager::OrderParamsArgument{std::move(*params)};
}

}  // namespace quintavo::json

namespace quintavo::trademanager {

namespace {

std::string lower(std::string_view word) {
    std::string out(word);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<Side> side_of(const std::string& word) {
    if (word == "buy" || word == "long") return Side::Long;
    if (word == "sell" || word == "short") return Side::Short;
    return std::nullopt;
}

std::optional<OrderType> order_type_of(const std::string& word) {
    static constexpr std::pair<std::string_view, OrderType> kWords[] = {
        {"market", OrderType::Market},
        {"limit", OrderType::Limit},
        {"stop", OrderType::Stop},
        {"stop_limit", OrderType::StopLimit},
        {"close", OrderType::Close},
        {"cancel", OrderType::Cancel},
        {"modify_price", OrderType::ModifyPrice},
        {"modify_comprehensive", OrderType::ModifyPrice},
        {"modify_sl", OrderType::ModifyStopLoss},
        {"modify_tp", OrderType::ModifyTakeProfit},
        {"partial", OrderType::Partial},
    };
    for (const auto& [text, type] : kWords)
        if (word == text) return type;
    return std::nullopt;
}

std::optional<ModifyTarget> target_of(const std::string& word) {
    if (word == "position") return ModifyTarget::Position;
    if (word == "pending_order") return ModifyTarget::PendingOrder;
    return std::nullopt;
}

}  // namespace

tl::expected<OrderRequest, std::string> build_order_request(const OrderParams& p) {
    const auto side = side_of(lower(p.side));
    if (!side) return refuse(fmt::format("Invalid side: {}. Use 'long' or 'short'", p.side));
    const auto order_word = lower(p.order);
    const auto order_type = order_type_of(order_word);
    if (!order_type) return refuse(fmt::format("Invalid order type: {}", p.order));
    std::optional<ModifyTarget> target;
    if (p.modify_target) {
        target = target_of(lower(*p.modify_target));
        if (!target)
            return refuse(
                fmt::format("Invalid modify target: {}. Use 'position' or 'pending_order'", *p.modify_target));
    } else if (order_word.starts_with("modify")) {
        log_line("❌ Backend: modify_target is None for modify operation!");
        return refuse("Modify operations require modify_target parameter (position or pending_order)");
    }
    OrderRequest r;
    r.symbol = p.symbol;
    r.side = *side;
    r.order_type = *order_type;
    r.quantity = p.quantity;
    r.price = p.price;
    r.stop_loss = p.stop_loss;
    r.take_profit = p.take_profit;
    r.time_in_force = p.time_in_force;
    r.comment = p.comment;
    r.order_id = p.order_id;
    r.position_id = p.position_id;
    r.new_price = p.new_price;
    r.new_stop_loss = p.new_stop_loss;
    r.new_take_profit = p.new_take_profit;
    r.modify_target = target;
    r.partial_quantity = p.partial_quantity;
    return r;
}

std::string order_submitted_text(const OrderParams& p) {
    return fmt::format("{} {} order submitted: {} {}", p.order, p.side, plain_number(p.quantity), p.symbol);
}

// The handle keeps the trade manager alive until the execution ends, even
// when its connection is switched meanwhile.
async::Task<ExecutionOutcome> order_task(std::shared_ptr<TradeManager> trade_manager, OrderSenderPtr sender,
                                         OrderRequest request) {
    auto send_times = trade_manager ? trade_manager->market_send_times : nullptr;
    auto outcome = co_await execute_order(std::move(sender), std::move(request), std::move(send_times));
    if (!outcome) logf("❌ Order error: {}", outcome.error());
    co_return outcome;
}

}  // namespace quintavo::trademanager
