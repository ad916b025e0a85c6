/*
 * Turns a trade manager request into the single wire message that carries it, or into a refusal
 * text, and queues that message for the connection's writer. build_order_message picks the message
 * type and command word from the order type and touches no service state. TcpService::send_order
 * runs it before taking the state lock, then queues the message and registers the order with
 * order_fates_ in one locked step. That registration is what later lets a broker answer, which
 * carries no number of ours, be matched to its order by position.
 */
#include "account/connect/tcp/order_requests.h"

#include <charconv>

#include "account/connect/tcp/tcp_service.h"
#include "account/trademanager/records_json.h"


namespace quintavo::connect {

namespace tm = quintavo::trademanager;

namespace {

using tm::ModifyTarget;
using tm::OrderType;

// The trailing space is part of the prefix, so what follows it must start directly with the
// number.
constexpr std::string_view kClosePrefix = "Close position ";

tl::unexpected<std::string> refuse(std::string_view text) { return tl::make_unexpected(std::string(text)); }

std::string side_word(tm::Side side) { return side == tm::Side::Short ? "sell" : "buy"; }

// "Close position " and an unsigned decimal (one leading "+" allowed) that
// fits 64 bits, nothing else.
std::optional<std::uint64_t> close_position_id(const std::optional<std::string>& comment) {
    // "Close position +42" gives 42. "Close position 42 " is refused because parsing stops before
    // the trailing space, and 18446744073709551616 because it is one past the 64-bit maximum.
    if (!comment || !comment->starts_with(kClosePrefix)) return std::nullopt;
    std::string_view digits(*comment);
    digits.remove_prefix(kClosePrefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Only one "+" was removed, so "++7" fails here on its second sign; a minus sign and an empty
    // rest fail here too.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

// The fields are filled by position, and the order type and the command are both strings: swapped
// arguments would still compile.
TcpPlaceOrder place_order(const tm::OrderRequest& r, std::string order_type, std::string command) {
    return TcpPlaceOrder{r.symbol, side_word(r.side), std::move(order_type), r.quantity, r.price,
                         r.stop_loss, r.take_profit, std::move(command)};
}

// Addressed to the position or to the pending order, with the request's
// three new values whichever it is.
TcpModifyOrder modify(const tm::OrderRequest& r, bool to_position, std::string command) {
    // The id that is not addressed is cleared even when the request carries both, so the message
    // never names two targets.
    return TcpModifyOrder{to_position ? std::nullopt : r.order_id,
                          to_position ? r.position_id : std::nullopt,
                          r.symbol,
                          std::move(command),
                          r.new_price,
                          r.new_stop_loss,
                          r.new_take_profit};
}

TcpModifyOrder modify_price(const tm::OrderRequest& r) {
    // An unset target compares unequal to Position and so means the pending order; position_id is
    // not consulted here, unlike in modify_protection.
    const bool to_position = r.modify_target == ModifyTarget::Position;
    const bool with_protection = r.new_stop_loss || r.new_take_profit;
    if (to_position) return modify(r, true, with_protection ? "modify_position_comprehensive" : "modify_position_sl");
    return modify(r, false, with_protection ? "modify_order_comprehensive" : "modify_order_price");
}

// Stop loss and take profit: an explicit target decides, otherwise a
// position id means the position.
TcpModifyOrder modify_protection(const tm::OrderRequest& r, std::string_view what) {
    // With no target and position_id 7, "sl" becomes "modify_position_sl"; with an explicit target
    // other than Position, the same request becomes "modify_order_sl" and drops the 7.
    const bool to_position =
        r.modify_target ? *r.modify_target == ModifyTarget::Position : r.position_id.has_value();
    return modify(r, to_position, fmt::format("modify_{}_{}", to_position ? "position" : "order", what));
}

}  // namespace

tl::expected<BinaryMessage, std::string> build_order_message(const tm::OrderRequest& r) {
    switch (r.order_type) {
        case OrderType::Market:
            return place_order(r, "market", r.side == tm::Side::Short ? "direct_sell" : "direct_buy");
        case OrderType::Limit: return place_order(r, "limit", "place_order");
        case OrderType::Stop: return place_order(r, "stop", "place_order");
        case OrderType::StopLimit: return place_order(r, "stop_limit", "place_order");
        case OrderType::Close: {
            // The position to close is read from the comment text; the request's position_id plays
            // no part in this case.
            const auto id = close_position_id(r.comment);
            if (!id) return refuse("Invalid close position request - missing position ID");
            return TcpClosePosition{*id, r.symbol, r.side == tm::Side::Short ? "close_sell" : "close_buy"};
        }
        case OrderType::Cancel:
            if (!r.order_id) return refuse("Invalid cancel order request - missing order ID");
            return TcpCancelOrder{*r.order_id, r.symbol, "cancel_order"};
        case OrderType::Partial:
            if (!r.position_id) return refuse("Invalid partial close request - missing position ID");
            // The modify message has no field for the quantity to close; the
            // server would have to guess it, so nothing is sent.
            return refuse("Partial close is not supported over TCP - the protocol carries no quantity to close");
        case OrderType::ModifyPrice: return modify_price(r);
        case OrderType::ModifyStopLoss: return modify_protection(r, "sl");
        case OrderType::ModifyTakeProfit: return modify_protection(r, "tp");
        default: break;
    }
    return refuse("Unsupported order type for TCP");
}

async::Task<tl::expected<std::string, std::string>> TcpService::send_order(tm::OrderRequest request) {
    if (!is_authenticated()) co_return refuse("TCP connection not authenticated");
    auto message = build_order_message(request);
    if (!message) co_return tl::make_unexpected(std::move(message.error()));
    // Described before the message is moved into the channel below, since the description is read
    // from its fields.
    auto order = describe_order(*message, trademanager::variant_name(request.order_type));
    const auto now = std::chrono::steady_clock::now();
    {
        // Queued and awaited under one lock: the answers come in the order
        // the orders are put, and a session ending now tells this one too.
        std::lock_guard lock(state_mutex_);
        // Checked again because the session may have ended since the first check, which ran under
        // a lock of its own.
        if (!is_authenticated_) co_return refuse("TCP connection not authenticated");
        if (!outbound_tx_) co_return refuse("Outbound channel not available");
        // Numbers start at 1, as 0 marks an outbound message that is no order. last_order_seq_
        // advances only after a successful send, so a failed one uses up no number and leaves no
        // order waiting for an answer.
        const auto seq = last_order_seq_ + 1;
        if (!outbound_tx_->send(Outbound{std::move(*message), now, seq}))
            co_return tl::make_unexpected(fmt::format("Order send failed: {}", async::kChannelClosed));
        last_order_seq_ = seq;
        order_fates_.queued(seq, std::move(order), now);
    }
    co_return std::string(kOrderSent);
}

}  // namespace quintavo::connect
