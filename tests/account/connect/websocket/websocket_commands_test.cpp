// The WebSocket commands through the dispatcher, against npm's ws and
// socket.io peers where a connection is involved.
#include "account/connect/websocket/commands.h"

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "account/connect/webrequest/http_client.h"

#include "account/connect/websocket/websocket_service.h"
#include "account/providers/provider_parser.h"
#include "account/connect/session/session.h"
#include "command/make_session.h"
#include "command/state.h"
#include "core/async/runtime.h"
#include "peer_process.h"
#include "support/command_app.h"
#include "support/network_lanes.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;
using quintavo::wstest::LogCapture;
using quintavo::wstest::open_connections;
using quintavo::wstest::parser_name;
using quintavo::wstest::PeerProcess;
using Outcome = testing::CommandApp::Outcome;

constexpr const char* kToken = "tok-81c2d7f0aa";
constexpr const char* kSecret = "pw-5e0b93c1";

class WebSocketCommands : public ::testing::Test {
protected:
    WebSocketCommands() {
        command::AppServices services;
        services.current_provider = std::make_shared<Locked<std::string>>("binance");
        services.network_lanes = quintavo::testing::network_lanes();
        services.http = std::make_shared<HttpClient>();
        command::make_session(services);
        state = commands_.build(std::make_shared<command::AppState>(std::move(services)));
        // Shared, not `this`: a cancelled task may still be unwinding.
        commands_.backend().on_event([events = events](std::string_view name, const Json& payload) {
            events->emit(name, payload);
        });
    }
    ~WebSocketCommands() override {
        if (auto last = registered()) remember(last);
        state->services->session->install(std::shared_ptr<WebSocketService>());
        // Nothing of a service may outlive the application it reports to.
        for (auto& service : seen_) {
            async::block_on(async::runtime(), service->stop_all());
            EXPECT_TRUE(service->idle());
        }
        seen_.clear();
        commands_.stop();
    }

    Outcome call(const std::string& name, Json args = Json::object()) {
        auto outcome = commands_.call(name, std::move(args), 20s);
        if (auto s = registered()) remember(s);
        return outcome;
    }
    // Starts a call without waiting for its answer.
    std::shared_ptr<std::promise<Outcome>> start(const std::string& name, Json args) {
        auto answer = std::make_shared<std::promise<Outcome>>();
        commands_.backend().invoke(name, std::move(args), [answer](bool ok, Json value) {
            answer->set_value(Outcome{ok, std::move(value)});
        });
        return answer;
    }
    Outcome switch_to(Json args) { return call("rust_websocket_switch_provider", std::move(args)); }

    std::shared_ptr<WebSocketService> registered() { return state->services->session->websocket(); }
    std::shared_ptr<WebSocketService> broker() { return state->services->session->broker_adapter_websocket(); }
    bool flag() { return state->services->connection_status->get(); }
    void remember(const std::shared_ptr<WebSocketService>& s) {
        if (std::find(seen_.begin(), seen_.end(), s) == seen_.end()) seen_.push_back(s);
    }
    bool market_running(const WebSocketService& s) { return s.status().market_supervisor; }
    bool trading_running(const WebSocketService& s) { return s.status().trading_supervisor; }
    // Whether `expected` were written in this order, from line `first` on;
    // the supervisors' own lines may come in between.
    bool in_order(const std::vector<std::string>& expected, std::size_t first = 0) {
        const auto lines = log.lines();
        auto at = lines.begin() + std::min(first, lines.size());
        for (const auto& line : expected) {
            at = std::find(at, lines.end(), line);
            if (at == lines.end()) return false;
            ++at;
        }
        return true;
    }
    void expect_no_secret_in_output() {
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        }
    }

    testing::TempHome home;
    LogCapture log;
    std::shared_ptr<command::AppState> state;
    std::shared_ptr<wstest::RecordingSink> events = std::make_shared<wstest::RecordingSink>();

private:
    testing::CommandApp commands_{register_websocket_commands};
    std::vector<std::shared_ptr<WebSocketService>> seen_;
};

TEST_F(WebSocketCommands, BeforeAnyServiceExists) {
    const struct {
        const char* name;
        Json args;
        bool ok;
        Json answer;
        std::vector<std::string> lines;
    } cases[] = {
        {"rust_websocket_send_message", {{"message", "x"}}, false, "WebSocket service not initialized", {}},
        {"rust_websocket_subscribe", {{"subscriptionMessage", "x"}}, false, "WebSocket service not initialized", {}},
        {"rust_websocket_bulk_subscribe", {{"symbols", {"A", "B"}}}, false, "WebSocket service not initialized",
         {"🦀 Bulk subscribe request for 2 symbols"}},
        {"rust_websocket_disconnect", Json::object(), true, false, {}},
        {"rust_websocket_stop", Json::object(), true, nullptr,
         {"🌐 Stopping current provider", "🌐 ⚠️ No WebSocket service to stop (not initialized yet)"}},
        {"switch_provider", {{"providerId", "bybit"}, {"websocketUrl", "ws://127.0.0.1:1/"}}, false,
         "WebSocket service not initialized",
         {"🌐 Connecting to provider: bybit at ws://127.0.0.1:1/",
          "📊 ❌ NO WebSocket service available in switch_provider!"}},
        {"get_current_provider", Json::object(), true, "binance", {}},
    };
    for (const auto& c : cases) {
        const auto before = log.lines().size();
        const auto outcome = call(c.name, c.args);
        EXPECT_EQ(outcome.ok, c.ok) << c.name;
        EXPECT_EQ(outcome.value, c.answer) << c.name;
        auto lines = log.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.lines) << c.name;
    }
    EXPECT_FALSE(registered());
}

