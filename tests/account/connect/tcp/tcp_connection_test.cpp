// The connection against the scripted broker server: login and its
// answers, the reader's endings, the back-off, the writer's batches and a
// server restart in the middle of a session.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/connect/tcp/connection.h"
#include "core/async/timer.h"
#include "data/price_tick_sink.h"
#include "tcp_fixture.h"

namespace quintavo::testing {
namespace {

using namespace connect;

// A Ping is taken as the sign of a working session because the first heartbeat goes out once the
// login is acknowledged. A Login alone would show no more than an attempt.
bool has_connected(const std::vector<ReceivedFrame>& frames, std::size_t connection) {
    for (auto& f : frames)
        if (f.connection == connection && std::holds_alternative<Ping>(f.message)) return true;
    return false;
}

// Timings of the writer's tests: neither a heartbeat nor the inactivity
// limit comes among their batches.
TcpTimings quiet_timings() {
    auto t = scaled_timings();
    // The first heartbeat still goes right after the login; it is the second that is moved out of
    // the way.
    t.heartbeat_interval = 10s;
    t.inactivity_limit = 30s;
    return t;
}

// The writer's half once the first heartbeat's batch is done: the writer
// holds it no more (it is held here and in the service only). Null when
// that never comes.
std::shared_ptr<TcpWriteHalf> idle_write_half(TcpService& service) {
    auto half = TcpServiceTestAccess::write_half(service);
    // Waiting for the count to fall to 2 means an observer is attached between batches, so the
    // first batch it reports is one the test caused.
    if (!half || !eventually([&] { return half.use_count() == 2; })) return nullptr;
    return half;
}

// Each batch the writer reports, with the moment it reported it.
struct TimedBatch {
    std::size_t frames;
    // Taken inside the observer, hence after the batch was written; it can be compared with times
    // taken before a put.
    std::chrono::steady_clock::time_point written;
};

// The observer shares ownership of the list, so a report that comes after the test has dropped its
// pointer still writes to a live object.
std::shared_ptr<Locked<std::vector<TimedBatch>>> record_batches(TcpWriteHalf& half) {
    auto batches = std::make_shared<Locked<std::vector<TimedBatch>>>();
    observe_batches(half, [batches](std::size_t frames) {
        batches->lock()->push_back({frames, std::chrono::steady_clock::now()});
    });
    return batches;
}

// Follows one good login from end to end: the order of the first frames, the account and the flag,
// the single event and the log lines.
TEST_F(TcpConnectionTest, AcceptedLoginReportsConnectedSubscribesAndTimesTheHeartbeat) {
    // Set before the start, so that it is there to be sent as soon as the login is acknowledged.
    service->set_subscription(kDefaultSubscription);
    start();
    ASSERT_TRUE(wait_for_line("✅ TCP: Connected successfully to " + server.address()));
    // This event needs an answered heartbeat, so at least three frames have reached the server
    // when it is seen.
    ASSERT_TRUE(eventually([&] { return !sink->named("ping_update").empty(); }));

    const auto first = server.received_on(1);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], BinaryMessage(Login{31, "secret"}));
    EXPECT_EQ(first[1], BinaryMessage(Subscribe{kDefaultSubscription}));
    EXPECT_TRUE(std::holds_alternative<Ping>(first[2])) << "the first heartbeat goes right after the login";

    EXPECT_TRUE(service->is_authenticated());
    EXPECT_EQ(service->authenticated_account(), 31u);
    EXPECT_TRUE(status->get());
    // The list leaves out ping_update, which has been seen by now; the one status event must stand
    // alone.
    EXPECT_EQ(event_list(), std::vector<std::string>{"global_connection_status connected"});
    EXPECT_EQ(count_lines("⚡ ULTRA TCP: Connected and authenticated successfully!"), 1u);
    EXPECT_EQ(count_lines(R"(📡 ULTRA TCP: Sending subscription for ["BTCUSDT", "ETHUSDT", "EURUSD"])"), 1u);
}

// A refusal has two texts: failure goes to the log, error_event goes to the page.
struct RefusedLogin {
    const char* name;
    LoginReply reply;
    const char* failure;
    const char* error_event;
};

class RefusedLoginTest : public TcpConnectionTest, public ::testing::WithParamInterface<RefusedLogin> {};

// Puts the success text and the error text into one string, so a test can compare either with a
// single expectation.
std::string order_outcome(TcpService& service, trademanager::OrderRequest request) {
    auto sent = async::block_on(async::runtime(), service.send_order(std::move(request)));
    return sent ? *sent : sent.error();
}

