// The service's set-up and control: the provider-parser factory, the trade
// manager it creates once, pointing it at a provider, stopping and
// disconnecting. Against npm's ws peer where a socket is involved.
#include <gtest/gtest.h>

#include "account/connect/websocket/provider_switch.h"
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
using quintavo::wstest::open_connections;
using quintavo::wstest::parser_name;
using quintavo::wstest::PeerProcess;
using quintavo::wstest::ServiceFixture;

// No task the service started runs any more.
bool unshared(const WebSocketService& service) { return service.idle(); }

// Runs the coroutine to its end on the shared runtime, so the assertions after a call see the
// finished state. It has the same signature as disconnect below, which lets the table of stopping
// cases hold either one as a plain function pointer.
void stop_all(const WebSocketService& service) { async::block_on(async::runtime(), service.stop_all()); }
void disconnect(const WebSocketService& service) { async::block_on(async::runtime(), service.disconnect()); }

// Returns when the switch itself is done, which doesn't mean that a socket is open: tests that
// need a live peer poll for it afterwards. The strings are taken by value and moved on, so
// literals and temporaries can be passed.
void switch_to(const WebSocketService& service, std::string provider, std::string url,
               std::optional<std::string> token = std::nullopt) {
    async::block_on(async::runtime(), service.switch_provider(std::move(provider), std::move(url), std::move(token)));
}

// Ids are matched byte for byte, with no trimming or case folding: "bybit" gets its own parser,
// while "BYBIT", the empty id and "zephrel " with a trailing space all fall through to binance.
TEST(ProviderParserFactory, ExactIdsChooseTheirParserAndEverythingElseBinance) {
    const std::pair<const char*, const char*> cases[] = {
        {"binance", "binance"}, {"bybit", "bybit"},   {"fxcm", "fxcm"},       {"zephrel", "zephrel"},
        {"Bybit", "binance"},   {"BYBIT", "binance"}, {"", "binance"},        {"zephrel ", "binance"},
        {"Binance", "binance"}, {"FXCM", "binance"},  {"unknown", "binance"},
    };
    for (const auto& [id, parser] : cases) EXPECT_EQ(providers::create_provider_parser(id)->name(), parser) << id;
}

// The text is read from the shared holder once, as a constructor argument. Setting the holder to
// "bybit" afterwards must leave the built service on fxcm.
TEST(WebSocketControl, AServiceKeepsTheParserOfTheProviderTextItWasBuiltWith) {
    auto provider = std::make_shared<Locked<std::string>>("fxcm");
    WebSocketService service(quintavo::testing::network_lanes()->websocket(), provider->get());
    provider->set("bybit");
    EXPECT_EQ(parser_name(service), "fxcm");
}

// Follows the manager's life over two services: a switch to fxcm creates none, a switch to binance
// creates one, and both the later switch to bybit and an explicit set_trade_manager keep that same
// one. Only after stop_all has dropped it does set_trade_manager make a different one.
TEST(WebSocketControl, TheTradeManagerIsCreatedOnceWithTheFirstProvider) {
    testing::TempHome home;
    LogCapture log;
    WebSocketService fresh(quintavo::testing::network_lanes()->websocket());
    switch_to(fresh, "fxcm", "ws://127.0.0.1:1/");
    EXPECT_FALSE(fresh.trade_manager()) << "fxcm creates none";
    stop_all(fresh);

    WebSocketService service(quintavo::testing::network_lanes()->websocket());
    switch_to(service, "binance", "ws://127.0.0.1:1/");
    const auto first = service.trade_manager();
    ASSERT_TRUE(first);
    // The parser changes with the provider but the trade manager must not, so the two are checked
    // side by side after this switch.
    switch_to(service, "bybit", "ws://127.0.0.1:1/");
    EXPECT_EQ(service.trade_manager(), first);
    EXPECT_EQ(parser_name(service), "bybit");
    service.set_trade_manager();
    EXPECT_EQ(service.trade_manager(), first);

    stop_all(service);
    EXPECT_FALSE(service.trade_manager());
    service.set_trade_manager();
    EXPECT_TRUE(service.trade_manager());
    EXPECT_NE(service.trade_manager(), first);
    EXPECT_TRUE(unshared(fresh));
    EXPECT_TRUE(unshared(service));
}