TEST_F(WebSocketCommands, InitializeCreatesOneServiceWiredToTheApplication) {
    state->services->current_provider->set("fxcm");
    ASSERT_EQ(call("initialize_rust_websocket").value, true);
    const auto service = registered();
    ASSERT_TRUE(service);
    EXPECT_EQ(parser_name(*service), "fxcm");
    EXPECT_EQ(service->connection_status_ref(), state->services->connection_status);
    EXPECT_TRUE(service->app_handle());
    EXPECT_EQ(broker(), service);
    EXPECT_FALSE(market_running(*service)) << "nothing connects yet";
    EXPECT_TRUE(log.contains("🔍 DEBUG: Initializing WebSocket service with provider: fxcm"));
    EXPECT_TRUE(log.contains("🌐 ✅ WebSocket service initialized with global provider reference"));

    EXPECT_EQ(call("initialize_rust_websocket").value, true);
    EXPECT_EQ(registered(), service);
    EXPECT_EQ(log.lines().back(), "🌐 ⚠️ WebSocket service already initialized");
    EXPECT_EQ(call("get_current_provider").value, "fxcm");
}

TEST_F(WebSocketCommands, TheBrokerSlotRefersToTheLastRegisteredService) {
    ASSERT_TRUE(call("initialize_rust_websocket").ok);
    const auto first = registered();
    EXPECT_EQ(broker(), first);
    ASSERT_EQ(switch_to({{"providerId", "zephrel"}, {"websocketUrl", "ws://127.0.0.1:1/"}}).value, nullptr);
    const auto second = registered();
    ASSERT_NE(second, first);
    EXPECT_EQ(broker(), second);
    EXPECT_EQ(log.count("🌐 Global WebSocket service registered for ZephrelProvider"), 2u);
}

TEST_F(WebSocketCommands, WithoutAConnectionSendsFailAndSymbolsAreRemembered) {
    ASSERT_TRUE(call("initialize_rust_websocket").ok);
    const auto service = registered();

    auto sent = call("rust_websocket_send_message", {{"message", "x"}});
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.value, "Failed to send message: Market data WebSocket not connected");
    EXPECT_EQ(log.lines().back(), "❌ No market data WebSocket sender available");
    auto subscribed = call("rust_websocket_subscribe", {{"subscriptionMessage", "x"}});
    EXPECT_EQ(subscribed.value, "Failed to send subscription: Market data WebSocket not connected");

    // The default provider's adapter builds a frame that cannot go out; the
    // symbols are remembered all the same, for the next connection.
    EXPECT_EQ(call("rust_websocket_bulk_subscribe", {{"symbols", {"BTCUSDT", "ETHUSDT"}}}).value, false);
    EXPECT_EQ(service->status().subscribed_symbols, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));

    // An adapter that builds no frames has nothing to send.
    service->set_parser(providers::create_provider_parser("zephrel"));
    EXPECT_EQ(call("rust_websocket_bulk_subscribe", {{"symbols", {"SOLUSDT"}}}).value, true);
    EXPECT_EQ(service->status().subscribed_symbols, std::vector<std::string>{"SOLUSDT"});

    EXPECT_EQ(call("rust_websocket_bulk_subscribe", {{"symbols", Json::array()}}).value, true);
    EXPECT_TRUE(log.contains("🦀 Bulk subscribe request for 0 symbols"));
    EXPECT_TRUE(service->status().subscribed_symbols.empty());

    EXPECT_EQ(call("rust_websocket_disconnect").value, true);
    EXPECT_EQ(call("rust_websocket_stop").value, nullptr);
    EXPECT_EQ(log.lines().back(), "🌐 ✅ Provider stop initiated");
}