// A refused login is final. Trying the same credentials again cannot help, so the manager ends,
// whereas the faults tested further down are retried.
TEST_P(RefusedLoginTest, EndsTheManagerAfterOneAttemptAndClosesTheConnection) {
    server.set_login_reply(GetParam().reply);
    start();
    // Waited for first, because what follows is about the state after the manager has given up.
    ASSERT_TRUE(wait_for_line("🛑 TCP: Retry loop ended"));
    // An acknowledgement after the page was told the login failed opens no session.
    server.send(LoginAck{7, 0});
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; })) << "the failed session's socket is closed";
    EXPECT_FALSE(service->is_authenticated());
    EXPECT_EQ(order_outcome(*service, market_buy(1)), "TCP connection not authenticated");
    // The order was turned down inside the client; nothing of it reached the wire.
    EXPECT_EQ(count_of<TcpPlaceOrder>(server.received()), 0u);

    EXPECT_EQ(count_lines(std::string("❌ TCP: Connection failed: ") + GetParam().failure), 1u);
    EXPECT_EQ(count_lines("🔒 TCP: Authentication failed, stopping retry attempts"), 1u);
    // Compared as a whole: an extra event, or the disconnect ahead of its reason, fails here.
    EXPECT_EQ(event_list(), (std::vector<std::string>{std::string("connection_error ") + GetParam().error_event,
                                                      "global_connection_status disconnected"}));
    EXPECT_TRUE(service->auth_failed());
    EXPECT_FALSE(status->get());
    EXPECT_EQ(server.connections(), 1u) << "a refused login is not retried";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedLoginTest,
    ::testing::Values(RefusedLogin{"Error401", LoginReply::Refuse, "Authentication failed - invalid credentials",
                                   "Invalid credentials"}),
    [](const auto& info) { return std::string(info.param.name); });

// A login the broker leaves unanswered, answers too late, or cuts short by
// closing its socket has not been refused: the page is told what happened
// and the login is tried again after the back-off, until it is answered.
struct LoginFault {
    const char* name;
    // A plain function pointer; the lambdas below capture nothing and so convert to it.
    void (*arrange)(BrokerServer& server);
    const char* told;
};

class LoginFaultTest : public TcpConnectionTest, public ::testing::WithParamInterface<LoginFault> {};

// Lets the first attempt fail in the given way, then mends the server and expects the same manager
// to log in without a new start.
TEST_P(LoginFaultTest, IsToldAndTheLoginIsTriedAgainAfterTheBackOff) {
    GetParam().arrange(server);
    start();
    ASSERT_TRUE(eventually([&] { return !sink->named("connection_error").empty(); })) << "the fault is told";
    // The first event is compared, since further attempts may have failed before the server is
    // mended.
    EXPECT_EQ(sink->named("connection_error").front().payload, GetParam().told);
    // Both settings are put back whatever the fault was. An attempt already under way can still
    // fail, which is why the counts below are lower bounds.
    server.set_login_reply(LoginReply::Accept);
    server.set_login_delay(0ms);
    ASSERT_TRUE(wait_for_line("✅ TCP: Connected successfully")) << "logged in at a later attempt";
    EXPECT_GE(server.connections(), 2u);
    // 20 ms is the first step of the scaled back-off; seeing it shows that the retry waited and
    // did not follow at once.
    EXPECT_GE(count_lines("⏰ TCP: Waiting 20ms before next connection attempt"), 1u);
    EXPECT_EQ(count_lines("🛑 TCP: Retry loop ended"), 0u);
    EXPECT_EQ(count_lines("🔒 TCP: Authentication failed, stopping retry attempts"), 0u);
    // Neither a timeout nor an early close may be marked as a refusal, as that would end the
    // retries.
    EXPECT_FALSE(service->auth_failed());
    EXPECT_TRUE(status->get());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoginFaultTest,
    ::testing::Values(
        LoginFault{"Unanswered", [](BrokerServer& s) { s.set_login_reply(LoginReply::Silent); },
                   "Authentication timeout - no response from broker"},
        // The wait is 1 s here: an acknowledgement after 1.2 s comes too late.
        LoginFault{"LateAcknowledgement", [](BrokerServer& s) { s.set_login_delay(1200ms); },
                   "Authentication timeout - no response from broker"},
        LoginFault{"SocketClosedOnTheLogin", [](BrokerServer& s) { s.set_login_reply(LoginReply::Close); },
                   "Connection closed by the broker before the login was answered"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpConnectionTest, StopDuringTheLoginWaitEndsQuietly) {
    server.set_login_reply(LoginReply::Silent);
    start();
    // Once the login has arrived and is left unanswered, the client is inside its wait, which is
    // where the stop has to reach it.
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Login>(frames) == 1; }));
    async::block_on(async::runtime(), service->stop());
    // Counted right after the stop returned, without polling, so a stop that answers too early
    // fails.
    EXPECT_EQ(count_lines("🛑 TCP: Retry loop ended"), 1u) << "the manager has ended when the stop completes";

    EXPECT_EQ(count_lines("❌ TCP: Connection failed"), 0u);
    EXPECT_EQ(count_lines("🛑 TCP: Stopping connection attempts - reconnect disabled"), 1u);
    EXPECT_FALSE(service->auth_failed()) << "a stop is not a refused login";
    EXPECT_TRUE(sink->named("connection_error").empty());
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; })) << "the socket is closed";
}

