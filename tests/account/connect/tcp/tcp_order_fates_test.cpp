// What the page is told of each order sent over the connection: the
// broker's answer (a TcpOrderResponse, and an Error beside a refusal, before
// or after it), "not confirmed" once the answer is overdue or the session
// ends first, and "not sent" for an order the writer never wrote.
#include <gtest/gtest.h>

#include <thread>

#include "tcp_fixture.h"

namespace quintavo::testing {
namespace {

using namespace connect;

class OrderFatesTest : public TcpConnectionTest {
protected:
    void log_in(TcpTimings timings = scaled_timings()) {
        start(timings);
        ASSERT_TRUE(wait_for_line("✅ TCP: Connected successfully"));
    }
    void send(double quantity) {
        auto sent = async::block_on(async::runtime(), service->send_order(market_buy(quantity)));
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_TRUE(server.wait_until([&](const auto& frames) {
            for (const auto& f : frames)
                if (const auto* p = std::get_if<TcpPlaceOrder>(&f.message); p && p->quantity == quantity) return true;
            return false;
        })) << "order " << quantity << " reaches the broker";
    }
    std::vector<Json> reports() const {
        std::vector<Json> out;
        for (const auto& e : sink->named("order_update")) out.push_back(e.payload);
        return out;
    }
    // Once `n` reports have come, and nothing more for a while.
    std::vector<Json> reports_settled(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return reports().size() >= n; })) << "reports so far: " << Json(reports()).dump();
        std::this_thread::sleep_for(100ms);
        return reports();
    }
};

struct Told {
    double quantity;
    const char* status;
    const char* reason;
};

struct AnswerCase {
    const char* name;
    std::vector<BinaryMessage> answers;  // to two market orders, of quantities 1 and 2
    std::vector<Told> told;
};

TcpOrderResponse response(bool success, std::string message) {
    return TcpOrderResponse{success, std::move(message), std::nullopt, std::nullopt, 0, std::nullopt};
}

