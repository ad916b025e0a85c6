// The service's set-up and control: the provider-parser factory, the trade
// manager it creates once, pointing it at a provider, stopping and
// disconnecting, and the broker adapter's slot. Against npm's ws peer where
// a socket is involved.
#include <gtest/gtest.h>

#include "account/connect/websocket/websocket_service.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/runtime.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;
using quintavo::wstest::LogCapture;
using quintavo::wstest::PeerProcess;
using quintavo::wstest::ServiceFixture;

std::string parser_name(const WebSocketService& service) { return (*service.parser->lock())->name(); }

std::size_t open_connections(const PeerProcess& peer) {
    return peer.events("connection").size() - peer.events("close").size();
}

// True once no task runs on a copy of `service` any more.
bool unshared(const WebSocketService& service) {
    return wstest::eventually([&] { return service.should_reconnect.use_count() == 1; });
}

void switch_to(const WebSocketService& service, std::string provider, std::string url,
               std::optional<std::string> token = std::nullopt) {
    async::block_on(async::runtime(), service.switch_provider(std::move(provider), std::move(url), std::move(token)));
}

TEST(ProviderParserFactory, ExactIdsChooseTheirParserAndEverythingElseBinance) {
    const std::pair<const char*, const char*> cases[] = {
        {"binance", "binance"}, {"bybit", "bybit"},   {"fxcm", "fxcm"},       {"zephrel", "zephrel"},
        {"Bybit", "binance"},   {"BYBIT", "binance"}, {"", "binance"},        {"zephrel ", "binance"},
        {"Binance", "binance"}, {"FXCM", "binance"},  {"unknown", "binance"},
    };
    for (const auto& [id, parser] : cases) EXPECT_EQ(providers::create_provider_parser(id)->name(), parser) << id;
}

TEST(WebSocketControl, AServiceKeepsTheParserOfTheProviderTextItWasBuiltWith) {
    auto provider = std::make_shared<Locked<std::string>>("fxcm");
    WebSocketService service(provider);
    provider->set("bybit");
    EXPECT_EQ(parser_name(service), "fxcm");
}

TEST(WebSocketControl, TheTradeManagerIsCreatedOnceWithTheFirstProvider) {
    testing::TempHome home;
    LogCapture log;
    WebSocketService fresh(nullptr);
    switch_to(fresh, "fxcm", "ws://127.0.0.1:1/");
    EXPECT_FALSE(fresh.trade_manager->get()) << "fxcm creates none";
    fresh.stop_all();

    WebSocketService service(nullptr);
    switch_to(service, "binance", "ws://127.0.0.1:1/");
    const auto first = service.trade_manager->get();
    ASSERT_TRUE(first);
    switch_to(service, "bybit", "ws://127.0.0.1:1/");
    EXPECT_EQ(service.trade_manager->get(), first);
    EXPECT_EQ(parser_name(service), "bybit");
    service.set_trade_manager("zephrel");
    EXPECT_EQ(service.trade_manager->get(), first);

    service.stop_all();
    EXPECT_FALSE(service.trade_manager->get());
    service.set_trade_manager("zephrel");
    EXPECT_TRUE(service.trade_manager->get());
    EXPECT_NE(service.trade_manager->get(), first);
    EXPECT_TRUE(unshared(fresh));
    EXPECT_TRUE(unshared(service));
}

TEST(WebSocketControl, SwitchingPausesThenStartsOneSupervisorWithTheNewSettings) {
    testing::TempHome home;
    LogCapture log;
    WebSocketService service(nullptr);
    const auto started = std::chrono::steady_clock::now();
    switch_to(service, "BYBIT", "ws://127.0.0.1:1/", "tok");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(service.should_reconnect->get());
    EXPECT_EQ(service.connection_state->get(), ConnectionState::Connecting) << "the address refuses";
    ASSERT_TRUE(service.market_config->get());
    EXPECT_EQ(service.market_config->get()->provider_id, "BYBIT");
    EXPECT_EQ(service.market_config->get()->url, "ws://127.0.0.1:1/");
    EXPECT_EQ(service.market_config->get()->access_token, "tok");
    EXPECT_EQ(parser_name(service), "binance");
    EXPECT_TRUE(service.market_data_task->get());
    EXPECT_TRUE(log.contains("🔄 Switched to BYBIT provider parser"));
    service.stop_all();
    EXPECT_TRUE(unshared(service));
}

TEST(WebSocketControl, OverlappingSwitchesOnOneServiceLeaveOneSupervisor) {
    testing::TempHome home;
    LogCapture log;
    PeerProcess peer("ws_peer.js", {});
    WebSocketService service(nullptr);
    // Both pass their pause before either stores its supervisor.
    auto one = wstest::start([](WebSocketService s, std::string url) -> async::Task<Result<void>> {
        co_await s.connect_to_provider("binance", url);
        co_return Result<void>{};
    }(service.clone(), peer.url("ws", "/one")));
    auto two = wstest::start([](WebSocketService s, std::string url) -> async::Task<Result<void>> {
        co_await s.connect_to_provider("binance", url);
        co_return Result<void>{};
    }(service.clone(), peer.url("ws", "/two")));
    ASSERT_TRUE(one.wait());
    ASSERT_TRUE(two.wait());
    ASSERT_TRUE(wstest::eventually([&] { return open_connections(peer) == 1; }));

    service.disconnect();
    EXPECT_TRUE(wstest::eventually([&] { return open_connections(peer) == 0; })) << "no second supervisor runs on";
    EXPECT_TRUE(unshared(service));
}