TEST_F(TcpConnectionTest, StopDuringTheBackOffWaitEndsTheManager) {
    // With no listener the first attempt fails quickly and the manager goes into its back-off.
    server.stop();
    auto timings = scaled_timings();
    timings.first_retry_delay = 30s;  // far longer than the test
    // The cap is raised as well, since a wait is never longer than it; the 30 s in the expected
    // line shows that both took effect.
    timings.max_retry_delay = 30s;
    start(timings);
    ASSERT_TRUE(wait_for_line("⏰ TCP: Waiting 30s before next connection attempt"));
    async::block_on(async::runtime(), service->stop());

    EXPECT_FALSE(service->manager_running());
    EXPECT_EQ(count_lines("🛑 TCP: Stopping connection attempts - reconnect disabled"), 1u);
    // This line is written when the loop leaves by itself; a task that was simply cancelled would
    // not log it.
    EXPECT_EQ(count_lines("🛑 TCP: Retry loop ended"), 1u) << "ended on its own path, not aborted";
    EXPECT_EQ(count_lines("⚡ TCP: Immediate retry notification received"), 0u) << "a stop is not a retry";
    EXPECT_EQ(count_lines("❌ TCP: Connection failed"), 1u) << "no attempt after the stop";
}

// Keeps the prices it is given in the order they come, so the test can tell order from mere
// arrival.
class RecordingLoader final : public data::PriceTickSink {
public:
    async::Task<void> send_price_tick(std::string_view, double price, std::uint64_t) override {
        prices.lock()->push_back(price);
        co_return;
    }
    bool takes_prices_of(std::string_view) const override { return true; }  // the lookup chooses
    Locked<std::vector<double>> prices;
};

// Five hundred ticks are sent in quick succession; if each were handled by a task of its own, they
// could overtake one another.
TEST_F(TcpConnectionTest, TicksOfOneSymbolReachTheMarketManagerInArrivalOrder) {
    auto loader = std::make_shared<RecordingLoader>();
    // Other symbols get an empty list, so a price that is recorded came through the lookup for
    // EURUSD.
    service->set_app_handle(sink, [loader](std::string_view symbol) {
        return symbol == "EURUSD" ? manager::ChartLoaderList{loader} : manager::ChartLoaderList{};
    });
    start();
    ASSERT_TRUE(wait_for_line("✅ TCP: Connected successfully"));
    constexpr int kTicks = 500;
    for (int i = 0; i < kTicks; ++i) {
        const double price = i;
        // The last price and the bid are both i, while the remaining price is i + 1 and would
        // break the check below if it were forwarded.
        server.send(Tick{"EURUSD", price, price + 1, price, 0, static_cast<std::uint64_t>(i), "Forex"});
    }
    // Two prices for each tick make 1000.
    ASSERT_TRUE(eventually([&] { return loader->prices.get().size() == 2 * kTicks; }));
    // Each tick forwards its last price, then its bid.
    const auto prices = loader->prices.get();
    // Tick 7, for example, must fill places 14 and 15 with the value 7.
    for (int i = 0; i < kTicks; ++i) {
        ASSERT_EQ(prices[2 * i], i) << "tick " << i;
        ASSERT_EQ(prices[2 * i + 1], i) << "tick " << i;
    }
}

struct BadFrame {
    const char* name;
    Bytes bytes;  // sent after the login, then the connection stays open
    // Set for frames that stop short: the reader would go on waiting for the rest, so the socket
    // has to close to end it.
    bool close_after = false;
    const char* reader_line;
};

class BadFrameTest : public TcpConnectionTest, public ::testing::WithParamInterface<BadFrame> {};