class OrderAnswerTest : public OrderFatesTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OrderAnswerTest, EachOrderIsToldOnceWithTheBrokersReason) {
    ASSERT_NO_FATAL_FAILURE(log_in());
    ASSERT_NO_FATAL_FAILURE(send(1));
    ASSERT_NO_FATAL_FAILURE(send(2));
    for (const auto& answer : GetParam().answers) server.send(answer);
    const auto seen = reports_settled(GetParam().told.size());
    ASSERT_EQ(seen.size(), GetParam().told.size()) << Json(seen).dump();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].dump());
        EXPECT_EQ(seen[i]["quantity"], GetParam().told[i].quantity);
        EXPECT_EQ(seen[i]["status"], GetParam().told[i].status);
        EXPECT_EQ(seen[i]["reason"], GetParam().told[i].reason);
        EXPECT_EQ(seen[i]["command"], "direct_buy");
        EXPECT_EQ(seen[i]["symbol"], "EURUSD");
        EXPECT_EQ(seen[i]["order_type"], "Market");
    }
    // No answer, whatever it says, ends the session.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_FALSE(service->auth_failed());
    EXPECT_TRUE(service->is_authenticated());
    EXPECT_EQ(service->orders_awaiting_answer(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OrderAnswerTest,
    ::testing::Values(
        AnswerCase{"BothAccepted",
                   {response(true, "Order accepted"), response(true, "Order accepted")},
                   {{1, "Accepted", "Order accepted"}, {2, "Accepted", "Order accepted"}}},
        AnswerCase{"ErrorBeforeItsResponse",
                   {Error{404, "Order 12345001 not found", 0}, response(false, "Refused"), response(true, "Done")},
                   {{1, "Rejected", "Order 12345001 not found"}, {2, "Accepted", "Done"}}},
        AnswerCase{"ErrorAfterItsResponse",
                   {response(false, "Position 9 not found"), Error{404, "Position 9 not found", 0},
                    response(true, "Done")},
                   {{1, "Rejected", "Position 9 not found"}, {2, "Accepted", "Done"}}},
        AnswerCase{"ResponsesAlone",
                   {response(false, "Market closed"), response(false, "Insufficient margin")},
                   {{1, "Rejected", "Market closed"}, {2, "Rejected", "Insufficient margin"}}},
        AnswerCase{"ErrorsOfBothFirst",
                   {Error{404, "first", 0}, Error{404, "second", 0}, response(false, "x"), response(false, "y")},
                   {{1, "Rejected", "first"}, {2, "Rejected", "second"}}},
        // Mid-session an Error about authentication refuses an order; it
        // refuses no credentials.
        AnswerCase{"AuthenticationLevelMidSession",
                   {Error{403, "Authentication level too low for this instrument", 0}, response(false, "Refused"),
                    response(true, "Done")},
                   {{1, "Rejected", "Authentication level too low for this instrument"}, {2, "Accepted", "Done"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A broker that answers orders and leaves one unanswered past the limit:
// the page is told it is not confirmed, and its late answer after that.
TEST_F(OrderFatesTest, AnOrderUnansweredPastTheLimitIsToldNotConfirmedThenItsLateAnswer) {
    auto timings = scaled_timings();
    timings.order_answer_limit = 150ms;
    ASSERT_NO_FATAL_FAILURE(log_in(timings));
    ASSERT_NO_FATAL_FAILURE(send(1));
    server.send(response(true, "Order accepted"));
    ASSERT_NO_FATAL_FAILURE(send(2));
    auto seen = reports_settled(2);
    ASSERT_EQ(seen.size(), 2u) << Json(seen).dump();
    EXPECT_EQ(seen[1]["quantity"], 2);
    EXPECT_EQ(seen[1]["status"], "NotConfirmed");
    EXPECT_EQ(seen[1]["reason"],
              "No answer from the broker within 150ms; the account's lists will show whether it was executed");
    server.send(response(true, "Order accepted"));
    seen = reports_settled(3);
    ASSERT_EQ(seen.size(), 3u) << Json(seen).dump();
    EXPECT_EQ(seen[2]["quantity"], 2);
    EXPECT_EQ(seen[2]["status"], "Accepted");
}

// A broker not seen to answer orders (it may report through its broadcasts
// only): nothing is told overdue. When its session ends, an order is told
// not confirmed unless the broker, having read it, went on answering
// heartbeats for the answer limit without answering it (then it is left to
// the broadcasts and the next login's lists). Order 1 is read (a heartbeat
// queued after it is answered) before the broker stops answering
// heartbeats; order 2 is sent after that; then the session ends.
struct UnansweredCase {
    const char* name;
    std::chrono::milliseconds answer_limit;
    std::size_t pongs_after_order_1;  // heartbeats answered after it was sent, at 200 ms apart
    std::vector<double> told;         // the quantities told not confirmed
};

class UnansweredOrderTest : public OrderFatesTest, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredOrderTest, AtTheSessionsEndOnlyOrdersLeftToTheBroadcastsGoUntold) {
    auto timings = scaled_timings();
    timings.order_answer_limit = GetParam().answer_limit;
    ASSERT_NO_FATAL_FAILURE(log_in(timings));
    ASSERT_NO_FATAL_FAILURE(send(1));
    // The first answer counted may be that of a heartbeat sent before the order.
    const auto pings = sink->named("ping_update").size();
    ASSERT_TRUE(eventually([&] { return sink->named("ping_update").size() >= pings + GetParam().pongs_after_order_1; }));
    server.set_answer_pings(false);
    ASSERT_NO_FATAL_FAILURE(send(2));
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(reports().empty()) << Json(reports()).dump();
    server.close_connection();
    const auto seen = reports_settled(GetParam().told.size());
    ASSERT_EQ(seen.size(), GetParam().told.size()) << Json(seen).dump();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].dump());
        EXPECT_EQ(seen[i]["quantity"], GetParam().told[i]);
        EXPECT_EQ(seen[i]["status"], "NotConfirmed");
        EXPECT_EQ(seen[i]["reason"],
                  "The broker session ended before its answer; the next login's lists show whether it was executed");
    }
}

INSTANTIATE_TEST_SUITE_P(
    NeverAnswered, UnansweredOrderTest,
    ::testing::Values(
        // The second answer shows order 1 read; the fourth's heartbeat was
        // sent 400 ms after the second's, well past the limit after that
        // answer: order 1 is the broadcasts'.
        UnansweredCase{"KeptReadingPastTheLimit", 50ms, 4, {2}},
        // Read, but the session ended long before the limit: a broker that
        // answers orders may not have had the time, so both are told.
        UnansweredCase{"EndedWithinTheLimit", 10s, 2, {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// An order the writer took but could not write (its stream was gone) never
// reached the broker: when the session ends it is told not sent.
TEST_F(OrderFatesTest, AnOrderTheWriterNeverWroteIsToldNotSentWhenTheSessionEnds) {
    auto timings = scaled_timings();
    timings.heartbeat_interval = 10s;  // no heartbeat takes the order's place
    timings.inactivity_limit = 30s;
    ASSERT_NO_FATAL_FAILURE(log_in(timings));
    // The first heartbeat, sent right after the login, is the last message
    // before the next heartbeat in 10 s: once the broker has read it the
    // writer waits on an empty channel, and the order is the next message
    // it takes.
    ASSERT_TRUE(server.wait_until([](const auto& frames) { return count_of<Ping>(frames) == 1; }))
        << "the first heartbeat is written";
    auto taken = TcpServiceTestAccess::take_write_half(*service);
    auto sent = async::block_on(async::runtime(), service->send_order(market_buy(3)));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(wait_for_line("❌ ULTRA TCP Writer: No stream available"));
    taken.reset();  // the server sees the sending side shut and closes
    const auto seen = reports_settled(1);
    ASSERT_EQ(seen.size(), 1u) << Json(seen).dump();
    EXPECT_EQ(seen[0]["status"], "Rejected");
    EXPECT_EQ(seen[0]["reason"], "Not connected: the broker session ended before the order was sent");
    EXPECT_EQ(count_of<TcpPlaceOrder>(server.received()), 0u);
}

}  // namespace
}  // namespace quintavo::testing