TEST_F(WebSocketCommands, SwitchProviderConnectsTheServiceAndMessagesReachThePeer) {
    PeerProcess peer("ws_peer.js", {});
    ASSERT_TRUE(call("initialize_rust_websocket").ok);
    const auto service = registered();

    EXPECT_EQ(call("switch_provider", {{"providerId", "bybit"}, {"websocketUrl", peer.url("ws")}}).value, true);
    EXPECT_TRUE(log.contains("📊 DUPLICATE CALL: switch_provider using SAME WebSocket service ("));
    EXPECT_TRUE(in_order({"🔄 Switched to bybit provider parser", "🌐 ✅ Successfully connected to bybit"}));
    EXPECT_EQ(registered(), service) << "the same service, pointed elsewhere";
    EXPECT_EQ(state->services->current_provider->get(), "binance") << "the page's provider text stays";
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return flag() && service->status().market_data_connected; }));

    EXPECT_EQ(call("rust_websocket_send_message", {{"message", "hello"}}).value, true);
    EXPECT_EQ(call("rust_websocket_subscribe", {{"subscriptionMessage", "sub"}}).value, true);
    EXPECT_TRUE(in_order({"🦀 📤 WebSocket message sent to exchange", "🦀 Successfully sent subscription message"}));
    ASSERT_TRUE(peer.wait_for("message", 2));
    EXPECT_EQ(peer.events("message")[0]["text"], "hello");
    EXPECT_EQ(peer.events("message")[1]["text"], "sub");

    // Disconnecting leaves nothing that reads as connected.
    EXPECT_EQ(call("rust_websocket_disconnect").value, true);
    EXPECT_FALSE(flag());
    EXPECT_EQ(call("rust_websocket_send_message", {{"message", "late"}}).value,
              "Failed to send message: Market data WebSocket not connected");
    EXPECT_TRUE(peer.wait_for("close"));
    EXPECT_FALSE(market_running(*service));
    EXPECT_EQ(events->named("global_connection_status").back().payload, "disconnected");
}

TEST_F(WebSocketCommands, SwitchProviderToAnEndpointThatNeverOpensLeavesNothingThatReadsAsConnected) {
    PeerProcess peer("ws_peer.js", {});
    PeerProcess silent("ws_peer.js", {"--silent-upgrade"});
    ASSERT_TRUE(call("initialize_rust_websocket").ok);
    const auto service = registered();
    ASSERT_EQ(call("switch_provider", {{"providerId", "bybit"}, {"websocketUrl", peer.url("ws")}}).value, true);
    ASSERT_TRUE(wstest::eventually([&] { return flag() && service->status().market_data_connected; }));

    ASSERT_EQ(call("switch_provider", {{"providerId", "bybit"}, {"websocketUrl", silent.url("ws")}}).value, true);
    ASSERT_TRUE(silent.wait_for("silent")) << "the new attempt is under way and never opens";
    EXPECT_FALSE(flag()) << "web requests check this flag";
    EXPECT_FALSE(service->status().market_data_connected);
    EXPECT_EQ(call("rust_websocket_send_message", {{"message", "stray"}}).value,
              "Failed to send message: Market data WebSocket not connected");
    EXPECT_TRUE(peer.wait_for("close")) << "the old provider's socket is closed";
    EXPECT_TRUE(peer.events("message").empty()) << "nothing goes to the old provider";
    EXPECT_TRUE(market_running(*service)) << "the new attempt goes on";
}

TEST_F(WebSocketCommands, ProviderIdsChooseTheParserAndBybitAndEmptySelectBinance) {
    ASSERT_TRUE(call("initialize_rust_websocket").ok);
    const auto service = registered();
    const std::pair<const char*, const char*> cases[] = {
        {"bybit", "bybit"}, {"BYBIT", "binance"}, {"", "binance"}, {"zephrel", "zephrel"},
        {"fxcm", "fxcm"},   {"Bybit", "binance"}, {"no-such", "binance"},
    };
    for (const auto& [id, parser] : cases) {
        EXPECT_EQ(call("switch_provider", {{"providerId", id}, {"websocketUrl", "ws://127.0.0.1:1/"}}).value, true)
            << id;
        EXPECT_EQ(parser_name(*service), parser) << id;
        EXPECT_EQ(service->status().market_config->provider_id, id);
    }
}

TEST_F(WebSocketCommands, SingleModePassesTheAccessTokenAndIgnoresTheTradingAddress) {
    PeerProcess peer("socketio_peer.js", {"--path", "/socketio/", "--token", kToken});
    PeerProcess trading("ws_peer.js", {});
    ASSERT_TRUE(call("initialize_rust_websocket").ok);
    const auto initialised = registered();

    auto outcome = switch_to({{"providerId", "binance"},
                              {"websocketUrl", peer.url("ws", "/socketio/")},
                              {"accessToken", kToken},
                              {"credentials", nullptr},
                              {"tradingWebsocketUrl", trading.url("ws")},
                              {"apiBase", "http://127.0.0.1:1"}});
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.value, nullptr);
    const auto service = registered();
    ASSERT_NE(service, initialised);
    EXPECT_EQ(broker(), service);
    EXPECT_TRUE(in_order({"📊 Initializing SINGLE API (market data only)", "🔑 Using access token for authentication",
                          "🌐 ✅ Fresh WebSocket service initialized", "🔄 Switched to binance provider parser",
                          "🌐 ✅ Single API connection initiated"}));
    ASSERT_TRUE(peer.wait_for("connection"));
    EXPECT_EQ(peer.events("connection")[0]["token_ok"], true);
    EXPECT_TRUE(wstest::eventually([&] { return flag(); }));
    EXPECT_FALSE(trading_running(*service));
    EXPECT_FALSE(service->status().trading_config);
    EXPECT_TRUE(trading.events("connection").empty());
    EXPECT_TRUE(service->trade_manager());
    expect_no_secret_in_output();
}