// Whatever ends the reader, its own text must be logged and the connection replaced exactly once,
// although several parts of the client report the same loss.
TEST_P(BadFrameTest, EndsTheReaderWithItsTextAndReconnectsOnce) {
    start();
    // The bytes must meet a running session; sent earlier they would disturb the login instead.
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));
    // Goes around the codec, which could not produce these frames.
    server.send_raw(GetParam().bytes);
    if (GetParam().close_after) server.close_connection();

    ASSERT_TRUE(wait_for_line(GetParam().reader_line));
    EXPECT_TRUE(wait_for_line("🛑 ULTRA TCP Reader: Task ended"));
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 2); }))
        << "the lost connection is replaced";
    // Gives a surplus notification time to cause a third connection before the count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.connections(), 2u) << "one reconnect, not one per notification";
    EXPECT_EQ(count_lines("✅ TCP: Connected successfully"), 2u);
}

// The length as four bytes, highest first: 12 becomes 0, 0, 0, 12 and 10'000'001 becomes 0, 152,
// 150, 129.
Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Takes its first argument by value and appends to that copy, so the rows below can pass
// temporaries.
Bytes with(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ClosedInsidePayload announces 12 bytes and sends 5. UnknownKind carries index 19, one past the
// last valid index 18. ClosedInsideLength sends two of the four length bytes and is expected to
// read as an ordinary close, not as a frame error.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(
        BadFrame{"LengthZero", header(0), false, "❌ ULTRA TCP Reader error: Invalid frame length: 0"},
        BadFrame{"LengthTooLarge", header(10'000'001), false,
                 "❌ ULTRA TCP Reader error: Invalid frame length: 10000001"},
        BadFrame{"ClosedInsidePayload", with(header(12), {4, 0, 0, 0, 1}), true,
                 "❌ ULTRA TCP Reader error: Failed to read frame data: early eof"},
        BadFrame{"UnknownKind", with(header(4), {19, 0, 0, 0}), false,
                 "❌ ULTRA TCP Reader error: Failed to deserialize message: invalid value: integer `19`, expected "
                 "variant index 0 <= i < 19"},
        BadFrame{"ClosedInsideLength", {0, 0}, true, "❌ ULTRA TCP Reader: Connection closed by server"}),
    [](const auto& info) { return std::string(info.param.name); });

// The loss is found by silence alone, as the socket never closes. The replacement must then start
// without a back-off wait.
TEST_F(TcpConnectionTest, ASilentServerIsGivenUpAfterTheInactivityLimitAndReplacedAtOnce) {
    server.set_answer_pings(false);  // the socket stays open, nothing arrives after the login
    start();
    // The Ping is recorded although it is not answered, so this still marks the first session as
    // running.
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Login>(frames) == 2; }));
    // Turned on as soon as the second login is seen, before that session can run into the
    // inactivity limit as well.
    server.set_answer_pings(true);
    ASSERT_TRUE(wait_for_line("✅ TCP: Connected successfully", 2));

    // Checks the order of the steps, from noticing the silence through the clean-up to the new
    // login.
    EXPECT_TRUE(in_order({"no messages received for 600ms", "⚡ TCP: Notifying retry loop of connection loss",
                          "⚡ ULTRA TCP: Connection cleaned up (should_stop_retry: false)",
                          "⚡ TCP: Notifying retry loop of connection loss (monitor)",
                          "⚠️ TCP: Connection lost, retrying...", "✅ TCP: Connected successfully"}));
    EXPECT_EQ(count_lines("⏰ TCP: Waiting"), 0u) << "a loss is followed by a new attempt, not a wait";
    ASSERT_TRUE(eventually([&] { return event_list().size() >= 5; }));
    const auto seen = event_list();
    ASSERT_GE(seen.size(), 5u);
    // The disconnect is expected twice, before and after the error event. Anything later than the
    // fifth event is not compared.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
              (std::vector<std::string>{"global_connection_status connected", "global_connection_status disconnected",
                                        "connection_error Connection timeout - no messages received for 600ms",
                                        "global_connection_status disconnected",
                                        "global_connection_status connected"}));
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 1; })) << "the silent connection is closed";
    EXPECT_TRUE(eventually([&] { return status->get(); }));
}

// A writer that ended while its socket is open and read is noticed by the
// next heartbeat, and the connection replaced.
TEST_F(TcpConnectionTest, AWriterWithoutItsStreamIsNoticedByTheNextHeartbeat) {
    auto timings = scaled_timings();
    timings.inactivity_limit = 30s;  // only the heartbeat can notice
    start(timings);
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));
    // The test now owns this half, so the socket stays open and the reader sees nothing wrong; the
    // writer alone finds its stream gone.
    auto taken = TcpServiceTestAccess::take_write_half(*service);

    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 2); }));
    // The writer ends without causing the reconnect; the loss is reported when the next heartbeat
    // cannot be sent.
    EXPECT_TRUE(in_order({"❌ ULTRA TCP Writer: No stream available", "🛑 ULTRA TCP Writer: Task ended",
                          "❌ TCP: Failed to send heartbeat - connection lost",
                          "⚡ ULTRA TCP: Connection cleaned up (should_stop_retry: false)",
                          "⚠️ TCP: Connection lost, retrying...", "✅ TCP: Connected successfully"}));
    taken.reset();  // the first socket closes with its last half
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 1; }));
}

