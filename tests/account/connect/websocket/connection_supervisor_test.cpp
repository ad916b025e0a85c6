/*
 * Runs the reconnect loop against scripted peer processes and a port that refuses, and checks its
 * back-off, its stop conditions and its recovery. A test prepares the service, and the peer if it
 * has one, before start() spawns the loop on the shared runtime; it then steers the peer by
 * commands and waits for its events or for log lines. The loop ends through the service's flags or
 * by aborting its task, which finishes() confirms. Waits are logged in nominal seconds but run on
 * a much shorter scale, so waits() reads the back-off from the log instead of measuring it.
 */
#include "account/connect/websocket/connection_supervisor.h"

#include <thread>

#include "peer_test.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;
using quintavo::wstest::PeerProcess;

class ConnectionSupervisor : public wstest::PeerTest {
protected:
    ConnectionSupervisor() : PeerTest(wstest::ScriptedParserSetup{}, 5ms) {}  // one second of back-off lasts 5 ms here

    async::TaskHandle start(std::string type = "market") {
        return async::runtime().spawn(run_connection_loop(f.service, std::move(type)));
    }
    // Returns the bare durations in log order: "🌐 Waiting 30s before next market connection
    // attempt" gives "30s" for the tag "🌐" and the type "market".
    std::vector<std::string> waits(std::string_view tag, std::string_view type) const {
        std::vector<std::string> out;
        const std::string prefix = fmt::format("{} Waiting ", tag);
        const std::string suffix = fmt::format(" before next {} connection attempt", type);
        for (const auto& line : log.lines())
            if (line.starts_with(prefix) && line.ends_with(suffix))
                out.push_back(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
        return out;
    }
    // Polls instead of joining, so a loop that fails to stop gives a failed assertion and not a
    // hanging test.
    static bool finishes(const async::TaskHandle& task) {
        return wstest::eventually([&] { return task.is_finished(); });
    }
};

TEST_F(ConnectionSupervisor, FailuresDoubleTheWaitUpTo30Seconds) {
    f.configure_market("ws://127.0.0.1:1/");
    const auto started = std::chrono::steady_clock::now();
    auto task = start();
    // The second 30s line is the seventh wait: 1, 2, 4, 8, 16, then 32 cut to 30, then 30 again.
    ASSERT_TRUE(log.wait_for("🌐 Waiting 30s before next market connection attempt", 2));
    f.service.set_should_reconnect(false);
    ASSERT_TRUE(finishes(task));
    // The seventh wait has only begun when its line appears, so just the first six count: 61 units
    // of 5 ms, or 305 ms at least.
    EXPECT_GE(std::chrono::steady_clock::now() - started, (1 + 2 + 4 + 8 + 16 + 30) * 5ms);
    auto seen = waits("🌐", "market");
    // The loop may log another wait before it sees the flag, so extra entries are cut. A list that
    // is too short is filled with empty strings and fails the comparison.
    seen.resize(7);
    EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
    EXPECT_TRUE(log.contains("🌐 ❌ market connection failed: Connection failed: Connection refused"));
    EXPECT_TRUE(log.contains("🛑 Stopping connection attempts - reconnect disabled"));
}

// The service limits connections and bans quick reconnects: a socket that
// opens and closes at once is no success.
TEST_F(ConnectionSupervisor, AServerThatAcceptsAndClosesAtOnceIsRetriedEverMoreSlowly) {
    PeerProcess peer("ws_peer.js", {"--close-on-connect"});
    // The two refusals account for the waits of 1s and 2s; the three connections that open and
    // close at once follow with 4s, 8s and 16s. An accepted socket alone must not reset the count.
    peer.command({{"cmd", "refuse"}, {"count", 2}});
    // The peer must confirm before the loop starts, or the first attempt could still be accepted.
    ASSERT_TRUE(peer.wait_for("refusing"));
    f.configure_market(peer.url("ws"));
    auto task = start();
    ASSERT_TRUE(peer.wait_for("connection", 3));
    f.service.set_should_reconnect(false);
    ASSERT_TRUE(finishes(task));
    auto seen = waits("🌐", "market");
    seen.resize(5);
    EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s"}));
}

TEST_F(ConnectionSupervisor, ASocketThatStayedUpAndDeliveredDataResetsTheWait) {
    auto timings = f.service.timings();
    // Lowered so that the sleeps of 150 ms below are enough to pass it.
    timings.stable_after = 100ms;
    f.service.set_timings(timings);
    PeerProcess peer("ws_peer.js", {});
    peer.command({{"cmd", "refuse"}, {"count", 2}});
    ASSERT_TRUE(peer.wait_for("refusing"));
    f.configure_market(peer.url("ws"));
    auto task = start();
    ASSERT_TRUE(peer.wait_for("connection"));
    // Up and quiet for longer than the stable time: not yet a success.
    std::this_thread::sleep_for(150ms);
    peer.command({{"cmd", "close"}});
    ASSERT_TRUE(peer.wait_for("connection", 2));
    // The second connection both delivers a message and outlasts the stable time. Only then does
    // the wait fall back to 1s, after the 1s and 2s of the refusals and the 4s of the quiet
    // connection.
    peer.command({{"cmd", "send"}, {"text", R"({"kind":"ticker","symbol":"BTCUSDT","price":1})"}});
    std::this_thread::sleep_for(150ms);
    peer.command({{"cmd", "close"}});
    ASSERT_TRUE(peer.wait_for("connection", 3));
    // Set before the close, so the loop finds it when this connection ends and makes no further
    // attempt.
    f.service.set_should_reconnect(false);
    peer.command({{"cmd", "close"}});
    ASSERT_TRUE(finishes(task));
    auto seen = waits("🌐", "market");
    seen.resize(4);
    EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s", "4s", "1s"}));
}

TEST_F(ConnectionSupervisor, StoppingFlagsAreReadBeforeEveryAttempt) {
    // The middle case sets both reasons to stop and expects the authentication line, so that
    // reason is tested first.
    struct Case {
        bool reconnect;
        bool auth_failed;
        const char* line;
    } cases[] = {
        {true, true, "🛑 Stopping connection attempts - authentication failed"},
        {false, true, "🛑 Stopping connection attempts - authentication failed"},
        {false, false, "🛑 Stopping connection attempts - reconnect disabled"},
    };
    for (const auto& c : cases) {
        // A capture of its own for each case, so the comparison with a single line also shows that
        // nothing else was logged.
        wstest::LogCapture lines;
        f.configure_market("ws://127.0.0.1:1/");
        f.service.set_should_reconnect(c.reconnect);
        f.service.set_auth_failed(c.auth_failed);
        auto task = start();
        ASSERT_TRUE(finishes(task));
        EXPECT_EQ(lines.lines(), std::vector<std::string>{c.line});
    }
    EXPECT_TRUE(f.sink->events().empty()) << "no attempt was made";
}

TEST_F(ConnectionSupervisor, ARefusedLoginEndsTheRetriesOnceTheSocketCloses) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/", "--password", "right"});
    f.configure_market(peer.url("ws", "/socketio/"), "zephrel");
    f.set_trading("unused", "1001", "wrong");
    // The scripted login carries the password "wrong" while the peer accepts "right", so the
    // socket opens and the login is then refused.
    f.service.set_parser(std::make_unique<wstest::ScriptedParser>(
        wstest::ScriptedParserSetup{.name = "zephrel",
                                     .auth = std::string(R"({"type":"terminal_login","account_number":1001,"password":"wrong"})")},
        f.journal));
    auto task = start();
    ASSERT_TRUE(log.wait_for("🛑 Authentication failed - STOPPING all retry attempts"));
    // The refusal alone does not end the attempt; the loop is still busy with the open socket
    // until the peer drops it.
    peer.command({{"cmd", "drop"}});
    ASSERT_TRUE(finishes(task));
    // The wait comes before the flags are read again, hence one "1s" even though no second attempt
    // follows.
    EXPECT_EQ(waits("🌐", "market"), std::vector<std::string>{"1s"});
    EXPECT_EQ(log.lines().back(), "🛑 Stopping connection attempts - authentication failed");
    EXPECT_EQ(peer.events("connection").size(), 1u);
}