class ConnectedService : public ::testing::Test {
protected:
    ConnectedService() {
        f.service.set_trade_manager("binance");
        switch_to(f.service, "binance", peer.url("ws"));
    }
    bool connected() {
        return wstest::eventually([&] { return f.flag->get() && f.service.market_data_sender->get() != nullptr; });
    }

    testing::TempHome home;
    LogCapture log;
    PeerProcess peer{"ws_peer.js", {}};
    ServiceFixture f;
};

TEST_F(ConnectedService, DisconnectEndsTheMarketDataConnectionAndNothingReadsAsConnected) {
    ASSERT_TRUE(connected());
    const auto trades = f.service.trade_manager->get();
    f.service.trading_config->set(TradingConfig{"binance", "ws://t", "k", "s", "http://b"});

    f.service.disconnect();
    EXPECT_FALSE(f.flag->get());
    EXPECT_FALSE(f.service.should_reconnect->get());
    EXPECT_EQ(f.service.connection_state->get(), ConnectionState::Disconnected);
    EXPECT_FALSE(f.service.market_data_task->get());
    auto sent = async::block_on(async::runtime(), f.service.send_message("after"));
    EXPECT_EQ(wstest::error_of(sent), "Market data WebSocket not connected");
    EXPECT_EQ(f.status_events().back(), "disconnected");
    EXPECT_TRUE(peer.wait_for("close"));
    EXPECT_EQ(f.service.trade_manager->get(), trades);
    EXPECT_TRUE(f.service.trading_config->get());
    EXPECT_TRUE(f.service.market_config->get());
    EXPECT_TRUE(unshared(f.service));
}

TEST_F(ConnectedService, StopAllEndsEverythingButKeepsTheSettings) {
    ASSERT_TRUE(connected());
    f.service.set_symbols({"BTCUSDT"});
    const auto events_before = f.sink->events().size();

    f.service.stop_all();
    EXPECT_FALSE(f.flag->get());
    EXPECT_FALSE(f.service.should_reconnect->get());
    EXPECT_FALSE(f.service.market_data_task->get());
    EXPECT_FALSE(f.service.market_data_sender->get());
    EXPECT_FALSE(f.service.trade_manager->get());
    auto sent = async::block_on(async::runtime(), f.service.send_message("after"));
    EXPECT_EQ(wstest::error_of(sent), "Market data WebSocket not connected");
    EXPECT_TRUE(peer.wait_for("close"));
    EXPECT_EQ(f.service.connection_state->get(), ConnectionState::Connected) << "left as it was";
    EXPECT_TRUE(f.service.market_config->get());
    EXPECT_EQ(f.service.subscribed_symbols->get(), std::vector<std::string>{"BTCUSDT"});
    EXPECT_EQ(f.sink->events().size(), events_before) << "no event";
    EXPECT_TRUE(log.contains("🛑 All connections stopped"));
    EXPECT_TRUE(unshared(f.service));
}

TEST(WebSocketControl, OnAFreshServiceStopAndDisconnectChangeOnlyTheirFlags) {
    LogCapture log;
    WebSocketService service(nullptr);
    service.stop_all();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"🛑 All connections stopped"});

    service.connection_state->set(ConnectionState::Connecting);
    service.disconnect();  // no application handle: nothing to emit
    EXPECT_EQ(service.connection_state->get(), ConnectionState::Disconnected);
    EXPECT_FALSE(service.market_config->get());
    EXPECT_EQ(log.lines().size(), 1u) << "disconnect prints nothing";
}

TEST(WebSocketControl, TheHandleReachesTheMarketManagerAndLaterTradeManagers) {
    testing::TempHome home;
    auto sink = std::make_shared<wstest::RecordingSink>();
    WebSocketService service(nullptr);
    service.set_app_handle(sink);
    EXPECT_EQ(service.app_handle->get(), sink);
    service.market_manager->lock()->emit_subscription_status("binance", 2);
    ASSERT_EQ(sink->named("subscription_status").size(), 1u);

    service.set_trade_manager("binance");
    service.trade_manager->get()->update_balance(trademanager::Balance{.asset = "USDT"});
    EXPECT_EQ(sink->named("balance_update").size(), 1u);
}

TEST(WebSocketControl, TheBrokerSlotRefersToTheLastRegisteredServiceWithoutKeepingIt) {
    LogCapture log;
    auto first = std::make_shared<WebSocketService>(nullptr);
    auto second = std::make_shared<WebSocketService>(nullptr);
    register_zephrel_websocket_service(first);
    register_zephrel_websocket_service(second);
    EXPECT_EQ(zephrel_websocket_service(), second);
    EXPECT_EQ(log.count("🌐 Global WebSocket service registered for ZephrelProvider"), 2u);
    second.reset();
    EXPECT_EQ(zephrel_websocket_service(), nullptr);
    EXPECT_EQ(first.use_count(), 1);
}

}  // namespace
}  // namespace quintavo::connect