// A broker that closes or resets its socket ends the session at once, long
// before a heartbeat could fail on it: the flag goes false, "disconnected"
// goes out and the reconnect starts. The reconnect's login stays
// unanswered, so the flag is seen false.
struct ClosedSocket {
    // A row pairs a way of ending the socket with the reader's log line and the text the page
    // receives for it.
    const char* name;
    void (*end)(BrokerServer& server);
    const char* reader_line;
    const char* told;  // the page's "connection_error"
};

class ClosedSocketTest : public TcpConnectionTest, public ::testing::WithParamInterface<ClosedSocket> {};

// The loss must be noticed by the reader, with the heartbeat and the inactivity limit moved a
// minute away. A slow reaction would miss the waits below.
TEST_P(ClosedSocketTest, EndsTheSessionAtOnceAndReconnects) {
    auto timings = scaled_timings();
    timings.heartbeat_interval = 60s;  // only the reader can notice
    timings.inactivity_limit = 60s;
    start(timings);
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));
    ASSERT_TRUE(eventually([&] { return status->get(); }));
    // Has to come before the socket ends: the client reconnects so fast that its next login might
    // otherwise be accepted and set the flag again.
    server.set_login_reply(LoginReply::Silent);
    GetParam().end(server);

    // Proves that the reconnect has begun; since its login gets no answer, the flag can be read
    // without a race.
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Login>(frames) == 2; })) << "the reconnect";
    EXPECT_FALSE(status->get());
    const auto seen = event_list();
    ASSERT_GE(seen.size(), 4u);
    // The page hears of the loss first, then the reason, then the disconnect of the clean-up.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"global_connection_status connected", "global_connection_status disconnected",
                                        std::string("connection_error ") + GetParam().told,
                                        "global_connection_status disconnected"}));
    EXPECT_TRUE(in_order({GetParam().reader_line, "🛑 ULTRA TCP Reader: Task ended",
                          "❌ TCP: Reader ended - connection lost",
                          "⚡ ULTRA TCP: Connection cleaned up (should_stop_retry: false)",
                          "⚠️ TCP: Connection lost, retrying..."}));
    // Had the heartbeat found the loss, this line would be in the log.
    EXPECT_EQ(count_lines("❌ TCP: Failed to send heartbeat"), 0u);
    EXPECT_EQ(count_lines("⏰ TCP: Waiting"), 0u) << "a loss is followed by a new attempt, not a wait";
}

// An ordinary close reaches the reader as the end of the stream, a reset as a failed read, so the
// two texts differ while the rest of the path is the same.
INSTANTIATE_TEST_SUITE_P(
    Endings, ClosedSocketTest,
    ::testing::Values(ClosedSocket{"Close", [](BrokerServer& server) { server.close_connection(); },
                                   "❌ ULTRA TCP Reader: Connection closed by server",
                                   "Connection lost: Connection closed by server"},
                      ClosedSocket{"Reset", [](BrokerServer& server) { server.reset_connection(); },
                                   "❌ ULTRA TCP Reader error: Failed to read frame length: Connection reset by peer",
                                   "Connection lost: Failed to read frame length: Connection reset by peer"}),
    [](const auto& info) { return std::string(info.param.name); });

// One loss can be reported by more than one part of the client. Each report left in the queue ends
// one later wait early, and once they are used up the waits run their full length.
TEST_F(TcpConnectionTest, NotificationsQueuedByALossEachCutOneLaterWaitShort) {
    auto timings = scaled_timings();
    timings.inactivity_limit = 30s;  // the reader notices the loss
    start(timings);
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));
    // A reader error (one notification) ends the session at once; the
    // clean-up and the monitor add one each, and every attempt fails.
    server.send_raw({0, 0, 0, 0});
    // Follows at once, so that each reconnect attempt finds no listener and leads to another wait.
    server.stop();
    ASSERT_TRUE(wait_for_line("⏰ TCP: Waiting", 5));

    std::vector<std::string> waits;
    for (const auto& l : lines())
        if (l.text.starts_with("⏰ TCP: Waiting") || l.text.starts_with("⚡ TCP: Immediate"))
            waits.push_back(l.text);
    // The five waits and three immediate retries expected below make eight lines; later ones are
    // cut off.
    waits.resize(8);
    const std::string immediate = "⚡ TCP: Immediate retry notification received";
    auto wait = [](const char* d) { return fmt::format("⏰ TCP: Waiting {} before next connection attempt", d); };
    // After a wait that was cut short the next is 40 ms and not the double of the last, so the
    // waits are 20, 40, 40 and 40. The fourth runs to its end, and the one after it doubles to 80
    // ms.
    EXPECT_EQ(waits, (std::vector<std::string>{wait("20ms"), immediate, wait("40ms"), immediate, wait("40ms"),
                                               immediate, wait("40ms"), wait("80ms")}));
}

