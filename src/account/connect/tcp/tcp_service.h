#pragma once
// TcpService: the client of the broker server's binary TCP protocol, a
// record of shared members. Copying it copies the references, so every copy
// (application state, process-wide slot, the manager task's own) sees and
// changes the same values. Each member has its own lock, held only to read,
// take or replace its value; `reader`, `writer`, `outbound_tx` and
// `retry_tx` are asynchronous locks that may be held across the waits of
// one operation. The one nesting: `auth_failed` before `should_reconnect`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "account/connect/tcp/binary_message.h"
#include "account/manager/market_manager.h"
#include "core/async/channel.h"
#include "core/async/mutex.h"
#include "core/async/runtime.h"
#include "core/async/timer.h"
#include "core/events.h"
#include "core/locked.h"

namespace quintavo::trademanager {
class TradeManager;
}

namespace quintavo::connect {

// The buffered halves of a connection's socket; the connect step defines
// and installs them.
class TcpReadHalf;
class TcpWriteHalf;

class AccountDataQueue;

struct TcpConnectionConfig {
    std::string address;  // host:port
    std::uint64_t account_number = 0;
    std::string password;
};

using Instant = std::chrono::steady_clock::time_point;
using RetryNotice = std::monostate;
using SharedFlag = std::shared_ptr<Locked<bool>>;

template <class T>
using Shared = std::shared_ptr<T>;

enum class SendOutcome {
    Queued,
    NoSender,  // no connection has installed a sender
    Closed,    // the connection's writer has ended: "channel closed"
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
};

// The market-data subscription the manager sends after every login.
inline const std::vector<std::string> kDefaultSubscription = {"BTCUSDT", "ETHUSDT", "EURUSD"};

struct TcpService {
    // A record with a new trade manager and a new market manager, nothing
    // connected.
    explicit TcpService(std::shared_ptr<trademanager::TradeManager> trade_manager,
                        manager::MarketManager market_manager = manager::MarketManager());

    Shared<async::Mutex<std::shared_ptr<TcpReadHalf>>> reader;
    Shared<async::Mutex<std::shared_ptr<TcpWriteHalf>>> writer;
    Shared<std::atomic<bool>> is_authenticated;
    Shared<std::atomic<std::uint64_t>> authenticated_account;
    Shared<async::Mutex<std::optional<async::Sender<BinaryMessage>>>> outbound_tx;
    Shared<Locked<std::optional<async::TaskHandle>>> reader_task;
    Shared<Locked<std::optional<async::TaskHandle>>> writer_task;
    Shared<Locked<std::shared_ptr<trademanager::TradeManager>>> trade_manager;
    Shared<Locked<manager::MarketManager>> market_manager;
    Shared<Locked<EventSinkPtr>> app_handle;
    Shared<Locked<bool>> should_reconnect;
    Shared<Locked<bool>> auth_failed;
    Shared<Locked<std::optional<TcpConnectionConfig>>> config;
    Shared<Locked<std::optional<async::TaskHandle>>> manager_task;
    Shared<Locked<Instant>> last_message_at;
    Shared<async::Mutex<std::optional<async::Sender<RetryNotice>>>> retry_tx;
    Shared<Locked<std::optional<Instant>>> last_ping_sent_at;
    Shared<Locked<std::uint64_t>> ping_time_ms;
    Shared<Locked<SharedFlag>> connection_status_ref;  // the application's flag itself, not a copy
    // Applies account broadcasts to the trade manager one at a time, in the
    // order they were received.
    Shared<AccountDataQueue> account_data;

    // Symbols subscribed after every successful login; empty: none.
    Shared<Locked<std::vector<std::string>>> subscription;

    // Puts `message` into the outbound channel without waiting for the
    // server.
    [[nodiscard]] async::Task<SendOutcome> send_to_server(BinaryMessage message) const;

    // Ends one wait of the connection manager between two attempts; nothing
    // when no manager listens.
    async::Task<void> notify_retry() const;

    // Hands the page's event sink to the service and both of its managers;
    // `chart_loaders` lets the market manager forward prices.
    void set_app_handle(EventSinkPtr handle, manager::ChartLoaderLookup chart_loaders = {}) const;
    // The application's connection flag itself, set true on login and false
    // on every loss.
    void set_connection_status_ref(SharedFlag flag) const;
    void clear_auth_failed() const;

    // Stores the configuration and starts the connection manager on a copy
    // of the record; it connects, logs in, watches and reconnects until the
    // service is stopped or the login is refused.
    void start_with_credentials(std::string address, std::uint64_t account_number, std::string password,
                                TcpTimings timings = {}) const;

    // One Subscribe for `symbols`, queued without waiting for the
    // connection: "Not authenticated" before the login is acknowledged.
    [[nodiscard]] async::Task<tl::expected<void, std::string>> subscribe(std::vector<std::string> symbols) const;

    [[nodiscard]] std::uint64_t get_ping_time() const { return ping_time_ms->get(); }

    // Aborts the connection's reader and writer, closes the socket, reports
    // "disconnected" and clears the login; with `should_stop_retry` the
    // manager ends at its next check, otherwise it is told to retry.
    async::Task<void> cleanup_connection(bool should_stop_retry) const;

    // Stop for good: no reconnect, connection cleaned up.
    async::Task<void> stop() const;

    // Stops the service and detaches it from the page and the shared
    // connection flag, so a replaced service reports nothing more.
    async::Task<void> retire() const;
};

}  // namespace quintavo::connect