// The provider text is stored as given, while the parser is chosen by exact id. "BYBIT" therefore
// shows up unchanged in the settings and in the log line, yet the parser in use is binance.
TEST(WebSocketControl, SwitchingPausesThenStartsOneSupervisorWithTheNewSettings) {
    testing::TempHome home;
    LogCapture log;
    WebSocketService service(quintavo::testing::network_lanes()->websocket());
    // Taken before the switch so that the pause inside it is measured. Only a lower bound is
    // checked, so a slow machine can't fail the test.
    const auto started = std::chrono::steady_clock::now();
    switch_to(service, "BYBIT", "ws://127.0.0.1:1/", "tok");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_TRUE(service.status().should_reconnect);
    EXPECT_EQ(service.status().connection_state, ConnectionState::Connecting) << "the address refuses";
    // An assertion that ends the test, because the next lines dereference the optional.
    ASSERT_TRUE(service.status().market_config);
    EXPECT_EQ(service.status().market_config->provider_id, "BYBIT");
    EXPECT_EQ(service.status().market_config->url, "ws://127.0.0.1:1/");
    EXPECT_EQ(service.status().market_config->access_token, "tok");
    EXPECT_EQ(parser_name(service), "binance");
    EXPECT_TRUE(service.status().market_supervisor);
    EXPECT_TRUE(log.contains("🔄 Switched to BYBIT provider parser"));
    stop_all(service);
    EXPECT_TRUE(unshared(service));
}

// Two connects run at once on one service, and whichever stores its supervisor last must not leave
// the other running. One open connection, then none after a single disconnect, shows that no
// supervisor was lost track of.
TEST(WebSocketControl, OverlappingSwitchesOnOneServiceLeaveOneSupervisor) {
    testing::TempHome home;
    LogCapture log;
    PeerProcess peer("ws_peer.js", {});
    WebSocketService service(quintavo::testing::network_lanes()->websocket());
    // Both pass their pause before either stores its supervisor.
    auto one = wstest::start([](WebSocketService s, std::string url) -> async::Task<Result<void>> {
        // The lambda captures nothing and takes the service and url by value, so both live in the
        // coroutine's frame; captures would die with the temporary lambda while the task still
        // ran. The disconnect on the original below has to end what these copies started, so
        // copies must share their state.
        co_await s.connect_to_provider("binance", url);
        co_return Result<void>{};
    }(service, peer.url("ws", "/one")));
    auto two = wstest::start([](WebSocketService s, std::string url) -> async::Task<Result<void>> {
        co_await s.connect_to_provider("binance", url);
        co_return Result<void>{};
    }(service, peer.url("ws", "/two")));
    ASSERT_TRUE(one.wait());
    ASSERT_TRUE(two.wait());
    ASSERT_TRUE(wstest::eventually([&] { return open_connections(peer) == 1; }));

    disconnect(service);
    EXPECT_TRUE(wstest::eventually([&] { return open_connections(peer) == 0; })) << "no second supervisor runs on";
    EXPECT_TRUE(unshared(service));
}

// The supervisors wait a back-off that outlasts any test: stopping must
// abort the wait, and return only once the tasks have ended.
TEST(WebSocketControl, StoppingEndsSupervisorsWaitingOutTheirBackOff) {
    testing::TempHome home;
    const Json credentials = {{"apiKey", "1001"}, {"apiSecret", "s"}};
    // Each row pairs a way to stop with the supervisors it has to end: disconnect is tried with
    // market data alone, stop_all with the trading connection as well.
    const struct {
        const char* name;
        bool trading;
        void (*stop)(const WebSocketService&);
    } cases[] = {
        {"Disconnect", false, disconnect},
        {"StopAll", true, stop_all},
    };
    for (const auto& c : cases) {
        // A new capture for each row, otherwise the first row's waiting line would satisfy the
        // second row's wait_for at once.
        LogCapture log;
        ServiceFixture f({}, std::chrono::minutes(10));
        switch_to(f.service, "binance", "ws://127.0.0.1:1/");
        // Holds the test until the supervisor has failed its first attempt and entered the wait;
        // stopping earlier would test another path. The logged text says 1s although the fixture
        // is given ten minutes.
        ASSERT_TRUE(log.wait_for("🌐 Waiting 1s before next market connection attempt")) << c.name;
        if (c.trading) {
            auto started = async::block_on(async::runtime(),
                                           f.service.start_trading_connection("binance", "ws://127.0.0.1:1/",
                                                                              "http://127.0.0.1:1", credentials));
            ASSERT_TRUE(started) << started.error();
            ASSERT_TRUE(log.wait_for("💼 Waiting 1s before next trading connection attempt")) << c.name;
        }
        // Proves that something is running, so that the idle check after the stop shows a change.
        ASSERT_FALSE(f.service.idle());

        c.stop(f.service);
        EXPECT_TRUE(f.service.idle()) << c.name << ": ended, not only asked to";
        EXPECT_FALSE(f.service.status().market_supervisor || f.service.status().trading_supervisor) << c.name;
        EXPECT_FALSE(log.contains("🛑 Stopping connection attempts")) << c.name << ": aborted in the wait";
    }
}