// The scaled waits stand for 1, 2, 4, 8, 16 and 30 seconds at 20 ms for a second. A good session
// must set them back to the first step.
TEST_F(TcpConnectionTest, BacksOffOneTwoFourToThirtySecondsAndStartsAgainAfterAGoodSession) {
    // Nothing listens from the start, so no lost session adds a notification that would cut a wait
    // short.
    server.stop();
    start();
    ASSERT_TRUE(wait_for_line("⏰ TCP: Waiting", 7));
    auto waits = texts_with("⏰ TCP: Waiting");
    // More waits may have been logged by the time they are read.
    waits.resize(7);
    // Doubling 320 would give 640, so the sixth wait shows the cap of 600 and the seventh shows
    // that it stays there.
    const std::vector<std::string> scaled = {"20ms", "40ms", "80ms", "160ms", "320ms", "600ms", "600ms"};
    for (std::size_t i = 0; i < scaled.size(); ++i)
        EXPECT_EQ(waits[i], "⏰ TCP: Waiting " + scaled[i] + " before next connection attempt");

    // The waits are real: attempts follow one another at least that far apart.
    std::vector<std::chrono::steady_clock::time_point> attempts;
    for (auto& l : lines())
        if (l.text.starts_with("❌ TCP: Connection failed")) attempts.push_back(l.at);
    const std::vector<int> ms = {20, 40, 80, 160, 320, 600};
    // The times are those of the failure lines, each of which precedes its wait; the 2 ms allow
    // for small differences between the clock readings.
    for (std::size_t i = 0; i + 1 < attempts.size() && i < ms.size(); ++i)
        EXPECT_GE(attempts[i + 1] - attempts[i], std::chrono::milliseconds(ms[i]) - 2ms) << "after attempt " << i;

    // Binds the same port as before, so the client reaches it at the address it already has.
    server.start();
    ASSERT_TRUE(wait_for_line("✅ TCP: Connected successfully"));
    // The number of waits so far is also the index of the next one in the list, as used in the
    // last check.
    const auto before = count_lines("⏰ TCP: Waiting");
    server.stop();
    ASSERT_TRUE(wait_for_line("⏰ TCP: Waiting", before + 1));
    EXPECT_EQ(texts_with("⏰ TCP: Waiting")[before], "⏰ TCP: Waiting 20ms before next connection attempt");
}

// Holds the writer still while a queue builds up, so that the sizes of the batches depend on the
// queue and not on the speed of the two threads.
TEST_F(TcpConnectionTest, WritesQueuedMessagesInBatchesOfFiftyInOrder) {
    start(quiet_timings());
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));

    auto batches = std::make_shared<Locked<std::vector<std::size_t>>>();
    // The writer writes the probe alone, then is held inside its report of
    // that batch until all 120 are queued.
    std::promise<void> queued;
    // A shared future can be copied along with the observer that captures it; a plain one cannot.
    auto all_queued = queued.get_future().share();
    auto half = idle_write_half(*service);
    ASSERT_TRUE(half);
    observe_batches(*half, [batches, all_queued](std::size_t frames) {
        // Tells the probe's batch from the later ones, which must pass without waiting.
        const bool first = batches->lock()->empty();
        batches->lock()->push_back(frames);
        // Blocks the writer within its own report. The limit of 5 s frees it if the test fails
        // before the promise is set.
        if (first) all_queued.wait_for(5s);
    });
    // A message of its own, so that the writer is caught with an empty queue behind it.
    EXPECT_EQ(service->send_to_server(Ping{999}), SendOutcome::Queued);
    ASSERT_TRUE(eventually([&] { return batches->get().size() == 1; }));
    for (std::uint64_t i = 0; i < 120; ++i) (void)service->send_to_server(Ping{1000 + i});
    queued.set_value();

    // One heartbeat, the probe and the 120 messages make 122.
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Ping>(frames) >= 122; }));
    // The writer reports a batch once its write completed, which can be
    // after the server already read it.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         batches->get().size() < 4 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    // The probe alone, then 120 messages as two full batches of 50 and a rest of 20.
    EXPECT_EQ(batches->get(), (std::vector<std::size_t>{1, 50, 50, 20}));
    std::vector<std::uint64_t> order;
    // The range leaves out the heartbeat and keeps the probe, 999, with the messages 1000 to 1119,
    // which makes 121.
    for (auto& m : server.received_on(1))
        if (auto* ping = std::get_if<Ping>(&m); ping && ping->timestamp >= 999 && ping->timestamp < 2000)
            order.push_back(ping->timestamp);
    ASSERT_EQ(order.size(), 121u);
    for (std::uint64_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], 999 + i);
}

