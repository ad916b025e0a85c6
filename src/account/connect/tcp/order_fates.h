#pragma once
// The orders of one broker session that wait for the broker's answer, and
// what the page is told of each: the broker's acceptance or refusal
// (TcpOrderResponse, or an Error while the order waits), or "not
// confirmed" when the session ends first or the answer is overdue. An
// order is never resent; the next login's lists are the truth.
//
// Answers come in the order the orders were written, one per order. A
// refusal may come as an Error beside its TcpOrderResponse, before it or
// right after it; it is told once. A broker not yet seen to answer an
// order may report outcomes through its broadcasts only: an order is taken
// as read once a heartbeat queued after it is answered, and as left to the
// broadcasts once the broker has gone on answering heartbeats for the
// answer limit after that. When its session ends, every order not left to
// the broadcasts is told (the orders of the last stretch of the session,
// not every order it ever had).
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
    // A heartbeat queued at `at`, after every order up to `last_order_seq`.
    void ping_queued(std::uint64_t last_order_seq, Instant at) { ping_marks_.push_back({last_order_seq, at}); }
    // How long a broker that answers orders may take; the protocol's by default.
    void set_answer_limit(async::Duration limit) { answer_limit_ = limit; }

    std::vector<OrderReport> on_response(const TcpOrderResponse& response);
    std::vector<OrderReport> on_error(const Error& error);
    // The answer to the oldest heartbeat still unanswered, read at `now`.
    void on_pong(Instant now);
    // Known from an earlier service of the same broker.
    void set_broker_answers_orders() { answers_orders_ = true; }
    // Orders of a broker that answers orders, unanswered for the limit.
    std::vector<OrderReport> overdue(Instant now);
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
        // When the answer to a heartbeat queued after it was read: the
        // broker had read the order by then.
        std::optional<Instant> read_by;
        // A heartbeat queued the answer limit after `read_by` was answered
        // and this order was not: left to a broker's broadcasts.
        bool outlived_limit = false;
    };
    struct PingMark {
        std::uint64_t last_order_seq = 0;
        Instant at;
    };

    std::deque<Waiting> waiting_;
    std::deque<PingMark> ping_marks_;
    async::Duration answer_limit_ = std::chrono::seconds(10);
    std::uint64_t taken_ = 0;
    bool answers_orders_ = false;
    // A TcpOrderResponse has just refused an order no Error had refused: an
    // Error right after it is that refusal's, not the next order's.
    bool refusal_may_repeat_ = false;
};

}  // namespace quintavo::connect