// FXCM's subscriptions are also posted over HTTP: a switch made before any
// chart or web request still has the client to post them with.
TEST_F(WebSocketCommands, AnFxcmSwitchBeforeAnyWebRequestPostsItsSubscriptions) {
    PeerProcess peer("socketio_peer.js", {"--token", kToken});
    auto outcome = switch_to({{"providerId", "fxcm"},
                              {"websocketUrl", peer.url("ws", "/socket.io/")},
                              {"accessToken", kToken},
                              {"credentials", nullptr}});
    EXPECT_EQ(outcome.value, nullptr);
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return flag(); }));
    EXPECT_EQ(call("rust_websocket_bulk_subscribe", {{"symbols", {"EURUSD"}}}).value, true);
    ASSERT_TRUE(wstest::eventually([&] { return peer.events("http_subscribe").size() == 1; }));
    EXPECT_EQ(peer.events("http_subscribe")[0]["pairs"], Json::parse(R"(["EUR/USD"])"));
    EXPECT_EQ(peer.events("http_subscribe")[0]["authorized"], true);
    EXPECT_FALSE(log.contains("⚠️ HTTP subscriptions skipped: no Socket.IO session or web-request client"));
    expect_no_secret_in_output();
}

TEST_F(WebSocketCommands, SingleModeWithCredentialsConnectsWithoutTokenAndWithTheDefaultApi) {
    PeerProcess peer("ws_peer.js", {});
    auto outcome = switch_to({{"providerId", "bybit"},
                              {"websocketUrl", peer.url("ws")},
                              {"accessToken", kToken},
                              {"credentials", {{"apiKey", "key-1"}, {"apiSecret", kSecret}, {"other", 1}}},
                              {"apiBase", "http://elsewhere"}});
    EXPECT_EQ(outcome.value, nullptr);
    const auto service = registered();
    ASSERT_TRUE(service);
    EXPECT_TRUE(log.contains("🔑 Using access token for authentication"));
    EXPECT_TRUE(in_order({"🔑 Single API with credentials",
                                        "🔑 Connecting with credentials to: " + peer.url("ws"),
                                        "🔑 Credentials configured for single API connection",
                                        "🔄 Switched to bybit provider parser",
                          "🌐 ✅ Single API connection with credentials initiated"}));
    const auto config = service->status().trading_config;
    ASSERT_TRUE(config);
    EXPECT_EQ(config->provider_id, "bybit");
    EXPECT_EQ(config->trading_url, peer.url("ws"));
    EXPECT_EQ(config->api_key, "key-1");
    EXPECT_EQ(config->api_secret, kSecret);
    EXPECT_EQ(config->api_base, "http://127.0.0.1:8090");
    EXPECT_EQ(service->status().market_config->access_token, std::nullopt);
    EXPECT_TRUE(service->trade_manager());
    ASSERT_TRUE(peer.wait_for("connection"));
    EXPECT_EQ(peer.events("connection").size(), 1u) << "no trading socket";
    EXPECT_FALSE(trading_running(*service));
    expect_no_secret_in_output();
}

TEST_F(WebSocketCommands, CredentialsThatAreMissingOrNotTextStopTheSwitchBeforeAnyConnection) {
    const struct {
        Json credentials;
        const char* error;
    } cases[] = {
        {"key:secret", "Missing apiKey in credentials"},
        {Json::object(), "Missing apiKey in credentials"},
        {{{"apiKey", 1001}, {"apiSecret", "s"}}, "Missing apiKey in credentials"},
        {{{"apiKey", "1001"}}, "Missing apiSecret in credentials"},
        {{{"apiKey", "1001"}, {"apiSecret", nullptr}}, "Missing apiSecret in credentials"},
    };
    for (const auto& c : cases) {
        auto outcome = switch_to({{"providerId", "zephrel"}, {"websocketUrl", "ws://127.0.0.1:1/"},
                                  {"credentials", c.credentials}});
        EXPECT_EQ(outcome.value, nullptr);
        EXPECT_EQ(log.lines().back(),
                  fmt::format("🌐 ⚠️ Single API connection with credentials failed: {} (backend will retry)", c.error));
        ASSERT_TRUE(registered());
        EXPECT_FALSE(market_running(*registered())) << c.credentials.dump();
        EXPECT_FALSE(registered()->status().trading_config);
    }
}