// The window runs from the instant the last message was put: a message put
// inside it joins the batch and moves its end; one put after it has closed
// goes alone, once its own window has passed.
TEST_F(TcpConnectionTest, TheGatheringWindowRunsFromTheLastMessagePut) {
    using Clock = std::chrono::steady_clock;
    auto timings = quiet_timings();
    timings.writer_gather_wait = 300ms;
    start(timings);
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));
    auto half = idle_write_half(*service);
    ASSERT_TRUE(half);
    const auto batches = record_batches(*half);

    EXPECT_EQ(service->send_to_server(Ping{5000}), SendOutcome::Queued);
    // Well inside the 300 ms window of the first message, so the second must join its batch.
    std::this_thread::sleep_for(50ms);
    // Read before the put, so the window cannot have begun earlier than this and the lower bound
    // below is sound.
    const auto second_put = Clock::now();
    EXPECT_EQ(service->send_to_server(Ping{5001}), SendOutcome::Queued);
    ASSERT_TRUE(eventually([&] { return batches->get().size() == 1; }));
    // Longer than a whole window after the first batch, so the next message can join nothing.
    std::this_thread::sleep_for(400ms);
    const auto lone_put = Clock::now();
    EXPECT_EQ(service->send_to_server(Ping{5002}), SendOutcome::Queued);
    ASSERT_TRUE(eventually([&] { return batches->get().size() == 2; }));

    const auto seen = batches->get();
    EXPECT_EQ(seen[0].frames, 2u);
    // A window counted from the first message would have ended about 250 ms after the second put,
    // and this would fail.
    EXPECT_GE(seen[0].written - second_put, 300ms) << "the window was not moved by the second message";
    EXPECT_EQ(seen[1].frames, 1u);
    // A message that goes alone is still held for its full window and is not written at once.
    EXPECT_GE(seen[1].written - lone_put, 300ms);
    // The batch report alone does not show arrival, so the three messages are looked for at the
    // server too.
    ASSERT_TRUE(server.wait_until([](auto& frames) {
        std::size_t mine = 0;
        for (const auto& f : frames)
            if (auto* ping = std::get_if<Ping>(&f.message); ping && ping->timestamp >= 5000 && ping->timestamp <= 5002)
                ++mine;
        return mine == 3;
    }));
}

// A burst put while the writer waits out a lone message's window: the
// message that fills the batch to 50 wakes the writer, so full batches go
// at once and only the rest waits for the window (a second here, so that
// "before the window ended" is unambiguous).
struct Burst {
    const char* name;
    std::uint64_t messages;
    // The expected sizes in the order written; together they add up to messages.
    std::vector<std::size_t> batches;
};

class BurstTest : public TcpConnectionTest, public ::testing::WithParamInterface<Burst> {};

