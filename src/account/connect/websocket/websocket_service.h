#pragma once
// WebSocketService: the connections to a market-data provider and,
// optionally, its trading interface, as a record of shared members. Copying
// it (clone) copies the references, so every copy (the application state's,
// each supervisor task's own) sees and changes the same values. Each member
// has its own blocking lock, held only to read, take or replace its value,
// never across a wait. Where two are held at once the order is: parser,
// market_manager, trade_manager; trade_manager before app_handle; app_handle
// before market_manager.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "account/connect/websocket/websocket_client.h"
#include "account/manager/market_manager.h"
#include "account/providers/provider_parser.h"
#include "core/async/runtime.h"
#include "core/async/task.h"
#include "core/events.h"
#include "core/json.h"
#include "core/locked.h"

namespace quintavo::trademanager {
class TradeManager;
}

namespace quintavo::connect {

class WebRequestService;

using SharedFlag = std::shared_ptr<Locked<bool>>;
using SharedText = std::shared_ptr<Locked<std::string>>;

enum class ConnectionState { Disconnected, Connecting, Connected };

struct MarketDataConfig {
    std::string provider_id;
    std::string url;
    std::optional<std::string> access_token;  // never logged
};

struct TradingConfig {
    std::string provider_id;
    std::string trading_url;
    std::string api_key;     // for the broker server: the account number
    std::string api_secret;  // for the broker server: the password; never logged
    std::string api_base;
};

// How long the connections and their supervisors wait. Tests shrink them.
struct ConnectionTimings {
    ClientTimeouts client;
    // What one second of the supervisors' back-off (1, 2, 4, 8, 16, 30 s)
    // stands for.
    std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
};

template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;

struct WebSocketService {
    // A record with nothing configured or connected; its parser is the one
    // for the value `current_provider` holds now.
    explicit WebSocketService(SharedText current_provider);

    SharedLocked<std::optional<MarketDataConfig>> market_config;
    SharedLocked<ConnectionState> connection_state;
    SharedLocked<EventSinkPtr> app_handle;
    SharedLocked<bool> should_reconnect;
    SharedLocked<bool> auth_failed;
    SharedLocked<SharedFlag> connection_status_ref;  // the application's flag itself, not a copy
    SharedLocked<std::shared_ptr<WebSocketConnection>> market_data_sender;
    SharedLocked<std::optional<async::TaskHandle>> market_data_task;
    SharedLocked<std::shared_ptr<WebSocketConnection>> trading_sender;
    SharedLocked<std::optional<async::TaskHandle>> trading_task;
    SharedLocked<std::optional<TradingConfig>> trading_config;
    SharedLocked<std::vector<std::string>> subscribed_symbols;
    SharedText current_provider;  // read once, by the constructor
    SharedLocked<std::unique_ptr<providers::ProviderParser>> parser;
    SharedLocked<manager::MarketManager> market_manager;
    SharedLocked<std::shared_ptr<trademanager::TradeManager>> trade_manager;
    SharedLocked<std::shared_ptr<WebRequestService>> webrequest_service;
    SharedLocked<ConnectionTimings> timings;

    // A copy sharing every member.
    [[nodiscard]] WebSocketService clone() const { return *this; }

    // Sends `message` as one text frame on the market-data socket. Sends
    // from several tasks go out one after the other; none is refused while
    // a connection is installed. Errors: "Market data WebSocket not
    // connected", "Failed to send message: <client's description>".
    [[nodiscard]] async::Task<tl::expected<void, std::string>> send_message(std::string message) const;

    // Replaces the remembered symbol list.
    void set_symbols(std::vector<std::string> symbols) const;

    // Sends the parser's subscription frames for the remembered symbols, one
    // every 100 ms (a pause after each, the last included), then emits
    // "subscription_status". Stops at the first failed send with its error.
    [[nodiscard]] async::Task<tl::expected<void, std::string>> bulk_subscribe() const;

    // ---- set-up and control (websocket_control.cpp)

    // Keeps `handle` for the service's events and hands it to the market
    // manager; `chart_loaders` lets the manager forward prices.
    void set_app_handle(EventSinkPtr handle, manager::ChartLoaderLookup chart_loaders = {}) const;

    // Creates the trade manager for `provider_id`, with the application
    // handle when one is set, unless the service holds one already (the id
    // is then dropped). Blocks while the first one of the process opens the
    // history store.
    void set_trade_manager(std::string provider_id) const;

    // Points the market-data connection at `provider_id` and `url`: a trade
    // manager for "binance", "bybit" and "zephrel", the provider's parser,
    // then, 100 ms after the running supervisor was cancelled, a new one.
    // Returns once the supervisor is started, not connected. Overlapping
    // calls on one service leave one supervisor: each cancels any it finds
    // when it stores its own.
    async::Task<void> switch_provider(std::string provider_id, std::string url,
                                      std::optional<std::string> access_token) const;
    // switch_provider without an access token.
    async::Task<void> connect_to_provider(std::string provider_id, std::string url) const;

    // Cancels both supervisors, releases both sockets and the trade manager,
    // and sets the application's connection flag false. Settings, symbols,
    // parser and connection_state stay.
    void stop_all() const;

    // Cancels the market-data supervisor, releases its socket, sets
    // connection_state Disconnected and the application's flag false, and
    // emits "global_connection_status" "disconnected". The trading socket,
    // the settings and the trade manager stay.
    void disconnect() const;

    // ---- credentials and the trading socket (provider_switch.cpp)

    void reset_auth_failed() const;
    void set_webrequest_service(std::shared_ptr<WebRequestService> service) const;

    // Market data for `provider_id` plus the trading socket at
    // `trading_url`. The broker server ("zephrel") needs "apiKey",
    // "apiSecret" and `api_base` before anything starts, for its market-data
    // login. An error in the trading part leaves the market-data supervisor
    // running.
    [[nodiscard]] async::Task<tl::expected<void, std::string>> connect_dual(std::string provider_id, std::string url,
                                                                            std::string trading_url,
                                                                            std::optional<std::string> api_base,
                                                                            Json credentials) const;
    // Stores the trading configuration and starts the trading supervisor
    // (a supervisor started before is cancelled).
    [[nodiscard]] tl::expected<void, std::string> start_trading_connection(std::string provider_id,
                                                                           std::string trading_url,
                                                                           std::optional<std::string> api_base,
                                                                           const Json& credentials) const;
    // Market data only, with the credentials kept for its login; no access
    // token and no trading socket.
    [[nodiscard]] async::Task<tl::expected<void, std::string>> connect_with_credentials(std::string provider_id,
                                                                                        std::string url,
                                                                                        Json credentials) const;
};

// The web API the credentials modes use when the page names none.
inline constexpr std::string_view kDefaultApiBase = "http://127.0.0.1:8090";

// The process-wide slot of the broker server's adapter: the service
// registered last, without keeping it alive.
void register_zephrel_websocket_service(const std::shared_ptr<WebSocketService>& service);
[[nodiscard]] std::shared_ptr<WebSocketService> zephrel_websocket_service();

}  // namespace quintavo::connect