TEST_F(ConnectionSupervisor, MissingLoginCredentialsStopAfterOneWait) {
    PeerProcess peer("ws_peer.js", {});
    // No set_trading call here, unlike the test above, so the login has nothing to send. The test
    // sets no flag either: the failure itself must stop the loop.
    f.configure_market(peer.url("ws"), "zephrel");
    auto task = start();
    ASSERT_TRUE(finishes(task));
    EXPECT_TRUE(log.contains("🌐 ❌ market connection failed: Missing login credentials"));
    EXPECT_EQ(waits("🌐", "market"), std::vector<std::string>{"1s"});
    EXPECT_EQ(log.lines().back(), "🛑 Stopping connection attempts - authentication failed");
}

TEST_F(ConnectionSupervisor, AnUnknownConnectionTypeFailsEveryCycle) {
    f.service.set_should_reconnect(true);
    auto task = start("other");
    // An unknown type is treated like any other failure: it is retried with growing waits until
    // the flag stops it.
    ASSERT_TRUE(log.wait_for("🌐 ❌ other connection failed: Invalid connection type", 3));
    f.service.set_should_reconnect(false);
    ASSERT_TRUE(finishes(task));
    auto seen = waits("🌐", "other");
    seen.resize(3);
    EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s", "4s"}));
}

