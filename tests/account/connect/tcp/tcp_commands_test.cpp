// The four TCP commands through the dispatcher, against the scripted
// broker server.
#include "account/connect/tcp/commands.h"

#include <future>

#include <gtest/gtest.h>

#include "account/connect/session/session.h"
#include "command/make_session.h"
#include "command/state.h"
#include "support/command_app.h"
#include "support/network_lanes.h"
#include "support/temp_home.h"
#include "tcp_fixture.h"

namespace quintavo::testing {
namespace {

using namespace connect;

// Runs the commands in a headless application against a real loopback server. Each test goes
// through command names and JSON arguments, then compares what the commands answered, what the
// server received and which events were emitted.
class TcpCommandsTest : public ::testing::Test {
protected:
    using HeadlessBackendOutcome = framework::HeadlessBackend::Outcome;

    TcpCommandsTest() {
        command::AppServices services;
        services.network_lanes = quintavo::testing::network_lanes();
        command::make_session(services);
        state = commands_.build(std::make_shared<command::AppState>(std::move(services)));
        commands_.backend().on_event([this](std::string_view name, const Json& payload) {
            // Heartbeat results come at their own times and would fall between the status events
            // that the tests compare.
            if (name == "ping_update") return;
            events.lock()->push_back(std::string(name) + " " +
                                     (payload.is_string() ? payload.get<std::string>() : payload.dump()));
        });
        // The server must listen before a test body asks for its address, as the port is chosen
        // here.
        server.start();
    }
    ~TcpCommandsTest() override {
        // Ends the service still registered, if there is one, so that the check below holds for
        // each service in the list.
        call("rust_tcp_stop");
        // Nothing of a service may outlive the application it reports to:
        // each was stopped or replaced, which ends its tasks.
        for (auto& s : seen_) EXPECT_FALSE(s->manager_running());
        commands_.stop();
    }

    HeadlessBackendOutcome call(const std::string& name, Json args = Json::object()) {
        return commands_.call(name, std::move(args));
    }
    // Discarded JSON stands for an absent key, which differs from passing null. The registered
    // service is noted even when the switch failed; it may then be the previous one again.
    HeadlessBackendOutcome switch_to(Json credentials) {
        Json args = {{"providerId", "zephrel"}, {"tcpAddress", server.address()}};
        if (!credentials.is_discarded()) args["credentials"] = std::move(credentials);
        auto outcome = call("rust_tcp_switch_provider", std::move(args));
        if (auto s = registered()) seen_.push_back(s);
        return outcome;
    }
    // Starts a call without waiting for its answer.
    std::shared_ptr<std::promise<HeadlessBackendOutcome>> start(const std::string& name, Json args) {
        // Shared by the callback and the caller, so the promise stays valid whichever of them
        // finishes first.
        auto answer = std::make_shared<std::promise<HeadlessBackendOutcome>>();
        commands_.backend().invoke(name, std::move(args), [answer](bool ok, Json value) {
            answer->set_value(HeadlessBackendOutcome{ok, std::move(value)});
        });
        return answer;
    }
    std::shared_ptr<TcpService> registered() { return state->services->session->tcp(); }
    // For services that came from start(), which does not note them the way switch_to does.
    void remember(std::shared_ptr<TcpService> s) { seen_.push_back(std::move(s)); }
    bool flag() { return state->services->connection_status->get(); }

