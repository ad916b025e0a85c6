#pragma once
// TcpService: the client of the broker server's binary TCP protocol. Its
// connection manager connects, logs in, watches the connection and
// reconnects until the service is stopped or the login is refused; it
// reports through the page's event sink and the application's connection
// flag. Order execution sends through it as its OrderSender. Inbound market
// data and account broadcasts reach the market and trade managers in arrival
// order.
//
// Thread-safe. Its state is private behind one lock, never held across an
// await or while an event is emitted. Made by create() and held by
// shared_ptr: the tasks it starts keep it alive, and stop() ends all of
// them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "account/connect/tcp/binary_message.h"
#include "account/connect/tcp/inbound.h"
#include "account/connect/tcp/order_fates.h"
#include "account/manager/market_manager.h"
#include "account/trademanager/execution/order_sender.h"
#include "core/async/channel.h"
#include "core/async/owned_task.h"
#include "core/async/timer.h"
#include "core/events.h"
#include "core/locked.h"

namespace quintavo::trademanager {
class TradeManager;
}

namespace quintavo::connect {

class NetworkLane;

// The buffered halves of a connection's socket; the connect step defines
// and installs them.
class TcpReadHalf;
class TcpWriteHalf;

struct TcpConnectionConfig {
    std::string address;  // host:port
    std::uint64_t account_number = 0;
    std::string password;
};

using Instant = std::chrono::steady_clock::time_point;
using RetryNotice = std::monostate;
// Sent by a connection's reader as it ends (the server closed or reset the
// socket, or a frame could not be read): the session is over.
using ReaderEnded = std::monostate;

enum class SendOutcome {
    Queued,
    NoSender,  // no connection has installed a sender
    Closed,    // the connection's writer has ended: "channel closed"
};

// A message in the outbound channel with the instant it was put there: the
// writer's gathering window runs from that instant, not from the moment the
// writer got to see the message.
struct Outbound {
    BinaryMessage message;
    Instant put_at;
    std::uint64_t order_seq = 0;  // an order's number in its session's answers; 0: not an order
};

// The durations of one service's connection, fixed by the protocol;
// tests shorten them.
struct TcpTimings {
    async::Duration login_check_interval = std::chrono::milliseconds(100);
    int login_checks = 50;
    // How long the writer waits for one more message before it writes.
    async::Duration writer_gather_wait = std::chrono::microseconds(100);
    async::Duration heartbeat_interval = std::chrono::seconds(10);
    async::Duration monitor_check_interval = std::chrono::milliseconds(500);
    async::Duration inactivity_limit = std::chrono::seconds(30);
    async::Duration first_retry_delay = std::chrono::seconds(1);
    async::Duration max_retry_delay = std::chrono::seconds(30);
    // An order of a broker that answers orders, unanswered this long, is
    // told to the page as not confirmed.
    async::Duration order_answer_limit = std::chrono::seconds(10);
};

// The market-data subscription the manager sends after every login.
inline const std::vector<std::string> kDefaultSubscription = {"BTCUSDT", "ETHUSDT", "EURUSD"};

// Why a connection attempt failed: what the manager does next depends on
// the kind, what it prints on the text.
enum class ConnectFailure {
    Unreachable,         // no socket, no login sent: retried after the back-off
    RefusedCredentials,  // the server refused the login: the only failure that ends the retrying
    Unanswered,          // no answer to the login in time: retried after the back-off
    CutShort,            // the server closed the socket before answering the login: retried
    Stopped,             // the service was stopped while the login was unanswered
};

struct ConnectError {
    ConnectFailure kind = ConnectFailure::Unreachable;
    std::string message;
};

class TcpService final : public trademanager::OrderSender, public std::enable_shared_from_this<TcpService> {
public:
    // A service with `trade_manager` (may be empty: account data is then
    // dropped) and `market_manager`, nothing connected. Its connections run
    // on `lane` (the broker's I/O thread), which it holds.
    [[nodiscard]] static std::shared_ptr<TcpService> create(std::shared_ptr<NetworkLane> lane,
                                                            std::shared_ptr<trademanager::TradeManager> trade_manager,
                                                            manager::MarketManager market_manager = {});
    TcpService(const TcpService&) = delete;
    TcpService& operator=(const TcpService&) = delete;

