// The FXCM adapter behind a real connection: npm's stock socket.io 4 server
// checks the access token, takes the subscription and emits quotes.
#include <gtest/gtest.h>

#include "account/connect/websocket/market_data_connection.h"
#include "account/providers/provider_parser.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::providers {
namespace {

using quintavo::wstest::LogCapture;
using quintavo::wstest::PeerProcess;
using quintavo::wstest::ServiceFixture;

constexpr const char* kToken = "fx-tok-51d0a2e8";

TEST(FxcmOverSocketIo, SubscribedPricesAndTicksReachTheirEvents) {
    testing::TempHome home;
    LogCapture log;
    ServiceFixture f;
    f.service.set_parser(create_provider_parser("fxcm"));
    f.service.set_symbols({"EURUSD", "GBP/USD", "US30"});
    PeerProcess peer("socketio_peer.js", {"--token", kToken});
    f.configure_market(peer.url("ws", "/socket.io/"), "fxcm", kToken);
    auto attempt = wstest::start(connect::run_market_data_connection(f.service));

    ASSERT_TRUE(peer.wait_for("client_event"));
    const auto subscribe = peer.events("client_event")[0];
    EXPECT_EQ(subscribe["name"], "subscribe");
    EXPECT_EQ(subscribe["values"], Json::parse(R"([{"pairs":["EUR/USD","GBP/USD","US30"],"type":["price","tick"]}])"));

    peer.command({{"cmd", "emit"},
                  {"name", "price"},
                  {"data", Json::parse(R"({"Symbol":"EUR/USD","Bid":1.25,"Ask":1.5,"Time":"2024-01-02T03:04:05.678+01:00"})")}});
    peer.command({{"cmd", "emit"},
                  {"name", "tick"},
                  {"data", Json::parse(R"({"Symbol":"GBP/USD","Price":1.27,"Volume":3,"Time":"2024-01-02T02:04:05Z"})")}});
    ASSERT_TRUE(wstest::eventually([&] { return !f.sink->named("normalized_ticker").empty(); }));
    ASSERT_TRUE(wstest::eventually([&] { return !f.sink->named("normalized_trade").empty(); }));
    const auto ticker = f.sink->named("normalized_ticker")[0].payload;
    EXPECT_EQ(ticker["symbol"], "EURUSD");
    EXPECT_EQ(ticker["price"], 1.375);
    EXPECT_EQ(ticker["market_type"], "Forex");
    EXPECT_EQ(ticker["timestamp"], 1704161045678u);
    const auto trade = f.sink->named("normalized_trade")[0].payload;
    EXPECT_EQ(trade["symbol"], "GBPUSD");
    EXPECT_EQ(trade["quantity"], 3);
    EXPECT_TRUE(f.sink->named("normalized_book_ticker").empty()) << "a price event is a ticker on this path";

    peer.command({{"cmd", "drop"}});
    EXPECT_TRUE(attempt.wait());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const auto& e : f.sink->events()) EXPECT_EQ(e.payload.dump().find(kToken), std::string::npos) << e.name;
}

}  // namespace
}  // namespace quintavo::providers