TEST_F(ConnectionSupervisor, ADroppedConnectionComesBackWithItsSubscriptions) {
    PeerProcess peer("ws_peer.js", {});
    f.service.set_symbols({"BTCUSDT", "ETHUSDT"});
    f.configure_market(peer.url("ws"));
    auto task = start();
    // One message per symbol. Dropping the peer earlier could cut off the second subscription and
    // upset the count of four below.
    ASSERT_TRUE(peer.wait_for("message", 2));
    peer.command({{"cmd", "drop"}});
    ASSERT_TRUE(peer.wait_for("connection", 2));
    ASSERT_TRUE(peer.wait_for("message", 4));
    std::vector<std::pair<int, std::string>> received;
    // The id tells which connection a message came over, so the pairs show both subscriptions sent
    // again, in the same order, on connection 2.
    for (const auto& m : peer.events("message")) received.emplace_back(m["id"], m["text"]);
    const auto btc = Json({{"subscribe", "BTCUSDT"}, {"part", 0}}).dump();
    const auto eth = Json({{"subscribe", "ETHUSDT"}, {"part", 0}}).dump();
    EXPECT_EQ(received, (std::vector<std::pair<int, std::string>>{{1, btc}, {1, eth}, {2, btc}, {2, eth}}));
    // The peer can see the messages before the last status event is recorded, so the count is
    // polled before the lists are compared.
    ASSERT_TRUE(wstest::eventually([&] { return f.status_events().size() == 5; }));
    EXPECT_EQ(f.status_events(),
              (std::vector<std::string>{"connecting", "connected", "disconnected", "connecting", "connected"}));
    task.abort();
    ASSERT_TRUE(finishes(task));
}

TEST_F(ConnectionSupervisor, APeerThatStallsIsDroppedAndTriedAgain) {
    auto timings = f.service.timings();
    timings.client.idle = 1s;  // a ping after 0.5 s of silence, dropped after 1 s
    f.service.set_timings(timings);
    PeerProcess peer("ws_peer.js", {});
    f.configure_market(peer.url("ws"));
    auto task = start();
    ASSERT_TRUE(peer.wait_for("connection"));
    peer.command({{"cmd", "stall"}});
    // The stall takes about a second to be noticed, so this wait gets a limit of five.
    ASSERT_TRUE(peer.wait_for("connection", 2, 5s));
    auto errors = f.sink->named("connection_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].payload, "Connection timeout");
    EXPECT_TRUE(log.contains("🌐 ❌ WebSocket error: timeout"));
    // Index 2 follows "connecting" and "connected" of the first connection.
    EXPECT_EQ(f.status_events().at(2), "disconnected") << "the stalled connection was reported down";
    task.abort();
    ASSERT_TRUE(finishes(task));
}

TEST_F(ConnectionSupervisor, AnUpgradeThatIsNeverAnsweredTimesOut) {
    auto timings = f.service.timings();
    // Bounds the whole opening, not just the TCP connect: this peer takes the connection but
    // leaves the upgrade unanswered.
    timings.client.connect = 300ms;
    f.service.set_timings(timings);
    PeerProcess peer("ws_peer.js", {"--silent-upgrade"});
    f.configure_market(peer.url("ws"));
    auto task = start();
    // Two failures take about 600 ms plus a short wait, and show that the time-out leads to a
    // retry.
    ASSERT_TRUE(log.wait_for("🌐 ❌ market connection failed: Connection failed: timeout", 2, 5s));
    EXPECT_TRUE(peer.wait_for("silent", 2));
    task.abort();
    ASSERT_TRUE(finishes(task));
}

TEST_F(ConnectionSupervisor, AnAbortedSupervisorRunsNoEndOfAttemptSteps) {
    PeerProcess peer("ws_peer.js", {});
    f.configure_market(peer.url("ws"));
    auto task = start();
    // Aborting only after "connected" makes sure that there is an open connection whose closing
    // steps could be run by mistake.
    ASSERT_TRUE(wstest::eventually([&] { return f.status_events().size() == 2; }));
    task.abort();
    ASSERT_TRUE(finishes(task));
    // No "disconnected" follows, although the task has ended.
    EXPECT_EQ(f.status_events(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_TRUE(f.flag->get());
    EXPECT_TRUE(f.service.status().market_data_connected) << "left as it was, for the service's stop to release";
    // The socket outlives the aborted task, because the service holds it; only this call makes the
    // peer see the close.
    async::block_on(async::runtime(), f.service.stop_all());  // the service's stop drops it: the socket closes
    EXPECT_TRUE(peer.wait_for("close"));
}

}  // namespace
}  // namespace quintavo::connect
