#pragma once
// The orders of one broker session that wait for the broker's answer, and
// what the page is told of each: the broker's acceptance or refusal
// (TcpOrderResponse, or an Error while the order waits), or "not
// confirmed" when the session ends first or the answer is overdue. An
// order is never resent; the next login's lists are the truth.
//
// Answers come in the order the orders were written, one per order. A
// refusal may come as an Error beside its TcpOrderResponse, before it or
// right after it; it is told once. A broker that has never answered an
// order (it reports outcomes through its broadcasts only) is taken to have
// an order once it has answered a heartbeat queued after it: when its
// session ends, only the orders it cannot have read are told.
//
// Not thread-safe: the service calls it under its state lock and emits the
// reports it returns after releasing it.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "account/connect/tcp/binary_message.h"
#include "core/async/timer.h"
#include "core/json.h"

namespace quintavo::connect {

// The payload of one "order_update" report of an order's fate.
using OrderReport = Json;

inline constexpr std::string_view kFateAccepted = "Accepted";
inline constexpr std::string_view kFateRejected = "Rejected";
inline constexpr std::string_view kFateNotConfirmed = "NotConfirmed";

// What names an order to the page: its request kind, command word, symbol,
// side, quantity, and the order or position it addresses.
[[nodiscard]] Json describe_order(const BinaryMessage& message, std::string_view order_type);

class OrderFates {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // An order message put into the outbound channel as number `seq`.
    void queued(std::uint64_t seq, Json order, Instant at);
    // The writer has taken every order up to `seq` out of the channel.
    void taken(std::uint64_t seq);
    // A heartbeat queued after every order up to `last_order_seq`.
    void ping_queued(std::uint64_t last_order_seq) { ping_marks_.push_back(last_order_seq); }

    std::vector<OrderReport> on_response(const TcpOrderResponse& response);
    std::vector<OrderReport> on_error(const Error& error);
    void on_pong();
    // Known from an earlier service of the same broker.
    void set_broker_answers_orders() { answers_orders_ = true; }
    // Orders of a broker that answers orders, unanswered for `limit`.
    std::vector<OrderReport> overdue(Instant now, async::Duration limit);
    // The session has ended: every order still waiting is told, and the
    // session's marks are cleared. The service's knowledge that its broker
    // answers orders stays.
    std::vector<OrderReport> session_ended();

    [[nodiscard]] std::size_t waiting() const { return waiting_.size(); }
    [[nodiscard]] bool broker_answers_orders() const { return answers_orders_; }

private:
    enum class Told { Nothing, NotConfirmed, Refused };
    struct Waiting {
        std::uint64_t seq = 0;
        Json order;
        Instant put_at;
        Told told = Told::Nothing;
        bool delivered = false;  // a heartbeat queued after it has been answered
    };

    std::deque<Waiting> waiting_;
    std::deque<std::uint64_t> ping_marks_;
    std::uint64_t taken_ = 0;
    bool answers_orders_ = false;
    // A TcpOrderResponse has just refused an order no Error had refused: an
    // Error right after it is that refusal's, not the next order's.
    bool refusal_may_repeat_ = false;
};

}  // namespace quintavo::connect
