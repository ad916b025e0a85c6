#include "account/connect/tcp/order_fates.h"

#include <algorithm>

#include "account/connect/tcp/connection_manager.h"
#include "core/log.h"
#include "core/time_utils.h"

namespace quintavo::connect {

namespace {

Json id_text(const std::optional<std::uint64_t>& id) { return id ? Json(std::to_string(*id)) : Json(nullptr); }

Json level(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

OrderReport report(const Json& order, std::string_view status, std::string reason) {
    Json out = order;
    out["status"] = status;
    out["reason"] = std::move(reason);
    out["provider"] = "zephrel";
    out["timestamp"] = time_utils::now_millis();
    return out;
}

}  // namespace

Json describe_order(const BinaryMessage& message, std::string_view order_type) {
    Json order = {{"order_type", order_type}};
    if (const auto* place = std::get_if<TcpPlaceOrder>(&message)) {
        order["command"] = place->command;
        order["symbol"] = place->symbol;
        order["side"] = place->side;
        order["quantity"] = place->quantity;
        order["price"] = level(place->price);
        order["stop_loss"] = level(place->stop_loss);
        order["take_profit"] = level(place->take_profit);
        order["order_id"] = nullptr;
        order["position_id"] = nullptr;
    } else if (const auto* cancel = std::get_if<TcpCancelOrder>(&message)) {
        order["command"] = cancel->command;
        order["symbol"] = cancel->symbol;
        order["order_id"] = std::to_string(cancel->order_id);
        order["position_id"] = nullptr;
    } else if (const auto* close = std::get_if<TcpClosePosition>(&message)) {
        order["command"] = close->command;
        order["symbol"] = close->symbol;
        order["order_id"] = nullptr;
        order["position_id"] = std::to_string(close->position_id);
    } else if (const auto* modify = std::get_if<TcpModifyOrder>(&message)) {
        order["command"] = modify->command;
        order["symbol"] = modify->symbol;
        order["order_id"] = id_text(modify->order_id);
        order["position_id"] = id_text(modify->position_id);
        order["new_price"] = level(modify->new_price);
        order["new_stop_loss"] = level(modify->new_stop_loss);
        order["new_take_profit"] = level(modify->new_take_profit);
    }
    return order;
}

void OrderFates::queued(std::uint64_t seq, Json order, Instant at) {
    waiting_.push_back(Waiting{seq, std::move(order), at});
}

void OrderFates::taken(std::uint64_t seq) { taken_ = std::max(taken_, seq); }

std::vector<OrderReport> OrderFates::on_response(const TcpOrderResponse& response) {
    answers_orders_ = true;
    refusal_may_repeat_ = false;
    if (waiting_.empty()) {
        logf("⚠️ ULTRA TCP: Order response without a waiting order: {}", response.message);
        return {};
    }
    Waiting order = std::move(waiting_.front());
    waiting_.pop_front();
    if (response.success) return {report(order.order, kFateAccepted, response.message)};
    if (order.told == Told::Refused) return {};
    refusal_may_repeat_ = true;
    return {report(order.order, kFateRejected, response.message)};
}

std::vector<OrderReport> OrderFates::on_error(const Error& error) {
    if (std::exchange(refusal_may_repeat_, false)) return {};
    // The oldest order waiting that no Error has refused yet: answers come
    // in order, so an Error answers the order its TcpOrderResponse will.
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.told != Told::Refused; });
    if (it == waiting_.end()) return {};
    it->told = Told::Refused;
    auto out = report(it->order, kFateRejected, error.message);
    out["code"] = error.code;
    return {std::move(out)};
}

void OrderFates::on_pong(Instant now) {
    if (ping_marks_.empty()) return;
    const auto mark = ping_marks_.front();
    ping_marks_.pop_front();
    for (auto& w : waiting_) {
        if (w.seq > mark.last_order_seq) break;
        if (!w.read_by) w.read_by = now;
        // The broker kept reading for the whole limit after it had read this
        // one: a broker that answers orders would have answered it.
        else if (mark.at >= *w.read_by + answer_limit_) w.outlived_limit = true;
    }
    // A broker that never answers keeps no list: the orders left to its
    // broadcasts beyond a bound are forgotten, oldest first. They stay while
    // it may yet answer them.
    constexpr std::size_t kKeptUnanswered = 1000;
    if (answers_orders_) return;
    while (waiting_.size() > kKeptUnanswered && waiting_.front().outlived_limit) waiting_.pop_front();
}

std::vector<OrderReport> OrderFates::overdue(Instant now) {
    std::vector<OrderReport> out;
    if (!answers_orders_) return out;
    const auto limit = answer_limit_;
    for (auto& w : waiting_) {
        if (w.put_at + limit > now) break;  // later ones were put later
        if (w.told != Told::Nothing) continue;
        w.told = Told::NotConfirmed;
        out.push_back(report(w.order, kFateNotConfirmed,
                             fmt::format("No answer from the broker within {}; the account's lists will show "
                                         "whether it was executed",
                                         format_duration(limit))));
    }
    return out;
}

std::vector<OrderReport> OrderFates::session_ended() {
    std::vector<OrderReport> out;
    for (auto& w : waiting_) {
        if (w.told != Told::Nothing) continue;
        // A broker that reports through its broadcasts only has had this
        // one, and had time to show it: the next login's lists tell its
        // outcome. Any later one, read or not, is told.
        if (w.outlived_limit && !answers_orders_) continue;
        if (w.seq > taken_)
            out.push_back(report(w.order, kFateRejected,
                                 "Not connected: the broker session ended before the order was sent"));
        else
            out.push_back(report(w.order, kFateNotConfirmed,
                                 "The broker session ended before its answer; the next login's lists show whether "
                                 "it was executed"));
    }
    waiting_.clear();
    ping_marks_.clear();
    refusal_may_repeat_ = false;
    return out;
}

}  // namespace quintavo::connect