    // ---- wiring, before start_with_credentials -------------------------------

    // Hands the page's event sink to the service and both of its managers;
    // `chart_loaders` lets the market manager forward prices.
    void set_app_handle(EventSinkPtr handle, manager::ChartLoaderLookup chart_loaders = {});
    // The application's connection flag itself, set true on login and false
    // on every loss.
    void set_connection_status_ref(SharedFlag flag);
    void clear_auth_failed();
    // What `earlier`, a replaced service of the same broker, learnt of it:
    // whether it answers orders.
    void learn_from(const TcpService& earlier);
    // Symbols subscribed after every successful login; empty: none.
    void set_subscription(std::vector<std::string> symbols);

    // Stores the configuration and starts the connection manager; it
    // connects, logs in, watches and reconnects until the service is
    // stopped or the login is refused.
    void start_with_credentials(std::string address, std::uint64_t account_number, std::string password,
                                TcpTimings timings = {});

    // ---- use -----------------------------------------------------------------

    // Puts `message` into the outbound channel without waiting for the
    // server.
    [[nodiscard]] SendOutcome send_to_server(BinaryMessage message);

    // One Subscribe for `symbols`, queued without waiting for the
    // connection: "Not authenticated" before the login is acknowledged.
    [[nodiscard]] tl::expected<void, std::string> subscribe(std::vector<std::string> symbols);

    // The order's one message (order_requests.h), queued without waiting for
    // the server: "TCP connection not authenticated" before the login is
    // acknowledged, checked before the request itself. Its fate reaches the
    // page later as an "order_update" report (order_fates.h).
    [[nodiscard]] async::Task<tl::expected<std::string, std::string>> send_order(
        trademanager::OrderRequest request) override;

    // Ends one wait of the connection manager between two attempts; nothing
    // when no manager listens.
    void notify_retry();

    // The reader hands every decoded message here, in stream order: a Pong
    // is timed against `now` (the monotonic instant of arrival) and
    // reported as "ping_update", errors are repeated on the log, market and
    // account data are queued for their managers. Never waits.
    void handle_message(BinaryMessage message, Instant now = std::chrono::steady_clock::now());
    // The instant a heartbeat went out; the next Pong is timed from it.
    void note_ping_sent(Instant at);
    // Queues a heartbeat, marking the orders queued before it.
    [[nodiscard]] SendOutcome send_ping(std::uint64_t timestamp);

    // Aborts the connection's reader and writer and waits for them, closes
    // the socket, reports "disconnected" and clears the login; with
    // `should_stop_retry` the manager ends at its next check, otherwise it
    // is told to retry.
    async::Task<void> cleanup_connection(bool should_stop_retry);

    // Stop for good: no reconnect, the connection cleaned up, and every task
    // the service started has ended when this completes. A manager waiting
    // between attempts wakes at once and ends.
    async::Task<void> stop();

    // Stops the service and detaches it from the page and the shared
    // connection flag, so a replaced service reports nothing more.
    async::Task<void> retire();

    // ---- observation ---------------------------------------------------------

    [[nodiscard]] std::uint64_t get_ping_time() const;
    [[nodiscard]] bool is_authenticated() const;
    [[nodiscard]] std::uint64_t authenticated_account() const;
    [[nodiscard]] bool auth_failed() const;
    [[nodiscard]] bool should_reconnect() const;
    [[nodiscard]] std::optional<TcpConnectionConfig> config() const;
    [[nodiscard]] std::optional<Instant> last_ping_sent_at() const;
    [[nodiscard]] Instant last_message_at() const;
    [[nodiscard]] SharedFlag connection_status_ref() const;
    [[nodiscard]] EventSinkPtr app_handle() const { return events_.get(); }
    [[nodiscard]] const std::shared_ptr<trademanager::TradeManager>& trade_manager() const { return trade_manager_; }
    // True while the connection manager runs.
    [[nodiscard]] bool manager_running() const;
    // Orders of the current session waiting for the broker's answer.
    [[nodiscard]] std::size_t orders_awaiting_answer() const;

private:
    friend struct TcpServiceTestAccess;

