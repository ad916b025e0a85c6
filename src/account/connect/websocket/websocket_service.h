#pragma once
// WebSocketService: the connections to a market-data provider and,
// optionally, its trading interface. Copies share one state (the copy a
// supervisor task holds sees what the application's copy changes); it sits
// behind one lock, held only to read, take or replace values, never across
// a wait, a call into a parser or manager, or an event. Each of the two
// sockets has at most one supervisor; replacing or stopping one aborts it
// and waits for its end before anything else starts, so a socket of an
// ended supervisor never stays installed. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "account/connect/websocket/websocket_client.h"
#include "account/manager/market_manager.h"
#include "account/providers/provider_parser.h"
#include "core/async/mutex.h"
#include "core/async/owned_task.h"
#include "core/async/task.h"
#include "core/events.h"
#include "core/json.h"
#include "core/locked.h"

namespace quintavo::trademanager {
class TradeManager;
class MarketSendTimes;
}
namespace quintavo::history {
class HistoryStore;
}

namespace quintavo::connect {

class WebRequestService;
class NetworkLane;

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
    // What one second of a provider's heartbeat period stands for.
    std::chrono::milliseconds heartbeat_unit{std::chrono::seconds(1)};
    // How long a socket must stay up, delivering data, before the back-off
    // starts over: a server that accepts and closes at once is retried ever
    // more slowly.
    std::chrono::milliseconds stable_after{std::chrono::minutes(1)};
    // How long a subscription waits for the service's answers before it
    // stops waiting (and a replaced socket is closed all the same).
    std::chrono::milliseconds subscription_answer_wait{std::chrono::seconds(10)};
};

// The two sockets of a service.
enum class Socket { Market, Trading };

// What the service holds at one moment, read under its lock.
struct WebSocketStatus {
    std::optional<MarketDataConfig> market_config;
    std::optional<TradingConfig> trading_config;
    ConnectionState connection_state = ConnectionState::Disconnected;
    bool should_reconnect = false;
    bool auth_failed = false;
    bool market_data_connected = false;  // a market-data socket is installed for sending
    bool trading_connected = false;      // likewise the trading socket
    bool market_supervisor = false;      // a market-data supervisor was started and not stopped
    bool trading_supervisor = false;
    std::vector<std::string> subscribed_symbols;
};

class WebSocketService {
public:
    // Nothing configured or connected; the parser is the one for `provider`.
    // The market-data connections run on `lane`, which the service holds.
    // Trade managers it makes keep their history in `history` (none: not
    // kept) and time market sends in `send_times` (none: a map of their own).
    explicit WebSocketService(std::shared_ptr<NetworkLane> lane, std::string_view provider = {},
                              std::shared_ptr<history::HistoryStore> history = nullptr,
                              std::shared_ptr<trademanager::MarketSendTimes> send_times = nullptr);

    [[nodiscard]] WebSocketStatus status() const;
    // True when no task the service started still runs.
    [[nodiscard]] bool idle() const;

    // Sends `message` as one text frame on the market-data socket. Sends
    // from several tasks go out one after the other; none is refused while
    // a connection is installed. Errors: "Market data WebSocket not
    // connected", "Failed to send message: <client's description>".
    [[nodiscard]] async::Task<tl::expected<void, std::string>> send_message(std::string message) const;

    // Replaces the remembered symbol list.
    void set_symbols(std::vector<std::string> symbols) const;

    // Brings the market socket's subscriptions to the remembered symbols,
    // then emits "subscription_status". Where the connection holds topics
    // (the parser names them), only the topics it does not hold yet are
    // subscribed and those the list dropped are unsubscribed, each request
    // with its own id; the call waits (bounded) for the answers to its own
    // requests, and only a call whose requests were all accepted tells
    // "subscribed" (a refusal is told as "connection_error" by the
    // connection that read it). Otherwise the parser's frames for the whole
    // list go out, its subscription forms are posted to the feed's
    // /subscribe (a post not accepted is told as "connection_error" naming
    // its symbols instead of the status), and the status follows. Control
    // frames of one service go out one at a time, spaced by the parser's
    // interval. Stops at the first failed send with its error; a list the
    // service would refuse (too many streams for one connection) is refused
    // with the parser's reason before anything is sent.
    //
    // A market socket just opened subscribes the symbols in force itself
    // (`SubscribeFrom::Connection`); until it has read them, the page's
    // subscription only replaces the list, so that no symbol is subscribed
    // twice on one socket (a second subscription of a topic is refused).
    enum class SubscribeFrom { Page, Connection };
    [[nodiscard]] async::Task<tl::expected<void, std::string>> bulk_subscribe(
        SubscribeFrom from = SubscribeFrom::Page) const;

