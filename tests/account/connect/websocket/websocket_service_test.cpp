/*
 * Exercises the shared state of a WebSocketService and its sending paths, first without a
 * connection and then against a local peer process that records what reaches it. Coroutines run on
 * the shared runtime, either driven to their end with block_on or started beside the test with
 * wstest::start. Outcomes are read from the returned Result, the captured log, the fixture's sink
 * and the peer's own events. Symbols must be set before bulk_subscribe, which takes no arguments
 * and works from the list the service holds.
 */
#include "account/connect/websocket/websocket_service.h"

#include <gtest/gtest.h>

#include <set>

#include "account/connect/websocket/market_data_connection.h"
#include "core/async/runtime.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;
using quintavo::wstest::LogCapture;
using quintavo::wstest::PeerProcess;
using quintavo::wstest::ScriptedParserSetup;
using quintavo::wstest::ServiceFixture;

// The same runtime that wstest::start and open_connection use, so a test's coroutines and its
// sockets share one scheduler.
auto& rt() { return async::runtime(); }

TEST(WebSocketServiceState, StartsEmptyAndItsCopiesShareEverything) {
    WebSocketService service(quintavo::testing::network_lanes()->websocket(), "fxcm");
    const auto status = service.status();
    EXPECT_FALSE(status.market_config);
    EXPECT_EQ(status.connection_state, ConnectionState::Disconnected);
    EXPECT_FALSE(service.app_handle());
    EXPECT_FALSE(status.should_reconnect);
    EXPECT_FALSE(status.auth_failed);
    EXPECT_FALSE(service.connection_status_ref());
    EXPECT_FALSE(status.market_data_connected);
    EXPECT_FALSE(status.trading_connected);
    EXPECT_FALSE(status.market_supervisor || status.trading_supervisor);
    EXPECT_FALSE(status.trading_config);
    EXPECT_TRUE(status.subscribed_symbols.empty());
    EXPECT_FALSE(service.trade_manager());
    EXPECT_EQ(service.parser()->name(), "fxcm");
    EXPECT_TRUE(service.idle());

    // The copy is const and still takes setters, so they change state reached through it rather
    // than the object itself. The checks read through `service`, since reading back from `copy`
    // would prove no sharing.
    const auto copy = service;
    copy.set_should_reconnect(true);
    copy.set_symbols({"BTCUSDT"});
    EXPECT_TRUE(service.status().should_reconnect);
    EXPECT_EQ(service.status().subscribed_symbols, std::vector<std::string>{"BTCUSDT"});
}

TEST(WebSocketServiceSending, WithoutAConnectionTheSendFailsAndSaysSo) {
    LogCapture log;
    WebSocketService service(quintavo::testing::network_lanes()->websocket());
    auto sent = async::block_on(rt(), service.send_message("hello"));
    EXPECT_EQ(wstest::error_of(sent), "Market data WebSocket not connected");
    // Comparing the whole list also fails on a second, unexpected line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"❌ No market data WebSocket sender available"});
}

// No socket is installed here, so success means the empty list is settled before a send is tried.
TEST(WebSocketServiceSending, BulkSubscribeWithNoSymbolsDoesNothing) {
    LogCapture log;
    ServiceFixture f;
    EXPECT_TRUE(async::block_on(rt(), f.service.bulk_subscribe()));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(f.sink->events().empty());
}