// The application's slot as a switch sees it: `current` is what the switch
// finds first, `meanwhile` what it finds replaced when it installs its own.
class FixedSlot final : public WebSocketServiceSlot {
public:
    FixedSlot(std::shared_ptr<WebSocketService> current, std::shared_ptr<WebSocketService> meanwhile)
        : current_(std::move(current)), meanwhile_(std::move(meanwhile)) {}
    std::shared_ptr<WebSocketService> current() const override { return current_; }
    // Hands back the new service first and the displaced one second. The displaced one is
    // `meanwhile`, not what current() returned, which imitates another switch having installed its
    // service in between.
    Replaced replace_with_fresh() override {
        fresh = std::make_shared<WebSocketService>(quintavo::testing::network_lanes()->websocket(), "binance");
        return {fresh, meanwhile_};
    }
    // Public so that the test can inspect and stop the new service. It stays null until
    // replace_with_fresh has run.
    std::shared_ptr<WebSocketService> fresh;

private:
    std::shared_ptr<WebSocketService> current_;
    std::shared_ptr<WebSocketService> meanwhile_;
};

// Three services take part: the one found first, the one displaced at installation, and the fresh
// one. The first two must end up idle and without a supervisor, leaving the fresh one as the
// peer's single open connection.
TEST(ProviderSwitch, StopsTheServiceItFoundAndOneInstalledMeanwhile) {
    testing::TempHome home;
    LogCapture log;
    PeerProcess peer("ws_peer.js", {});
    auto found = std::make_shared<WebSocketService>(quintavo::testing::network_lanes()->websocket());
    auto meanwhile = std::make_shared<WebSocketService>(quintavo::testing::network_lanes()->websocket());
    switch_to(*found, "binance", peer.url("ws", "/found"));
    switch_to(*meanwhile, "binance", peer.url("ws", "/meanwhile"));
    // Both old connections must be open before the switch, which also fixes them as the peer's
    // first two connection events.
    ASSERT_TRUE(wstest::eventually([&] { return open_connections(peer) == 2; }));

    FixedSlot slot(found, meanwhile);
    async::AsyncMutex switching;
    ProviderSwitchRequest request{.provider_id = "binance", .websocket_url = peer.url("ws", "/fresh")};
    async::block_on(async::runtime(), switch_provider_service(slot, switching, std::move(request)));

    EXPECT_TRUE(found->idle() && meanwhile->idle());
    EXPECT_FALSE(found->status().market_supervisor || meanwhile->status().market_supervisor);
    ASSERT_TRUE(slot.fresh);
    EXPECT_TRUE(slot.fresh->status().market_supervisor);
    ASSERT_TRUE(peer.wait_for("connection", 3));
    // Events 0 and 1 belong to /found and /meanwhile, so index 2 is the first one the switch
    // caused.
    EXPECT_EQ(peer.events("connection")[2]["url"], "/fresh");
    EXPECT_TRUE(wstest::eventually([&] { return open_connections(peer) == 1; })) << "only the fresh one";
    // One line for each old service. This has to be counted before the fresh service is stopped
    // below, which would log the line again.
    EXPECT_EQ(log.count("🛑 All connections stopped"), 2u);
    stop_all(*slot.fresh);
}

// Starts each test with a switch to a real peer already made. The service fixture is declared
// last, so it is destroyed first, while the peer, the log capture and the temporary home still
// exist.
class ConnectedService : public ::testing::Test {
protected:
    ConnectedService() {
        f.service.set_trade_manager();
        switch_to(f.service, "binance", peer.url("ws"));
    }
    // Waits for the shared flag and the service's own status together, since the tests later check
    // that both are cleared.
    bool connected() {
        return wstest::eventually([&] { return f.flag->get() && f.service.status().market_data_connected; });
    }

    testing::TempHome home;
    LogCapture log;
    PeerProcess peer{"ws_peer.js", {}};
    ServiceFixture f;
};