TEST_F(WebSocketCommands, DualModeChecksAndWhatRunsAfterwards) {
    PeerProcess market("ws_peer.js", {});
    PeerProcess trading("ws_peer.js", {});
    const Json full = {{"apiKey", "1001"}, {"apiSecret", kSecret}};
    const struct {
        const char* name;
        const char* provider;
        Json credentials;
        std::optional<std::string> api_base;
        std::optional<std::string> error;  // of the dual failure line
        bool market;
        bool trading;
    } cases[] = {
        {"BrokerWithoutSecret", "zephrel", {{"apiKey", "1001"}}, "http://127.0.0.1:8090",
         "Missing apiSecret in credentials", false, false},
        {"BrokerWithoutApiBase", "zephrel", full, std::nullopt, "API base URL not provided", false, false},
        {"BrokerWithEmptyKey", "zephrel", {{"apiKey", ""}, {"apiSecret", kSecret}}, "http://127.0.0.1:8090",
         "API key is empty", true, false},
        {"ExchangeWithoutApiBase", "binance", full, std::nullopt, "API base URL not provided by frontend", true,
         false},
        {"Complete", "binance", full, "http://127.0.0.1:8090", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        Json args = {{"providerId", c.provider},
                     {"websocketUrl", market.url("ws")},
                     {"credentials", c.credentials},
                     {"tradingWebsocketUrl", trading.url("ws", "/trade")}};
        if (c.api_base) args["apiBase"] = *c.api_base;
        const auto trading_connections = trading.events("connection").size();
        const auto first_line = log.lines().size();
        auto outcome = switch_to(std::move(args));
        EXPECT_EQ(outcome.value, nullptr) << c.name;
        const auto service = registered();
        ASSERT_TRUE(service) << c.name;
        EXPECT_TRUE(in_order({"🚀 Initializing DUAL API (market data + trading API)",
                              "🌐 ✅ Fresh WebSocket service initialized", "🚀 Connecting with dual API...",
                              c.error ? fmt::format("🌐 ⚠️ Dual API connection failed: {} (backend will retry)", *c.error)
                                      : "🌐 ✅ Dual API connection initiated"},
                             first_line))
            << c.name;
        EXPECT_EQ(market_running(*service), c.market) << c.name;
        EXPECT_EQ(trading_running(*service), c.trading) << c.name;
        EXPECT_TRUE(service->trade_manager()) << c.name;
        if (c.trading) {
            EXPECT_TRUE(trading.wait_for("connection", trading_connections + 1)) << c.name;
            const auto config = service->status().trading_config;
            ASSERT_TRUE(config);
            EXPECT_EQ(config->trading_url, trading.url("ws", "/trade"));
            EXPECT_EQ(config->api_base, *c.api_base);
            EXPECT_TRUE(log.contains("🚀 Trading connection started"));
        }
    }
    EXPECT_TRUE(log.contains("🔑 Zephrel trading config set up for market data authentication"));
    expect_no_secret_in_output();
}

// A switch of the market data to another provider while an account is
// connected ends that account's session, told to the page: its socket
// closes and it never logs on again, least of all with the other
// provider's login on its socket.
TEST_F(WebSocketCommands, SwitchingTheProviderEndsTheAccountSessionOfTheOldOne) {
    // RFC 8410's example Ed25519 key and its public part.
    const std::string secret =
        "-----BEGIN PRIVATE KEY-----\n"
        "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
        "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
        "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
        "-----END PRIVATE KEY-----\n";
    const std::string api_key = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
    PeerProcess binance("binance_peer.js", {"--public-key", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=",
                                            "--api-key", api_key, "--wrapped"});
    PeerProcess bybit("bybit_peer.js", {"--key", api_key, "--secret", secret});
    ASSERT_EQ(switch_to({{"providerId", "binance"},
                         {"websocketUrl", binance.url("ws", "/stream")},
                         {"tradingWebsocketUrl", binance.url("ws", "/ws-api/v3")},
                         {"credentials", {{"apiKey", api_key}, {"apiSecret", secret}}},
                         {"apiBase", "http://127.0.0.1:8090"}})
                  .value,
              nullptr);
    const auto service = registered();
    ASSERT_TRUE(binance.wait_for("subscribed")) << "the account logged on and streams";
    ASSERT_TRUE(trading_running(*service));

    EXPECT_EQ(call("switch_provider", {{"providerId", "bybit"}, {"websocketUrl", bybit.url("ws", "/v5/public/linear")}})
                  .value,
              true);
    EXPECT_EQ(registered(), service);
    ASSERT_TRUE(bybit.wait_for("connection"));
    const std::string told = "Trading connection ended: the provider changed from binance to bybit";
    ASSERT_TRUE(wstest::eventually([&] {
        const auto errors = events->named("connection_error");
        return std::any_of(errors.begin(), errors.end(), [&](const auto& e) { return e.payload == told; });
    }));
    EXPECT_FALSE(trading_running(*service));
    EXPECT_FALSE(service->status().trading_config) << "the old provider's credentials are not kept for another";
    // The account socket was closed (the market socket too) and not opened again.
    ASSERT_TRUE(wstest::eventually([&] { return open_connections(binance) == 0; }));
    std::this_thread::sleep_for(200ms);
    std::size_t api_connections = 0;
    for (const auto& c : binance.events("connection")) api_connections += c["url"].get<std::string>().starts_with("/ws-api");
    EXPECT_EQ(api_connections, 1u);
    EXPECT_EQ(binance.events("logon").size(), 1u);
    EXPECT_TRUE(bybit.events("auth").empty()) << "no login on the market data socket";
    EXPECT_FALSE(log.contains("not recognized by provider"));
}

// An account whose session ends withdraws what it showed: whether the
// market data alone moves to another provider or another dual connection
// replaces the service, the page is told its orders and balances are no
// longer held, and the program holds none of them either.
TEST_F(WebSocketCommands, AnEndedAccountSessionWithdrawsItsOrdersAndBalances) {
    PeerProcess bybit("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
    PeerProcess other("bybit_peer.js", {"--key", "KEY1", "--secret", "SECRET-1"});
    const Json dual = {{"providerId", "bybit"},
                       {"websocketUrl", bybit.url("ws", "/v5/public/linear")},
                       {"tradingWebsocketUrl", bybit.url("ws", "/v5/private")},
                       {"credentials", {{"apiKey", "KEY1"}, {"apiSecret", "SECRET-1"}}},
                       {"apiBase", "http://127.0.0.1:8090"}};
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const std::vector<Case> cases = {
        {"switch_provider to another provider",
         [&] {
             EXPECT_EQ(call("switch_provider", {{"providerId", "binance"}, {"websocketUrl", other.url("ws", "/stream")}})
                           .value,
                       true);
         }},
        {"another dual connection replacing the service", [&] { EXPECT_EQ(switch_to(dual).value, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto accounts = bybit.events("auth").size();
        ASSERT_EQ(switch_to(dual).value, nullptr);
        // The new account socket logged on and took its four topics.
        ASSERT_TRUE(wstest::eventually([&] {
            const auto auths = bybit.events("auth");
            if (auths.size() <= accounts) return false;
            std::size_t topics = 0;
            for (const auto& e : bybit.events("subscribe_answer"))
                if (e["conn"] == auths.back()["conn"] && e["success"] == true) topics += e["topics"].size();
            return topics == 4;
        }));
        const auto service = registered();
        const auto shown = events->events().size();
        bybit.command({{"cmd", "send"},
                       {"path", "/v5/private"},
                       {"text", R"({"topic":"wallet","creationTime":1700000000001,"data":[{"accountType":"UNIFIED",)"
                                R"("coin":[{"coin":"USDT","walletBalance":"1200","availableToWithdraw":"1000"}]}]})"}});
        bybit.command({{"cmd", "send"},
                       {"path", "/v5/private"},
                       {"text", R"({"topic":"order","id":"x","creationTime":1700000000002,"data":[{"orderId":"o7",)"
                                R"("symbol":"BTCUSDT","side":"Buy","orderType":"Limit","orderStatus":"New","qty":"2",)"
                                R"("price":"100","cumExecQty":"0","avgPrice":"0","cumExecFee":"0"}]})"}});
        ASSERT_TRUE(wstest::eventually([&] { return service->trade_manager()->live_orders->order("o7").has_value(); }));
        const auto trades = service->trade_manager();
        c.end();
        ASSERT_TRUE(wstest::eventually([&] {
            const auto told = events->events();
            bool orders_gone = false, balance_gone = false;
            for (auto e = told.begin() + static_cast<long>(shown); e != told.end(); ++e) {
                if (e->name == "orders_batch_update") orders_gone = e->payload["orders"].empty();
                if (e->name == "balance_update" && e->payload["asset"] == "USDT")
                    balance_gone = e->payload.value("held", true) == false;
            }
            return orders_gone && balance_gone;
        })) << "the page is told the order and the balance are gone";
        EXPECT_FALSE(trades->live_orders->order("o7")) << "the program holds the order no more";
        EXPECT_FALSE(trades->live_balances->balance("USDT"));
    }
}

// A switch right after another: the first provider's socket, still
// connecting and subscribing, never sends a frame of the second provider's
// making, and the second provider's socket subscribes in its own form.
TEST_F(WebSocketCommands, ASwitchRightAfterAnotherSendsTheOldProviderNoFrameOfTheNewOnes) {
    PeerProcess bybit("bybit_peer.js", {});
    PeerProcess binance("binance_peer.js", {"--public-key", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="});
    ASSERT_EQ(call("initialize_rust_websocket").value, true);
    EXPECT_EQ(call("rust_websocket_bulk_subscribe", {{"symbols", {"BTCUSDT"}}}).ok, true);
    for (int round = 0; round < 8; ++round) {
        EXPECT_EQ(call("switch_provider", {{"providerId", "bybit"}, {"websocketUrl", bybit.url("ws", "/v5/public/linear")}})
                      .value,
                  true);
        EXPECT_EQ(call("switch_provider", {{"providerId", "binance"}, {"websocketUrl", binance.url("ws", "/stream")}})
                      .value,
                  true);
    }
    ASSERT_TRUE(binance.wait_for("subscribe"));
    std::this_thread::sleep_for(300ms);
    for (const auto& e : bybit.events("message"))
        EXPECT_EQ(e["text"].get<std::string>().find("\"method\""), std::string::npos) << e["text"];
    EXPECT_TRUE(binance.events("market_request").empty());
}

// The topics a peer's connection holds, from what it was asked in order.
std::set<std::string> held_topics(const PeerProcess& peer, const char* key) {
    std::set<std::string> held;
    for (const auto& e : peer.events()) {
        if (e["event"] != "subscribe" && e["event"] != "unsubscribe") continue;
        for (const auto& topic : e[key]) {
            if (e["event"] == "subscribe") held.insert(topic.get<std::string>());
            else held.erase(topic.get<std::string>());
        }
    }
    return held;
}

// The page's list changed while the socket is up (add, remove, re-add): on a
// service that refuses a topic the connection already holds, only the
// topics not held are subscribed, those dropped are unsubscribed, each
// request with its own id, and each change is told "subscribed" with
// nothing refused; a symbol added streams.
TEST_F(WebSocketCommands, EveryChangeOfTheListSubscribesOnlyWhatTheConnectionDoesNotHold) {
    PeerProcess peer("bybit_peer.js", {"--answer-delay", "50"});
    ASSERT_EQ(switch_to({{"providerId", "bybit"}, {"websocketUrl", peer.url("ws", "/v5/public/linear")}}).value,
              nullptr);
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return registered()->status().market_data_connected; }));
    auto topics = [](const std::vector<std::string>& symbols) {
        std::set<std::string> all;
        for (const auto& s : symbols)
            for (const char* kind : {"tickers.", "publicTrade.", "orderbook.1."}) all.insert(kind + s);
        return all;
    };
    const std::vector<std::vector<std::string>> lists = {
        {"BTCUSDT", "ETHUSDT"}, {"BTCUSDT", "ETHUSDT", "SOLUSDT"}, {"BTCUSDT", "SOLUSDT"}, {"BTCUSDT", "SOLUSDT", "ETHUSDT"}};
    std::size_t step = 0;
    for (const auto& list : lists) {
        SCOPED_TRACE(step);
        EXPECT_EQ(call("rust_websocket_bulk_subscribe", {{"symbols", list}}).value, true);
        ++step;
        ASSERT_TRUE(wstest::eventually([&] { return events->named("subscription_status").size() == step; }));
        EXPECT_EQ(events->named("subscription_status").back().payload["symbols_count"], list.size());
        // The peer's reports can reach the test after the host heard its answer.
        (void)wstest::eventually([&] { return held_topics(peer, "topics") == topics(list); });
        EXPECT_EQ(held_topics(peer, "topics"), topics(list));
    }
    for (const auto& answer : peer.events("subscribe_answer")) EXPECT_EQ(answer["success"], true) << answer.dump();
    EXPECT_TRUE(events->named("connection_error").empty());
    // Every request its own id.
    std::set<std::string> ids;
    std::size_t requests = 0;
    for (const auto& e : peer.events())
        if (e["event"] == "subscribe" || e["event"] == "unsubscribe") {
            ids.insert(e["req_id"].get<std::string>());
            ++requests;
        }
    EXPECT_EQ(ids.size(), requests);
    EXPECT_EQ(peer.events("unsubscribe").size(), 3u) << "ETHUSDT's three kinds of topic, dropped once";
    // The symbol added later streams.
    peer.command({{"cmd", "send"},
                  {"text", R"({"topic":"tickers.SOLUSDT","type":"snapshot","cs":1,"ts":1700000000000,)"
                           R"("data":{"symbol":"SOLUSDT","lastPrice":"150.5","price24hPcnt":"0.01"}})"}});
    ASSERT_TRUE(wstest::eventually([&] { return !events->named("normalized_ticker").empty(); }));
    EXPECT_EQ(events->named("normalized_ticker").back().payload["symbol"], "SOLUSDT");
}

// Quick changes of the list on Binance: the control frames keep within the
// service's 5 messages a second (it drops a connection beyond), every
// request has its own id, and every call is told by the answer to its own
// request, however late the answers come.
TEST_F(WebSocketCommands, QuickListChangesArePacedAndEachCallHasItsOwnAnswer) {
    PeerProcess peer("binance_peer.js", {"--public-key", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=",
                                         "--answer-delay", "300"});
    ASSERT_EQ(switch_to({{"providerId", "binance"}, {"websocketUrl", peer.url("ws", "/stream")}}).value, nullptr);
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return registered()->status().market_data_connected; }));
    // The first call settles the new connection's own subscription: told
    // once, whether it came before the connection read the list or after.
    std::vector<std::string> list{"S0USDT"};
    EXPECT_EQ(call("rust_websocket_bulk_subscribe", {{"symbols", list}}).value, true);
    ASSERT_TRUE(wstest::eventually([&] { return events->named("subscription_status").size() == 1; }));
    std::vector<std::shared_ptr<std::promise<Outcome>>> answers;
    for (int i = 1; i < 8; ++i) {
        list.push_back("S" + std::to_string(i) + "USDT");
        answers.push_back(start("rust_websocket_bulk_subscribe", {{"symbols", list}}));
    }
    for (auto& answer : answers) {
        auto future = answer->get_future();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(future.get().value, true);
    }
    EXPECT_TRUE(peer.events("rate_exceeded").empty()) << "more than 5 messages within a second";
    EXPECT_EQ(peer.events("connection").size(), 1u) << "the connection was never dropped";
    // One reading of the peer's reports: more may arrive between two.
    std::set<std::uint64_t> ids;
    std::size_t requests = 0;
    for (const auto& e : peer.events())
        if (e["event"] == "subscribe" || e["event"] == "unsubscribe") {
            ids.insert(e["id"].get<std::uint64_t>());
            ++requests;
        }
    EXPECT_EQ(ids.size(), requests);
    EXPECT_EQ(events->named("subscription_status").size(), 8u) << "each call told by its own answer";
    EXPECT_TRUE(events->named("connection_error").empty());
    // What the connection holds is the list in force.
    std::set<std::string> want;
    for (const auto& symbol : registered()->status().subscribed_symbols) {
        std::string lower = symbol;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        want.insert(lower + "@ticker");
        want.insert(lower + "@bookTicker");
    }
    (void)wstest::eventually([&] { return held_topics(peer, "params") == want; });
    EXPECT_EQ(held_topics(peer, "params"), want);
}

TEST_F(WebSocketCommands, ASwitchStopsTheRegisteredServiceBeforeBuildingItsOwn) {
    PeerProcess peer("ws_peer.js", {});
    ASSERT_EQ(switch_to({{"providerId", "binance"}, {"websocketUrl", peer.url("ws", "/first")}}).value, nullptr);
    const auto first = registered();
    ASSERT_TRUE(peer.wait_for("connection"));
    ASSERT_TRUE(wstest::eventually([&] { return flag(); }));

    ASSERT_EQ(switch_to({{"providerId", "binance"}, {"websocketUrl", peer.url("ws", "/second")}}).value, nullptr);
    const auto second = registered();
    ASSERT_NE(second, first);
    EXPECT_TRUE(in_order({"🌐 Smart provider switch to: binance at " + peer.url("ws", "/second"),
                          "🛑 Stopping existing WebSocket service...", "🛑 All connections stopped",
                          "📊 Initializing SINGLE API (market data only)", "🌐 ✅ Fresh WebSocket service initialized"}));
    EXPECT_FALSE(market_running(*first));
    EXPECT_FALSE(first->trade_manager());
    ASSERT_TRUE(peer.wait_for("connection", 2));
    EXPECT_EQ(peer.events("connection")[1]["url"], "/second");
    EXPECT_TRUE(wstest::eventually([&] { return open_connections(peer) == 1; })) << "the first one was closed";
    EXPECT_EQ(peer.events("close")[0]["id"], 1);
}

TEST_F(WebSocketCommands, OverlappingSwitchesLeaveExactlyOneLiveService) {
    PeerProcess peer("ws_peer.js", {});
    std::vector<std::shared_ptr<std::promise<Outcome>>> answers;
    for (int i = 0; i < 4; ++i)
        answers.push_back(start("rust_websocket_switch_provider",
                                {{"providerId", "binance"}, {"websocketUrl", peer.url("ws", "/" + std::to_string(i))}}));
    for (auto& answer : answers) {
        auto future = answer->get_future();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(future.get().value, nullptr);
    }
    EXPECT_EQ(log.count("🌐 ✅ Fresh WebSocket service initialized"), 4u);
    EXPECT_EQ(log.count("🛑 Stopping existing WebSocket service..."), 3u) << "each stopped the one before";
    ASSERT_TRUE(wstest::eventually([&] { return open_connections(peer) == 1; }));

    EXPECT_EQ(call("rust_websocket_stop").value, nullptr);
    EXPECT_TRUE(wstest::eventually([&] { return open_connections(peer) == 0; })) << "no other service runs on";
}

}  // namespace
}  // namespace quintavo::connect
