// The real executable's broker session beside its other connections: a stop
// sent while a switch is under way ends the session that switch makes, and
// a market-data switch that fails leaves orders to the logged-in broker.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "account/connect/tcp/broker_server.h"
#include "support/eventually.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {

using namespace std::chrono_literals;
using testing::BrokerServer;
using testing::IpcClient;
using testing::ProgramProcess;

const Json kCredentials = {{"account_number", "31"}, {"password", "secret"}};

Json tcp_switch(const BrokerServer& server) {
    return {{"providerId", "zephrel"}, {"tcpAddress", server.address()}, {"credentials", kCredentials}};
}

std::string dump(const std::optional<Json>& reply) { return reply ? reply->dump() : "no reply"; }

bool is_disconnected(const Json& message) {
    return message.value("event", Json()) == "global_connection_status" &&
           message.value("payload", Json()) == "disconnected";
}

// Two brokers, started: one never answers a login, the other accepts it.
struct SilentAndAccepting {
    SilentAndAccepting() {
        silent.set_login_reply(testing::LoginReply::Silent);
        silent.start();
        accepting.start();
    }
    BrokerServer silent;
    BrokerServer accepting;
};

// A loopback port nobody listens on.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class BrokerSession : public ::testing::Test {
protected:
    BrokerSession()
        : socket_(home_.root() / "quintavo.sock"),
          program_(testing::program_path(), {"--headless", "--ipc", socket_.string()}, home_.root()),
          client_(IpcClient::connect(socket_)) {}

    ~BrokerSession() override {
        program_.terminate();
        (void)program_.wait(60s);
    }

    // Until the program reads as connected: the login the switch started has
    // been acknowledged.
    bool logged_in() {
        return testing::eventually([&] {
            auto reply = client_->invoke("get_global_connection_status");
            return reply && reply->value("result", Json()) == true;
        });
    }

    std::string output() { return program_.output(); }

    // Switched to `broker`, which has acknowledged the login.
    void switch_and_log_in(const BrokerServer& broker) {
        auto reply = client_->invoke("rust_tcp_switch_provider", tcp_switch(broker));
        ASSERT_TRUE(reply && reply->contains("result")) << dump(reply) << output();
        ASSERT_TRUE(logged_in()) << output();
    }

    // Reads what the program sends until the page hears "disconnected".
    void wait_for_disconnected() {
        for (;;) {
            auto message = client_->receive(60s);
            ASSERT_TRUE(message) << output();
            if (is_disconnected(*message)) return;
        }
    }

    // Switched to `silent`, whose login has arrived and is never answered.
    void switch_to_unanswered(const BrokerServer& silent) {
        auto reply = client_->invoke("rust_tcp_switch_provider", tcp_switch(silent));
        ASSERT_TRUE(reply && reply->contains("result")) << dump(reply) << output();
        ASSERT_TRUE(silent.wait_until(
            [](const auto& frames) { return testing::count_of<connect::Login>(frames) == 1; }, 60s))
            << output();
    }

    testing::TempHome home_;
    std::filesystem::path socket_;
    ProgramProcess program_;
    std::optional<IpcClient> client_;
};