    TempHome home;
    std::shared_ptr<command::AppState> state;
    Locked<std::vector<std::string>> events;
    BrokerServer server;

private:
    // Declared after events and server, so it is destroyed before them; its event handler writes
    // to events.
    CommandApp commands_{register_tcp_commands};
    std::vector<std::shared_ptr<TcpService>> seen_;
};

// The number is given as text here and arrives at the server as account 31.
const Json kGoodCredentials = {{"account_number", "31"}, {"password", "secret"}};

// A switch with unusable credentials must fail before it touches the running service: the same
// object stays registered, and no further connection is made.
TEST_F(TcpCommandsTest, BadCredentialsFailTheSwitchAndLeaveTheRegisteredServiceRunning) {
    ASSERT_TRUE(switch_to(kGoodCredentials).ok);
    ASSERT_TRUE(eventually([&] { return flag(); }));
    const auto running = registered();

    // The rows go from missing credentials through missing fields to numbers that cannot be
    // parsed. 18446744073709551616 is one more than an unsigned 64-bit integer can hold, so it
    // fails on size and not on a digit.
    const struct {
        const char* name;
        Json credentials;
        const char* error;
    } cases[] = {
        {"Absent", Json::value_t::discarded, "TCP credentials required for smart authentication"},
        {"Null", nullptr, "TCP credentials required for smart authentication"},
        {"Text", "31:secret", "Missing account_number or password in credentials"},
        {"NoPassword", {{"account_number", 31}}, "Missing account_number or password in credentials"},
        {"Empty", {{"account_number", ""}, {"password", "p"}},
         "Invalid account number '': cannot parse integer from empty string"},
        {"Negative", {{"account_number", "-1"}, {"password", "p"}},
         "Invalid account number '-1': invalid digit found in string"},
        {"Fraction", {{"account_number", "12.5"}, {"password", "p"}},
         "Invalid account number '12.5': invalid digit found in string"},
        {"LoneSign", {{"account_number", "+"}, {"password", "p"}},
         "Invalid account number '+': invalid digit found in string"},
        {"TooLarge", {{"account_number", "18446744073709551616"}, {"password", "p"}},
         "Invalid account number '18446744073709551616': number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        const auto outcome = switch_to(c.credentials);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.value, c.error) << c.name;
    }
    EXPECT_EQ(registered(), running);
    EXPECT_TRUE(flag());
    // Counts every connection ever accepted, so 1 shows that none of the failed switches even
    // dialled.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.open_connections(), 1u);
}

// JSON numbers and text are both taken for either field, a leading plus is accepted, and an empty
// password is still a password.
TEST_F(TcpCommandsTest, AccountNumberAndPasswordAreReadAsText) {
    const struct {
        Json credentials;
        Login login;
    } cases[] = {
        {{{"account_number", 12345}, {"password", 42}}, {12345, "42"}},
        {{{"account_number", "12345"}, {"password", "pw"}, {"other", 1}}, {12345, "pw"}},
        {{{"account_number", "+12345"}, {"password", ""}}, {12345, ""}},
    };
    // Each switch opens a new connection, so row i is checked on connection i + 1, where the login
    // is the first frame.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(switch_to(cases[i].credentials).ok) << i;
        ASSERT_TRUE(server.wait_until([&](auto& frames) { return count_of<Login>(frames) == i + 1; })) << i;
        EXPECT_EQ(server.received_on(i + 1).front(), BinaryMessage(cases[i].login)) << i;
    }
}

TEST_F(TcpCommandsTest, SwitchConnectsSubscribesAfterLoginAndStopEndsIt) {
    EXPECT_EQ(call("get_global_connection_status").value, false);
    EXPECT_EQ(call("get_tcp_ping_time").value, "TCP service not available or not connected");

    ASSERT_TRUE(switch_to(kGoodCredentials).ok);
    EXPECT_EQ(call("get_tcp_ping_time").value, 0) << "no heartbeat answered yet";
    // The first heartbeat follows the login and the subscription, so once it has arrived both can
    // be indexed below.
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Ping>(frames) == 1; }));
    const auto first = server.received_on(1);
    EXPECT_EQ(first[0], BinaryMessage(Login{31, "secret"}));
    EXPECT_EQ(first[1], BinaryMessage(Subscribe{kDefaultSubscription})) << "subscribed once the login is acknowledged";
    // Polled, because the client may set its flag a moment after the server has read the frames.
    ASSERT_TRUE(eventually([&] { return call("get_global_connection_status").value == true; }));
    const auto service = registered();

    EXPECT_TRUE(call("rust_tcp_stop").ok);
    // Checked without polling on purpose: the stop command has to answer after the manager's end,
    // not before it. The server's own count is polled below, since it notices the closed socket by
    // itself.
    EXPECT_FALSE(service->manager_running()) << "the stop answers once the manager has ended";
    EXPECT_EQ(call("get_global_connection_status").value, false);
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
    EXPECT_EQ(call("get_tcp_ping_time").value, "TCP service not available or not connected");
    // The stopped service refuses orders.
    trademanager::OrderRequest order;
    order.symbol = "EURUSD";
    // The test's own pointer keeps the stopped service callable after it is no longer registered.
    auto sent = async::block_on(async::runtime(), service->send_order(order));
    EXPECT_EQ(sent.error(), "TCP connection not authenticated");

    // Starts here so that it holds the lines of the second stop alone, which finds nothing to stop
    // and still succeeds.
    LogCapture log;
    EXPECT_EQ(call("rust_tcp_stop").value, nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"🛑 Stopping TCP connection with smart cleanup",
                                                     "⚠️ No active TCP service to stop"}));
    const auto seen = events.get();
    ASSERT_GE(seen.size(), 2u);
    // Just the ends of the list are compared; repeated disconnected events between them would be
    // no failure.
    EXPECT_EQ(seen.front(), "global_connection_status connected");
    EXPECT_EQ(seen.back(), "global_connection_status disconnected");
}