    // The service's answer to a subscription request, as the market-data
    // connection reads it: the call that sent the request learns its
    // outcome, and a refused subscription's topics no longer count as held.
    // What the connection tells the page of a refusal: the symbols of the
    // request (none when the answer names no request sent) and whether it
    // was an unsubscription.
    struct AnsweredRequest {
        std::vector<std::string> symbols;
        bool unsubscribe = false;
    };
    AnsweredRequest note_subscription_answer(const providers::SessionAnswer& answer) const;

    // Sends `message` on the market-data socket as a control frame: paced
    // with the other control frames (see bulk_subscribe).
    [[nodiscard]] async::Task<tl::expected<void, std::string>> send_control_message(std::string message) const;

    // ---- set-up and control (websocket_control.cpp)

    // Keeps `handle` for the service's events and hands it to the market
    // manager; `chart_loaders` lets the manager forward prices.
    void set_app_handle(EventSinkPtr handle, manager::ChartLoaderLookup chart_loaders = {}) const;
    [[nodiscard]] EventSinkPtr app_handle() const;
    // The application's connection flag itself, not a copy.
    void set_connection_status_ref(SharedFlag flag) const;
    [[nodiscard]] SharedFlag connection_status_ref() const;
    void set_timings(ConnectionTimings timings) const;
    void set_parser(std::shared_ptr<providers::ProviderParser> parser) const;

    // Creates the trade manager, with the application handle when one is
    // set, unless the service holds one already. Blocks while the first one
    // of the process opens the history store.
    void set_trade_manager() const;
    [[nodiscard]] std::shared_ptr<trademanager::TradeManager> trade_manager() const;
    void replace_trade_manager(std::shared_ptr<trademanager::TradeManager> trades) const;

    // Points the market-data connection at `provider_id` and `url`: a trade
    // manager for "binance", "bybit" and "zephrel", the provider's parser,
    // the running supervisor ended, its socket released and the
    // application's flag set false, then, 100 ms later, a new one. Returns
    // once the supervisor is started, not connected. Overlapping calls on
    // one service leave one supervisor and one socket.
    async::Task<void> switch_provider(std::string provider_id, std::string url,
                                      std::optional<std::string> access_token) const;
    // switch_provider without an access token.
    async::Task<void> connect_to_provider(std::string provider_id, std::string url) const;

    // Ends both supervisors, releases both sockets and the trade manager,
    // and sets the application's connection flag false. Settings, symbols,
    // parser and connection state stay.
    async::Task<void> stop_all() const;

    // Ends the market-data supervisor, releases its socket, sets the
    // connection state Disconnected and the application's flag false, and
    // emits "global_connection_status" "disconnected". The trading socket,
    // the settings and the trade manager stay.
    async::Task<void> disconnect() const;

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
    // (one started before is ended first).
    [[nodiscard]] async::Task<tl::expected<void, std::string>> start_trading_connection(
        std::string provider_id, std::string trading_url, std::optional<std::string> api_base,
        Json credentials) const;
    // Market data only, with the credentials kept for its login; no access
    // token and no trading socket.
    [[nodiscard]] async::Task<tl::expected<void, std::string>> connect_with_credentials(std::string provider_id,
                                                                                        std::string url,
                                                                                        Json credentials) const;

    // ---- what the connection tasks read and change

    void set_market_config(std::optional<MarketDataConfig> config) const;
    void set_trading_config(std::optional<TradingConfig> config) const;
    void set_connection_state(ConnectionState state) const;
    void set_should_reconnect(bool reconnect) const;
    void set_auth_failed(bool failed) const;
    // auth_failed true and should_reconnect false, together.
    void stop_retrying() const;
    // A refusal by the service that retrying cannot mend (a key, a
    // signature, a permission): the supervisor of `socket` stops after the
    // attempt, with one line. Cleared when a supervisor of it is started.
    void refuse_retries(Socket socket, std::string reason) const;
    [[nodiscard]] std::optional<std::string> final_refusal(Socket socket) const;
    // Counts sockets of `socket` that delivered data; the connections call
    // it once per socket, on its first frame.
    void note_delivery(Socket socket) const;
    // The server's time minus the local clock, as the trading socket last
    // learnt it; its logons are timed with it.
    void set_clock_offset(std::chrono::milliseconds offset) const;
    [[nodiscard]] std::chrono::milliseconds clock_offset() const;
    [[nodiscard]] std::uint64_t deliveries(Socket socket) const;
    [[nodiscard]] ConnectionTimings timings() const;
    [[nodiscard]] std::shared_ptr<providers::ProviderParser> parser() const;
    // Shares the service's manager.
    [[nodiscard]] manager::MarketManager market_manager() const;
    // The I/O thread the market-data connections run on.
    [[nodiscard]] NetworkLane& lane() const;