    TcpService(std::shared_ptr<NetworkLane> lane, std::shared_ptr<trademanager::TradeManager> trade_manager,
               manager::MarketManager market_manager);

    // `task`, a coroutine of this service, run while `self` keeps it alive.
    static async::Task<void> holding(std::shared_ptr<TcpService> self, async::Task<void> task);

    // connection_manager.cpp
    async::Task<void> run_manager(TcpTimings timings);
    // Watches the live connection; why it was given up (empty: stopped).
    async::Task<std::string> monitor(const TcpTimings& timings);
    async::Task<void> handle_loss(std::string cause);
    async::Task<void> subscribe_after_login();
    bool silent_too_long(const TcpTimings& timings) const;

    // connection.cpp
    async::Task<tl::expected<void, ConnectError>> connect_and_authenticate(TcpConnectionConfig config,
                                                                           TcpTimings timings);
    // Sends the login on the installed connection and waits for its answer.
    async::Task<tl::expected<void, ConnectError>> log_in(TcpConnectionConfig config, TcpTimings timings);
    async::Task<void> run_connection(async::Receiver<Outbound> outbound, async::Duration gather_wait,
                                     async::Sender<ReaderEnded> reader_ended);
    async::Task<void> read_frames(async::Sender<ReaderEnded> reader_ended);
    async::Task<void> write_batches(async::Receiver<Outbound> outbound, async::Duration gather_wait);
    void note_message(const BinaryMessage& message);
    void report_orders(std::vector<OrderReport> reports);
    // The session is over: what its waiting orders became, told to the page.
    void end_session_orders();
    // Orders overdue by the answer limit, told to the page as not confirmed.
    void report_overdue_orders();

    // stop() and retire(): with `detach`, the page and the flag are let go
    // once the service has reported its own disconnection.
    async::Task<void> shut_down(bool detach);

    // Aborts the connection task and waits for it, then drops the socket.
    async::Task<void> release_connection();
    void set_shared_flag(bool value) const;

    const std::shared_ptr<NetworkLane> lane_;
    const std::shared_ptr<trademanager::TradeManager> trade_manager_;
    manager::MarketManager market_manager_;  // thread-safe itself
    EventSlot events_;
    InboundQueue market_data_;
    InboundQueue account_data_;

    mutable std::mutex state_mutex_;  // guards the connection state below
    std::optional<TcpConnectionConfig> config_;
    bool should_reconnect_ = true;
    bool auth_failed_ = false;
    bool is_authenticated_ = false;
    std::uint64_t authenticated_account_ = 0;
    Instant last_message_at_ = std::chrono::steady_clock::now();
    std::optional<Instant> last_ping_sent_at_;
    std::uint64_t ping_time_ms_ = 0;
    SharedFlag connection_status_ref_;  // the application's flag itself, not a copy
    std::vector<std::string> subscription_;
    OrderFates order_fates_;
    std::uint64_t last_order_seq_ = 0;
    std::string reader_end_cause_;  // why the current connection's reader ended
    // The current connection: its socket halves, the sender of its
    // outbound channel and the one task that reads and writes it.
    std::shared_ptr<TcpReadHalf> read_half_;
    std::shared_ptr<TcpWriteHalf> write_half_;
    std::optional<async::Sender<Outbound>> outbound_tx_;
    async::OwnedTask connection_task_;
    // Where the monitor learns that the current connection's reader has
    // ended; taken by the monitor of that connection.
    std::optional<async::Receiver<ReaderEnded>> reader_ended_;
    // The manager and the sender that wakes it between attempts.
    async::OwnedTask manager_task_;
    std::optional<async::Sender<RetryNotice>> retry_tx_;
    async::Duration stop_grace_{};
};

}  // namespace quintavo::connect