// The first switch's login is never answered, so the second switch is
// still retiring that service when the stop arrives. The stop waits for
// the switch and ends the session it made: nothing stays registered, the
// server sees that session closed.
TEST_F(BrokerSession, AStopSentDuringASwitchEndsTheSessionThatSwitchMade) {
    ASSERT_TRUE(client_) << output();
    SilentAndAccepting brokers;
    auto& [silent, accepting] = brokers;
    ASSERT_NO_FATAL_FAILURE(switch_to_unanswered(silent));

    // The replaced service reports its disconnection while the switch
    // retires it, under the switch's lock: the stop goes out then.
    constexpr long kSwitch = 1000, kStop = 1001;
    client_->send({{"id", kSwitch}, {"cmd", "rust_tcp_switch_provider"}, {"args", tcp_switch(accepting)}});
    std::optional<Json> switched, stopped;
    for (bool sent = false; !switched || !stopped;) {
        auto message = client_->receive(60s);
        ASSERT_TRUE(message) << output();
        if (!sent && is_disconnected(*message)) {
            client_->send({{"id", kStop}, {"cmd", "rust_tcp_stop"}, {"args", Json::object()}});
            sent = true;
        }
        if (message->value("id", Json()) == kSwitch) switched = message;
        if (message->value("id", Json()) == kStop) stopped = message;
    }
    EXPECT_TRUE(switched->contains("result")) << switched->dump();
    EXPECT_TRUE(stopped->contains("result")) << stopped->dump();

    auto reply = client_->invoke("get_tcp_ping_time");
    ASSERT_TRUE(reply) << output();
    EXPECT_EQ(reply->value("error", Json()), Json("TCP service not available or not connected"))
        << "a service stayed registered: " << reply->dump();
    EXPECT_TRUE(testing::eventually([&] { return accepting.open_connections() == 0; })) << output();
    EXPECT_EQ(silent.open_connections(), 0u);
    reply = client_->invoke("get_global_connection_status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("result", Json()), false) << reply->dump();
}

// The same switch under way when the program is told to quit: the exit
// waits for it and stops the session it made, so both connection managers,
// the replaced one's and the new one's, end in order before the program
// does.
TEST_F(BrokerSession, AnExitDuringASwitchStopsTheSessionThatSwitchMade) {
    ASSERT_TRUE(client_) << output();
    SilentAndAccepting brokers;
    auto& [silent, accepting] = brokers;
    ASSERT_NO_FATAL_FAILURE(switch_to_unanswered(silent));

    client_->send({{"id", 1000}, {"cmd", "rust_tcp_switch_provider"}, {"args", tcp_switch(accepting)}});
    ASSERT_NO_FATAL_FAILURE(wait_for_disconnected());
    program_.terminate();
    ASSERT_EQ(program_.wait(60s), 0) << output();
    const auto out = output();
    std::size_t ended = 0;
    for (auto at = out.find("🛑 TCP: Retry loop ended"); at != std::string::npos;
         at = out.find("🛑 TCP: Retry loop ended", at + 1))
        ++ended;
    EXPECT_EQ(ended, 2u) << out;
    EXPECT_EQ(accepting.open_connections(), 0u);
}

// A broker that closes its socket ends the session on the read, not at a
// later heartbeat: the page hears "disconnected", the flag reads false and
// the reconnect's login arrives (left unanswered, so the flag stays false).
TEST_F(BrokerSession, ABrokerThatClosesItsSocketEndsTheSessionAtOnce) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    broker.start();
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(broker));

    broker.set_login_reply(testing::LoginReply::Silent);
    broker.close_connection();
    ASSERT_NO_FATAL_FAILURE(wait_for_disconnected());
    ASSERT_TRUE(broker.wait_until(
        [](const auto& frames) { return testing::count_of<connect::Login>(frames) == 2; }, 60s))
        << "the reconnect: " << output();
    auto reply = client_->invoke("get_global_connection_status");
    ASSERT_TRUE(reply) << output();
    EXPECT_EQ(reply->value("result", Json()), false) << reply->dump();
    const auto out = output();
    EXPECT_NE(out.find("❌ TCP: Reader ended - connection lost"), std::string::npos) << out;
    EXPECT_EQ(out.find("❌ TCP: Failed to send heartbeat"), std::string::npos) << out;
}

// With the broker logged in, a switch of the market data to a WebSocket
// endpoint that is not there clears the market data's flag; an order still
// goes to the broker.
TEST_F(BrokerSession, AFailedWebSocketSwitchLeavesOrdersToTheLoggedInBroker) {
    ASSERT_TRUE(client_) << output();
    BrokerServer broker;
    broker.start();
    ASSERT_NO_FATAL_FAILURE(switch_and_log_in(broker));

    auto reply = client_->invoke("initialize_rust_websocket");
    ASSERT_TRUE(reply && reply->contains("result")) << dump(reply);
    const std::string absent = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws";
    reply = client_->invoke("switch_provider", {{"providerId", "binance"}, {"websocketUrl", absent}});
    ASSERT_TRUE(reply && reply->contains("result")) << dump(reply);

    const Json order = {{"symbol", "EURUSD"}, {"side", "BUY"}, {"order", "Market"}, {"quantity", 0.5}};
    reply = client_->invoke("order", {{"params", order}});
    ASSERT_TRUE(reply) << output();
    EXPECT_EQ(reply->value("result", Json()), Json("Market BUY order submitted: 0.5 EURUSD")) << reply->dump();
    EXPECT_TRUE(broker.wait_until(
        [](const auto& frames) { return testing::count_of<connect::TcpPlaceOrder>(frames) == 1; }))
        << output();
}

}  // namespace
}  // namespace quintavo