// Disconnect ends market data only: the trade manager and both the trading and market settings
// survive, and the state change is announced as a final "disconnected" event.
TEST_F(ConnectedService, DisconnectEndsTheMarketDataConnectionAndNothingReadsAsConnected) {
    ASSERT_TRUE(connected());
    const auto trades = f.service.trade_manager();
    f.service.set_trading_config(TradingConfig{"binance", "ws://t", "k", "s", "http://b"});

    disconnect(f.service);
    EXPECT_FALSE(f.flag->get());
    EXPECT_FALSE(f.service.status().should_reconnect);
    EXPECT_EQ(f.service.status().connection_state, ConnectionState::Disconnected);
    EXPECT_FALSE(f.service.status().market_supervisor);
    auto sent = async::block_on(async::runtime(), f.service.send_message("after"));
    EXPECT_EQ(wstest::error_of(sent), "Market data WebSocket not connected");
    EXPECT_EQ(f.status_events().back(), "disconnected");
    EXPECT_TRUE(peer.wait_for("close"));
    EXPECT_EQ(f.service.trade_manager(), trades);
    EXPECT_TRUE(f.service.status().trading_config);
    EXPECT_TRUE(f.service.status().market_config);
    EXPECT_TRUE(unshared(f.service));
}

// Unlike disconnect, stop_all drops the trade manager, emits no event and leaves connection_state
// at Connected. After it, market_data_connected is the field that tells the truth about the
// socket.
TEST_F(ConnectedService, StopAllEndsEverythingButKeepsTheSettings) {
    ASSERT_TRUE(connected());
    f.service.set_symbols({"BTCUSDT"});
    // Counted once connected, so the events of connecting are already included and any growth
    // would come from stop_all.
    const auto events_before = f.sink->events().size();

    stop_all(f.service);
    EXPECT_FALSE(f.flag->get());
    EXPECT_FALSE(f.service.status().should_reconnect);
    EXPECT_FALSE(f.service.status().market_supervisor);
    EXPECT_FALSE(f.service.status().market_data_connected);
    EXPECT_FALSE(f.service.trade_manager());
    auto sent = async::block_on(async::runtime(), f.service.send_message("after"));
    EXPECT_EQ(wstest::error_of(sent), "Market data WebSocket not connected");
    EXPECT_TRUE(peer.wait_for("close"));
    EXPECT_EQ(f.service.status().connection_state, ConnectionState::Connected) << "left as it was";
    EXPECT_TRUE(f.service.status().market_config);
    EXPECT_EQ(f.service.status().subscribed_symbols, std::vector<std::string>{"BTCUSDT"});
    EXPECT_EQ(f.sink->events().size(), events_before) << "no event";
    EXPECT_TRUE(log.contains("🛑 All connections stopped"));
    EXPECT_TRUE(unshared(f.service));
}

TEST(WebSocketControl, OnAFreshServiceStopAndDisconnectChangeOnlyTheirFlags) {
    LogCapture log;
    WebSocketService service(quintavo::testing::network_lanes()->websocket());
    stop_all(service);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"🛑 All connections stopped"});

    // Moves the state away from Disconnected first, so that the check below proves disconnect
    // wrote it.
    service.set_connection_state(ConnectionState::Connecting);
    disconnect(service);  // no application handle: nothing to emit
    EXPECT_EQ(service.status().connection_state, ConnectionState::Disconnected);
    EXPECT_FALSE(service.status().market_config);
    EXPECT_EQ(log.lines().size(), 1u) << "disconnect prints nothing";
}

// The handle is set before the trade manager exists, and a balance update must still reach the
// sink, so set_trade_manager has to pass the stored handle on. No socket is needed: both events
// come from direct calls.
TEST(WebSocketControl, TheHandleReachesTheMarketManagerAndLaterTradeManagers) {
    testing::TempHome home;
    auto sink = std::make_shared<wstest::RecordingSink>();
    WebSocketService service(quintavo::testing::network_lanes()->websocket());
    service.set_app_handle(sink);
    EXPECT_EQ(service.app_handle(), sink);
    service.market_manager().emit_subscription_status("binance", 2);
    ASSERT_EQ(sink->named("subscription_status").size(), 1u);

    service.set_trade_manager();
    service.trade_manager()->update_balance(trademanager::Balance{.asset = "USDT"});
    EXPECT_EQ(sink->named("balance_update").size(), 1u);
}

}  // namespace
}  // namespace quintavo::connect