// Five symbols with 0 frames each make 0 frames, so no send can fail for want of a socket. The
// count of 5 in the event therefore comes from the symbols, not from the frames.
TEST(WebSocketServiceSending, AParserThatBuildsNoFramesStillReportsTheSymbols) {
    LogCapture log;
    ServiceFixture f(ScriptedParserSetup{.name = "zephrel", .subscription_frames_per_symbol = 0});
    f.service.set_symbols({"EURUSD", "GBPUSD", "USDJPY", "XAUUSD", "US30"});
    EXPECT_TRUE(async::block_on(rt(), f.service.bulk_subscribe()));  // no connection needed
    EXPECT_FALSE(log.contains("Subscribed"));
    auto status = f.sink->named("subscription_status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload.dump(), R"({"provider":"zephrel","status":"subscribed","symbols_count":5})");
}

TEST(WebSocketServiceSending, BulkSubscribeSendsOneFrameEvery100Milliseconds) {
    testing::TempHome home;
    LogCapture log;
    PeerProcess peer("ws_peer.js", {});
    ServiceFixture f;
    // The open socket is handed over directly, without run_market_data_connection, so the frames
    // counted below come from the bulk_subscribe call alone.
    f.service.install_sender(Socket::Market, wstest::open_connection(peer.url("ws")));
    f.service.set_symbols({"A", "B", "C"});

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(async::block_on(rt(), f.service.bulk_subscribe()));
    // Three frames have two gaps between them, 2 × 100 ms = 200 ms. There is no upper bound,
    // because a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "three frames, 100 ms apart";

    // A finished send does not mean the peer has reported the frame yet. The assertion also
    // protects the loops below, which index messages 0 to 2.
    ASSERT_TRUE(peer.wait_for("message", 3));
    auto messages = peer.events("message");
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(messages[i]["text"], Json({{"subscribe", std::string(1, char('A' + i))}, {"part", 0}}).dump());
    // The peer stamps arrivals in microseconds. Half the nominal gap is accepted: if one frame
    // arrives 40 ms late and the next on time, 60'000 µs remain and the check holds.
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_GE(messages[i]["at"].get<long>() - messages[i - 1]["at"].get<long>(), 50'000) << "µs between frames";
    EXPECT_TRUE(log.contains("📡 ✅ Subscribed to 3 symbols for provider: binance"));
    auto status = f.sink->named("subscription_status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload["symbols_count"], 3);
}

TEST(WebSocketServiceSending, BulkSubscribeStopsAtTheFirstFailedSend) {
    testing::TempHome home;
    LogCapture log;
    // The peer drops the connection after the first frame, without a
    // closing handshake, so it reads nothing more. However late the read
    // loop sees that, the socket is dead by the third frame at the latest:
    // the second one's bytes met a closed socket, which resets it.
    PeerProcess peer("ws_peer.js", {"--drop-after", "1"});
    ServiceFixture f;
    f.configure_market(peer.url("ws"));
    auto attempt = wstest::start(run_market_data_connection(f.service));
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return f.service.status().market_data_connected; }));
    // A socket just opened subscribes the list in force itself; until it has
    // taken it, a page's call only replaces the list. Calls with the empty
    // list tell when that is over: theirs is no longer left to the socket.
    constexpr std::string_view kLeftToTheSocket = "📡 The new market data connection subscribes these symbols as it comes up";
    // One round passes when its own call adds no such line: counts of 2 before and 3 after poll
    // again, 3 and 3 end the wait. The list must still be empty here, because a real frame would
    // use up the single one the peer accepts before it drops.
    ASSERT_TRUE(wstest::eventually([&] {
        const auto before = log.count(kLeftToTheSocket);
        return async::block_on(rt(), f.service.bulk_subscribe()) && log.count(kLeftToTheSocket) == before;
    }));

    f.service.set_symbols({"A", "B", "C"});
    auto result = async::block_on(rt(), f.service.bulk_subscribe());
    ASSERT_FALSE(result);
    // Timing decides which error appears: the first if the sender is already gone when the next
    // frame is due, the second if the write itself fails.
    EXPECT_TRUE(result.error() == "Market data WebSocket not connected" ||
                result.error().starts_with("Failed to send message: "))
        << result.error();
    // This checks only that the connection task ended within the wait limit, not whether it ended
    // in success.
    EXPECT_TRUE(attempt.wait());
    EXPECT_EQ(peer.events("message").size(), 1u);
    EXPECT_EQ(log.count("❌ Failed to send message") + log.count("❌ No market data WebSocket sender available"), 1u)
        << "no frame is tried after the failed one";
    // Symbol A did reach the peer, yet a partly sent list is reported as subscribed neither in the
    // log nor to the sink.
    EXPECT_FALSE(log.contains("Subscribed to"));
    EXPECT_TRUE(f.sink->named("subscription_status").empty());
}

TEST(WebSocketServiceSending, ConcurrentSendsAreServedOneAfterTheOther) {
    testing::TempHome home;
    PeerProcess peer("ws_peer.js", {});
    ServiceFixture f;
    f.service.install_sender(Socket::Market, wstest::open_connection(peer.url("ws")));

    constexpr int kSenders = 20;
    std::vector<wstest::Running> senders;
    // All the tasks are started before the first is awaited, so their sends can overlap on the one
    // socket.
    for (int i = 0; i < kSenders; ++i) senders.push_back(wstest::start(f.service.send_message(std::to_string(i))));
    for (auto& s : senders) {
        auto result = s.wait();
        // An empty optional means the sender did not finish in time; the send's own success is the
        // inner Result, checked next.
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result) << result->error();
    }
    ASSERT_TRUE(peer.wait_for("message", kSenders));
    // Arrival order is left open. A set shows that all 20 texts are distinct: 20 messages with one
    // repeated would leave 19 entries.
    std::set<std::string> received;
    for (const auto& m : peer.events("message")) received.insert(m["text"].get<std::string>());
    EXPECT_EQ(received.size(), static_cast<std::size_t>(kSenders));
}

}  // namespace
}  // namespace quintavo::connect