// The new login must come with the old service fully ended, or the old one could reconnect or set
// the flag to false after the new one set it to true.
TEST_F(TcpCommandsTest, ASecondSwitchStopsTheServiceItReplaces) {
    ASSERT_TRUE(switch_to(kGoodCredentials).ok);
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Ping>(frames) == 1; }));
    const auto first = registered();

    ASSERT_TRUE(switch_to({{"account_number", 32}, {"password", "other"}}).ok);
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Login>(frames) == 2; }));
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 1; })) << "the replaced connection is closed";
    EXPECT_FALSE(first->manager_running()) << "the switch answers once the replaced manager has ended";
    EXPECT_FALSE(first->should_reconnect());
    ASSERT_TRUE(eventually([&] { return flag(); })) << "the replaced service no longer touches the flag";

    std::this_thread::sleep_for(700ms);  // longer than a monitor check of the old service
    EXPECT_EQ(server.connections(), 2u) << "one login per switch";
    EXPECT_TRUE(flag());
    const auto seen = events.get();
    // One for each switch; a reconnect of the replaced service would add a third.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "global_connection_status connected"), 2);
    EXPECT_EQ(seen.back(), "global_connection_status connected");
}

// Four switches are started without waiting for one another. Whichever wins, one session may
// remain, and it must be the registered one, or a later stop could not reach it.
TEST_F(TcpCommandsTest, OverlappingSwitchesLeaveOneLoginAndCloseTheOthers) {
    ASSERT_TRUE(switch_to(kGoodCredentials).ok);
    ASSERT_TRUE(server.wait_until([](auto& frames) { return count_of<Ping>(frames) == 1; }));

    // The first of them retires the logged-in service while the others arrive.
    std::vector<std::shared_ptr<std::promise<HeadlessBackendOutcome>>> answers;
    // Accounts 40 to 43. Which of them ends up logged in is left open.
    for (int i = 0; i < 4; ++i)
        answers.push_back(start("rust_tcp_switch_provider",
                                {{"providerId", "zephrel"},
                                 {"tcpAddress", server.address()},
                                 {"credentials", {{"account_number", 40 + i}, {"password", "p"}}}}));
    for (auto& answer : answers) {
        auto future = answer->get_future();
        // Bounded, so switches that block one another fail the test instead of hanging it.
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(future.get().value, nullptr);
    }
    const auto last = registered();
    ASSERT_TRUE(last);
    // These switches went through start(), so the survivor is added by hand for the destructor's
    // check.
    remember(last);
    ASSERT_TRUE(eventually([&] { return last->is_authenticated(); }));
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 1; })) << "the other sessions' sockets are closed";
    EXPECT_TRUE(eventually([&] { return flag(); }));

    EXPECT_TRUE(call("rust_tcp_stop").ok);
    EXPECT_FALSE(flag());
    // A session that lost the race but kept its socket would still be counted here.
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; })) << "no session runs on unseen";
}

}  // namespace
}  // namespace quintavo::testing
