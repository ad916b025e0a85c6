// The orderly exit's first part on the state start-up makes, driven by the
// program's own commands: what the session made (a WebSocket service and a
// broker session logged in to the broker test server) is stopped, the
// chart-loader registry is emptied and nothing is left for a late command.
#include <gtest/gtest.h>

#include "account/connect/session/session.h"
#include "account/connect/tcp/broker_server.h"
#include "account/connect/tcp/tcp_service.h"
#include "account/connect/websocket/websocket_service.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "data/chart_loader_registry.h"
#include "support/command_app.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace quintavo::app {
namespace {

TEST(ExitStops, TheSessionsServicesStopAndTheChartLoadersAreLetGo) {
    quintavo::testing::TempHome home;
    quintavo::testing::BrokerServer broker;
    broker.start();
    quintavo::testing::CommandApp commands{register_commands};
    const auto state = commands.build(create_app_state());
    const auto& services = *state->services;

    ASSERT_TRUE(commands.call("initialize_rust_websocket").ok);
    const Json credentials = {{"account_number", "31"}, {"password", "secret"}};
    ASSERT_TRUE(commands
                    .call("rust_tcp_switch_provider",
                          {{"providerId", "zephrel"}, {"tcpAddress", broker.address()}, {"credentials", credentials}})
                    .ok);
    ASSERT_TRUE(quintavo::testing::eventually([&] { return services.connection_status->get(); }));
    const Json config = {{"symbol", "EURUSD"}, {"interval", "1m"},         {"initial_load_count", 30},
                         {"page_size", 100},   {"trigger_threshold", 0.5}, {"max_cache_size", 5000},
                         {"enable_storage", false}};
    ASSERT_TRUE(commands.call("rust_chart_data_lazy_loader_create", {{"instanceId", "c"}, {"config", config}}).ok);
    const auto websocket = services.session->websocket();
    const auto tcp = services.session->tcp();
    ASSERT_TRUE(websocket && tcp && services.chart_loaders->find("c"));

    stop_services(*state);
    EXPECT_FALSE(tcp->manager_running());
    EXPECT_TRUE(websocket->idle());
    EXPECT_FALSE(services.connection_status->get());
    EXPECT_TRUE(services.chart_loaders->snapshot().empty());
    EXPECT_FALSE(services.session->websocket() || services.session->webrequest() || services.session->tcp());
    // A command after it finds nothing to use.
    EXPECT_EQ(commands.call("get_tcp_ping_time").value, "TCP service not available or not connected");
}

}  // namespace
}  // namespace quintavo::app
