#pragma once
// Chart loaders fed by a real connection: the application of
// chart_loader_support.h switched to the broker test server, whose ticks
// reach the loaders through the TCP service and its market manager.

#include <gtest/gtest.h>

#include "broker_server.h"
#include "chart_loader_support.h"
#include "support/network_lanes.h"

namespace quintavo::testing {

// The connection commands run their services on the binary's lanes.
inline void with_lanes(command::AppServices& services) { services.network_lanes = network_lanes(); }

// The broker service reports to the application: it is stopped first.
struct StopTcp {
    ChartApp& app;
    ~StopTcp() { (void)app.call("rust_tcp_stop"); }
};

// The application switched to the broker test server and logged in.
inline void switch_to_broker(ChartApp& app, const BrokerServer& server) {
    auto switched = app.call("rust_tcp_switch_provider",
                             {{"providerId", "zephrel"},
                              {"tcpAddress", server.address()},
                              {"credentials", {{"account_number", "31"}, {"password", "secret"}}}});
    ASSERT_TRUE(switched.ok) << switched.value.dump();
    ASSERT_TRUE(eventually([&] { return app.state->services->connection_status->get(); }));
}

}  // namespace quintavo::testing
