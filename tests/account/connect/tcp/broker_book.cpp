#include "broker_book.h"

#include <algorithm>

#include <fmt/format.h>

namespace quintavo::testing {

using namespace connect;

namespace {

WireSide side_of(std::string_view word) { return word == "sell" ? WireSide::Short : WireSide::Long; }

PendingOrderKind kind_of(std::string_view word) {
    if (word == "stop") return PendingOrderKind::Stop;
    if (word == "stop_limit") return PendingOrderKind::StopLimit;
    return PendingOrderKind::Limit;
}

template <class List, class Id>
auto find_id(List& list, Id id, std::uint64_t (*of)(const typename List::value_type&)) {
    return std::find_if(list.begin(), list.end(), [&](const auto& item) { return of(item) == id; });
}

std::uint64_t position_of(const LivePosition& p) { return p.position_id; }
std::uint64_t order_of(const PendingOrder& o) { return o.order_id; }

void set_if(std::optional<double>& field, const std::optional<double>& value) {
    if (value) field = value;
}

}  // namespace

ClosedPositionsBroadcast BrokerBook::closed_batch(std::uint64_t number, std::vector<ClosedPosition> batch,
                                                  bool should_clear) {
    const auto total = accounts_[number].closed.size();
    return ClosedPositionsBroadcast{number, std::move(batch), total, ++clock_, should_clear};
}

std::vector<BinaryMessage> BrokerBook::lists(std::uint64_t number) {
    auto& a = accounts_[number];
    std::vector<BinaryMessage> out;
    out.push_back(PositionBroadcast{PositionBroadcastMessage{"live", number, a.positions, 0, 0, ++clock_, clock_}});
    out.push_back(PendingOrdersBroadcast{"live", number, a.orders, ++clock_, clock_});
    for (const auto& [currency, balance] : a.balances)
        out.push_back(AccountBalanceBroadcast{
            AccountBalanceBroadcastMessage{"live", number, balance, balance, 0, balance, 0, 0, currency, ++clock_, false}});
    return out;
}

std::vector<BinaryMessage> BrokerBook::snapshot(std::uint64_t number) {
    auto out = lists(number);
    out.push_back(closed_batch(number, accounts_[number].closed, true));
    return out;
}

std::vector<BinaryMessage> BrokerBook::refused(BookOrder order, std::uint32_t code, std::string reason) {
    order.accepted = false;
    order.reason = reason;
    read_.push_back(std::move(order));
    BinaryMessage response = TcpOrderResponse{false, reason, std::nullopt, std::nullopt, ++clock_, std::nullopt};
    BinaryMessage error = Error{code, std::move(reason), clock_};
    if (error_first_) return {std::move(error), std::move(response)};
    return {std::move(response), std::move(error)};
}

std::vector<BinaryMessage> BrokerBook::accepted(BookOrder order, std::uint64_t number, std::string text,
                                                std::optional<std::uint64_t> id, bool closed) {
    order.accepted = true;
    read_.push_back(std::move(order));
    std::vector<BinaryMessage> out{TcpOrderResponse{true, std::move(text), std::nullopt, id, ++clock_, std::nullopt}};
    for (auto& m : lists(number)) out.push_back(std::move(m));
    if (closed) out.push_back(closed_batch(number, {accounts_[number].closed.back()}, false));
    return out;
}

std::vector<BinaryMessage> BrokerBook::close(std::uint64_t number, std::uint64_t position_id, CloseReason reason) {
    auto& a = accounts_[number];
    auto it = find_id(a.positions, position_id, position_of);
    const double price = prices_.count(it->symbol) ? prices_[it->symbol] : it->current_price;
    const double sign = it->side == WireSide::Long ? 1 : -1;
    const double pnl = (price - it->entry_price) * it->quantity * sign;
    a.closed.push_back(ClosedPosition{it->position_id, number, it->symbol, it->side, it->quantity, it->entry_price,
                                      price, pnl, 0, 0, it->stop_loss, it->take_profit, it->opened_at, ++clock_,
                                      reason, ""});
    if (!a.balances.empty()) a.balances.begin()->second += pnl;
    a.positions.erase(it);
    return {};
}

std::vector<BinaryMessage> BrokerBook::apply(std::uint64_t number, const BinaryMessage& message) {
    BookOrder order{number, message};
    if (refuse_next_ && (!refuse_which_ || refuse_which_(message))) {
        auto error = std::exchange(refuse_next_, std::nullopt);
        refuse_which_ = nullptr;
        return refused(std::move(order), error->code, error->message);
    }
    auto& a = accounts_[number];
    if (const auto* place = std::get_if<TcpPlaceOrder>(&message)) {
        if (!prices_.count(place->symbol))
            return refused(std::move(order), 404, fmt::format("Symbol {} is not traded", place->symbol));
        const auto id = next_id_++;
        if (place->order_type == "market") {
            const double price = prices_[place->symbol];
            a.positions.push_back(LivePosition{id, number, place->symbol, side_of(place->side), place->quantity, price,
                                               price, 0, 0, 0, place->stop_loss, place->take_profit, std::nullopt,
                                               std::nullopt, ++clock_, clock_, 0, price});
        } else {
            a.orders.push_back(PendingOrder{id, number, place->symbol, kind_of(place->order_type), side_of(place->side),
                                            place->quantity, place->price, place->stop_loss, place->take_profit,
                                            PendingOrderStatus::Working, ++clock_, std::nullopt, ""});
        }
        return accepted(std::move(order), number, "Order accepted", id, false);
    }
    if (const auto* cancel = std::get_if<TcpCancelOrder>(&message)) {
        auto it = find_id(a.orders, cancel->order_id, order_of);
        if (it == a.orders.end())
            return refused(std::move(order), 404, fmt::format("Order {} not found", cancel->order_id));
        a.orders.erase(it);
        return accepted(std::move(order), number, "Order cancelled", cancel->order_id, false);
    }
    if (const auto* close_request = std::get_if<TcpClosePosition>(&message)) {
        if (find_id(a.positions, close_request->position_id, position_of) == a.positions.end())
            return refused(std::move(order), 404, fmt::format("Position {} not found", close_request->position_id));
        close(number, close_request->position_id, CloseReason::Manual);
        return accepted(std::move(order), number, "Position closed", close_request->position_id, true);
    }
    if (const auto* modify = std::get_if<TcpModifyOrder>(&message)) {
        if (modify->command.starts_with("modify_position")) {
            auto it = modify->position_id ? find_id(a.positions, *modify->position_id, position_of) : a.positions.end();
            if (it == a.positions.end())
                return refused(std::move(order), 404,
                               fmt::format("Position {} not found", modify->position_id.value_or(0)));
            set_if(it->stop_loss, modify->new_stop_loss);
            set_if(it->take_profit, modify->new_take_profit);
            return accepted(std::move(order), number, "Position modified", it->position_id, false);
        }
        auto it = modify->order_id ? find_id(a.orders, *modify->order_id, order_of) : a.orders.end();
        if (it == a.orders.end())
            return refused(std::move(order), 404, fmt::format("Order {} not found", modify->order_id.value_or(0)));
        set_if(it->price, modify->new_price);
        set_if(it->stop_loss, modify->new_stop_loss);
        set_if(it->take_profit, modify->new_take_profit);
        return accepted(std::move(order), number, "Order modified", it->order_id, false);
    }
    return refused(std::move(order), 400, "Unknown order message");
}

std::vector<BinaryMessage> BrokerBook::fill(std::uint64_t number, std::uint64_t order_id) {
    auto& a = accounts_[number];
    auto it = find_id(a.orders, order_id, order_of);
    if (it == a.orders.end()) return {};
    const double price = it->price.value_or(prices_[it->symbol]);
    a.positions.push_back(LivePosition{it->order_id, number, it->symbol, it->side, it->quantity, price, price, 0, 0, 0,
                                       it->stop_loss, it->take_profit, std::nullopt, std::nullopt, ++clock_, clock_, 0,
                                       price});
    a.orders.erase(it);
    return lists(number);
}

std::vector<BinaryMessage> BrokerBook::stop_out(std::uint64_t number, std::uint64_t position_id) {
    auto& a = accounts_[number];
    if (find_id(a.positions, position_id, position_of) == a.positions.end()) return {};
    close(number, position_id, CloseReason::StopLoss);
    auto out = lists(number);
    out.push_back(closed_batch(number, {a.closed.back()}, false));
    return out;
}

}  // namespace quintavo::testing