TEST_P(BurstTest, FullBatchesGoAtTheFiftiethMessageAndTheRestAtTheWindowsEnd) {
    using Clock = std::chrono::steady_clock;
    // Half of this is the limit for full batches below, which leaves a wide gap between going at
    // once and going at the window's end.
    constexpr auto kWindow = 1000ms;
    auto timings = quiet_timings();
    timings.writer_gather_wait = kWindow;
    // The login is a lone message too and waits out the window before it is
    // written: 50 checks of 100 ms leave it room, where the scaled second
    // raced the window's end.
    timings.login_check_interval = 100ms;
    start(timings);
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));
    auto half = idle_write_half(*service);
    ASSERT_TRUE(half);
    const auto batches = record_batches(*half);

    const std::uint64_t total = GetParam().messages;
    // Read before the first put, so the times measured from it include any delay in putting the
    // messages.
    const auto first_put = Clock::now();
    EXPECT_EQ(service->send_to_server(Ping{10'000}), SendOutcome::Queued);
    std::this_thread::sleep_for(50ms);  // the writer now waits out the first message's window
    for (std::uint64_t i = 1; i < total; ++i) EXPECT_EQ(service->send_to_server(Ping{10'000 + i}), SendOutcome::Queued);
    const auto last_put = Clock::now();

    // Picks out the test's own messages by their timestamps, starting at 10'000, with the moment
    // the server read each of them.
    auto mine = [total](const std::vector<ReceivedFrame>& frames) {
        std::vector<ReceivedFrame> out;
        for (const auto& f : frames)
            if (auto* ping = std::get_if<Ping>(&f.message); ping && ping->timestamp >= 10'000 && ping->timestamp < 10'000 + total)
                out.push_back(f);
        return out;
    };
    ASSERT_TRUE(server.wait_until([&](auto& frames) { return mine(frames).size() == total; }));
    // The report of the last batch can come after the server has read it, so it is waited for
    // separately.
    ASSERT_TRUE(eventually([&] { return batches->get().size() == GetParam().batches.size(); }));

    const auto seen = batches->get();
    std::vector<std::size_t> sizes;
    for (const auto& b : seen) sizes.push_back(b.frames);
    EXPECT_EQ(sizes, GetParam().batches);
    const auto received = mine(server.received());
    ASSERT_EQ(received.size(), total);
    for (std::uint64_t i = 0; i < total; ++i)
        EXPECT_EQ(std::get<Ping>(received[i].message).timestamp, 10'000 + i) << "in the order put";
    // Full batches: the broker had them long before the window could end.
    for (std::size_t b = 0; b < seen.size() && seen[b].frames == kMaxBatchFrames; ++b) {
        EXPECT_LT(seen[b].written - first_put, kWindow / 2) << "batch " << b;
        // Batch 0 ends with received[49] and batch 1 with received[99]; the last message of a
        // batch has to be early enough as well.
        EXPECT_LT(received[(b + 1) * kMaxBatchFrames - 1].at - first_put, kWindow / 2) << "batch " << b;
    }
    // A remainder waits out the window of the last message put.
    if (total % kMaxBatchFrames != 0) {
        EXPECT_GE(seen.back().written - last_put, kWindow);
    }
}

// Fifty is exactly one full batch and leaves nothing to wait for the window; 120 gives two full
// batches and a rest of 20.
INSTANTIATE_TEST_SUITE_P(Writer, BurstTest,
                         ::testing::Values(Burst{"Fifty", 50, {50}}, Burst{"HundredTwenty", 120, {50, 50, 20}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends one order before the restart, one while the server is away and one after it. The
// quantities 1, 2 and 3 tell them apart at the end.
TEST_F(TcpConnectionTest, ServerRestartReconnectsResubscribesAndReplaysNothing) {
    service->set_subscription(kDefaultSubscription);
    start();
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 1); }));
    EXPECT_EQ(order_outcome(*service, market_buy(1)), "Order sent at light speed");
    // The first order must have reached the server before the stop, or its absence could not be
    // told from a loss.
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<TcpPlaceOrder>(frames) == 1; }));

    server.stop();
    // The client learns of the stop by itself, so the flag is polled; an order tried sooner might
    // still be accepted.
    ASSERT_TRUE(eventually([&] { return !sink->named("global_connection_status").empty() && !status->get(); }));
    ASSERT_TRUE(wait_for_line("⚠️ TCP: Connection lost, retrying..."));
    // Refused with an error and not queued, so the caller knows that it was not sent.
    EXPECT_EQ(order_outcome(*service, market_buy(2)), "TCP connection not authenticated");

    server.start();
    ASSERT_TRUE(server.wait_until([](auto& frames) { return has_connected(frames, 2); }));
    EXPECT_EQ(order_outcome(*service, market_buy(3)), "Order sent at light speed");
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<TcpPlaceOrder>(frames) == 2; }));

    // Connection ids go on counting across the restart, so the new session is number 2.
    const auto second = server.received_on(2);
    EXPECT_EQ(second[0], BinaryMessage(Login{31, "secret"}));
    // Sent again without another call to set_subscription.
    EXPECT_EQ(second[1], BinaryMessage(Subscribe{kDefaultSubscription}));
    std::vector<double> quantities;
    for (auto& f : server.received())
        if (auto* order = std::get_if<TcpPlaceOrder>(&f.message)) quantities.push_back(order->quantity);
    // The 1 is not sent a second time after the reconnect, and the refused 2 never turns up.
    EXPECT_EQ(quantities, (std::vector<double>{1, 3})) << "each order is sent once";
    EXPECT_TRUE(status->get());
}

}  // namespace
}  // namespace quintavo::testing
