// The session of the page's connection services, without the dispatcher:
// every service it makes reports to the page and the application's flag,
// and stop_all ends what it made in order (the WebSocket services, then the
// broker's, against the broker test server), leaving nothing behind.
#include "account/connect/session/session.h"

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/websocket/websocket_service.h"
#include "support/eventually.h"
#include "support/recording_sink.h"
#include "tcp_fixture.h"

namespace quintavo::testing {
namespace {

using namespace connect;

class SessionTest : public ::testing::Test {
protected:
    SessionTest() { server.start(); }

    // Logged in to the broker test server.
    std::shared_ptr<TcpService> broker() {
        TcpSwitchRequest request{"zephrel", server.address(), Json{{"account_number", "31"}, {"password", "secret"}}};
        auto service = async::block_on(async::runtime(), session.switch_tcp(sink, std::move(request)));
        EXPECT_TRUE(service) << (service ? "" : service.error());
        EXPECT_TRUE(eventually([&] { return flag->get(); }));
        return service ? *service : nullptr;
    }

    BrokerServer server;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedFlag flag = std::make_shared<Locked<bool>>(false);
    Session session{SessionParts{network_lanes(), {}, flag, std::make_shared<Locked<std::string>>("binance"), nullptr,
                                 nullptr, std::make_shared<HttpClient>()}};
};

TEST_F(SessionTest, EveryServiceItMakesReportsToThePageAndTheApplicationsFlag) {
    ASSERT_TRUE(session.initialize_websocket(sink));
    const auto websocket = session.websocket();
    ASSERT_TRUE(websocket);
    EXPECT_FALSE(session.initialize_websocket(sink)) << "one is installed";
    EXPECT_EQ(session.websocket(), websocket);
    EXPECT_EQ(session.broker_adapter_websocket(), websocket);
    EXPECT_EQ(websocket->app_handle(), sink);
    EXPECT_EQ(websocket->connection_status_ref(), flag);
    // The web-request service the WebSocket service was given is the session's.
    const auto made = session.ensure_webrequest();
    EXPECT_FALSE(made.made);
    EXPECT_EQ(made.service, session.webrequest());

    const auto tcp = broker();
    ASSERT_TRUE(tcp);
    EXPECT_EQ(session.tcp(), tcp);
    EXPECT_EQ(tcp->app_handle(), sink);
    EXPECT_EQ(tcp->connection_status_ref(), flag);
    EXPECT_TRUE(tcp->trade_manager());
    EXPECT_EQ(async::block_on(async::runtime(), session.stop_tcp()), tcp);
    EXPECT_FALSE(tcp->manager_running());
    EXPECT_FALSE(session.tcp());
}

TEST_F(SessionTest, StopAllEndsTheWebSocketServicesThenTheBrokersAndKeepsTheirTradeManagers) {
    ASSERT_TRUE(session.initialize_websocket(sink));
    const auto websocket = session.websocket();
    websocket->set_trade_manager();
    const auto websocket_trades = websocket->trade_manager();
    const auto tcp = broker();
    ASSERT_TRUE(tcp);
    const auto tcp_trades = tcp->trade_manager();

    struct Step {
        std::string what;
        bool broker_running_after;
    };
    std::vector<Step> steps;
    const auto trades = session.stop_all([&](async::Task<void> stop, std::string_view what) {
        async::block_on(async::runtime(), std::move(stop));
        steps.push_back({std::string(what), tcp->manager_running()});
    });
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].what, "A WebSocket connection");
    EXPECT_TRUE(steps[0].broker_running_after) << "the broker's is stopped after the WebSocket service";
    EXPECT_EQ(steps[1].what, "The broker connection");
    EXPECT_FALSE(steps[1].broker_running_after);
    EXPECT_TRUE(websocket->idle());
    EXPECT_FALSE(websocket->trade_manager());

    // Their trade managers, for the closed positions still being stored.
    EXPECT_EQ(trades, (std::vector{websocket_trades, tcp_trades}));
    // Nothing is left for a command still running.
    EXPECT_FALSE(session.websocket() || session.broker_adapter_websocket() || session.webrequest() || session.tcp());
    EXPECT_FALSE(flag->get());
}

}  // namespace
}  // namespace quintavo::testing