    // Emits through the application handle; nothing without one, and a
    // failed emission is dropped.
    void emit(std::string_view event, const Json& payload) const;
    // Sets the application's connection flag when the service has one.
    void set_connection_flag(bool connected) const;

    // The socket id of the open Socket.IO market-data session, which the
    // bearer token of HTTP subscriptions holds; never logged.
    void set_socket_io_id(std::optional<std::string> id) const;

    // The socket sends go out on; replaces any installed before.
    // `subscribes_itself`: a market socket whose attempt subscribes the
    // symbols in force (see bulk_subscribe's SubscribeFrom).
    void install_sender(Socket socket, std::shared_ptr<WebSocketConnection> connection,
                        bool subscribes_itself = false) const;
    // Empties the slot if it still holds `connection` (a newer one stays).
    void release_sender(Socket socket, const std::shared_ptr<WebSocketConnection>& connection) const;

private:
    struct State {
        std::optional<MarketDataConfig> market_config;
        std::optional<TradingConfig> trading_config;
        ConnectionState connection_state = ConnectionState::Disconnected;
        bool should_reconnect = false;
        bool auth_failed = false;
        SharedFlag connection_status_ref;
        std::shared_ptr<WebSocketConnection> market_data_sender;
        std::shared_ptr<WebSocketConnection> trading_sender;
        std::optional<async::OwnedTask> market_supervisor;
        std::optional<async::OwnedTask> trading_supervisor;
        // Every supervisor started and not yet seen ended, for idle().
        std::vector<async::OwnedTask> started;
        std::vector<std::string> subscribed_symbols;
        std::uint64_t symbols_version = 0;  // grows with each replacement of the list
        // A market socket is installed and has not read its symbols yet.
        bool market_subscription_due = false;
        // The topics the installed market socket holds or has asked for;
        // counted per socket (`market_socket` grows with each one).
        std::set<std::string> held_topics;
        std::uint64_t market_socket = 0;
        // Requests sent and not answered, by id.
        struct CallAnswers;
        struct PendingRequest {
            bool subscribe = true;
            std::vector<std::string> topics;
            std::vector<std::string> symbols;
            std::uint64_t socket = 0;
            std::shared_ptr<CallAnswers> call;
        };
        std::map<std::uint64_t, PendingRequest> pending_requests;
        std::uint64_t next_request_id = 1;
        // When the next control frame may go out.
        std::chrono::steady_clock::time_point next_control_frame{};
        std::shared_ptr<providers::ProviderParser> parser;
        std::shared_ptr<trademanager::TradeManager> trade_manager;
        std::shared_ptr<WebRequestService> webrequest_service;
        std::optional<std::string> socket_io_id;
        ConnectionTimings timings;
        std::optional<std::string> market_refusal;
        std::optional<std::string> trading_refusal;
        std::uint64_t market_deliveries = 0;
        std::uint64_t trading_deliveries = 0;
        std::chrono::milliseconds clock_offset{0};
    };
    struct Shared {
        std::shared_ptr<NetworkLane> lane;  // first: it outlives the sockets below
        mutable std::mutex mutex;           // guards state
        State state;
        EventSlot events;
        manager::MarketManager market_manager;
        // Held while a supervisor is replaced or stopped, across the wait
        // for its end: one replacement at a time.
        async::AsyncMutex supervisors;
        // Held while a control frame waits for its turn and goes out.
        async::AsyncMutex control_frames;
        // Held while a subscription takes its difference and sends it.
        async::AsyncMutex subscribing;
        std::shared_ptr<history::HistoryStore> history;
        std::shared_ptr<trademanager::MarketSendTimes> send_times;
    };

    // Ends the supervisor of `socket`, if one runs, and drops the socket
    // installed for it. The caller holds `supervisors`.
    async::Task<void> end_supervisor(Socket socket) const;
    // Starts the supervisor of `socket`. The caller holds `supervisors`.
    void start_supervisor(Socket socket) const;
    // A paced control frame; with `socket`, only while that market socket
    // (its count) is the one installed.
    async::Task<tl::expected<void, std::string>> send_control(std::string message,
                                                              std::optional<std::uint64_t> socket) const;

    std::shared_ptr<Shared> shared_;
};

// The web API the credentials modes use when the page names none.
inline constexpr std::string_view kDefaultApiBase = "http://127.0.0.1:8090";

}  // namespace quintavo::connect
