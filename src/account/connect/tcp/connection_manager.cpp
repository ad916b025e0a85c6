#include "account/connect/tcp/connection_manager.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "account/connect/tcp/connection.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/backoff.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {

namespace {

using std::chrono::steady_clock;

std::uint64_t unix_ms_now() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string format_duration(async::Duration duration) {
    using namespace std::chrono;
    if (duration % seconds(1) == async::Duration::zero()) return fmt::format("{}s", duration_cast<seconds>(duration).count());
    return fmt::format("{}ms", duration_cast<milliseconds>(duration).count());
}

bool TcpService::silent_too_long(const TcpTimings& timings) const {
    return steady_clock::now() - last_message_at() > timings.inactivity_limit;
}

// Watches a live connection until it has to be given up; why it was, empty
// when the service is being stopped.
async::Task<std::string> TcpService::monitor(const TcpTimings& timings) {
    std::optional<async::Receiver<ReaderEnded>> reader_ended;
    {
        std::lock_guard lock(state_mutex_);
        reader_ended = std::exchange(reader_ended_, std::nullopt);
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next_heartbeat = steady_clock::now();  // the first one right after the login
    auto next_check = steady_clock::now() + timings.monitor_check_interval;
    for (;;) {
        const auto now = steady_clock::now();
        if (const auto wake = std::min(next_heartbeat, next_check); now < wake) {
            // The reader's end (or its channel's, when a stop aborted it)
            // wakes this wait at once.
            if (!reader_ended) {
                co_await async::sleep_for(wake - now);
            } else if (co_await reader_ended->wait_queued(1, wake, timer)) {
                if (!should_reconnect() || auth_failed()) {
                    log_line("🛑 TCP: Monitor stopping - intentional disconnect or auth failed");
                    co_return std::string();
                }
                log_line("❌ TCP: Reader ended - connection lost");
                std::lock_guard lock(state_mutex_);
                co_return reader_end_cause_.empty() ? std::string("Connection lost")
                                                    : fmt::format("Connection lost: {}", reader_end_cause_);
            }
            continue;
        }
        if (next_check <= next_heartbeat) {
            next_check = steady_clock::now() + timings.monitor_check_interval;
            if (!should_reconnect() || auth_failed()) {
                log_line("🛑 TCP: Monitor stopping - intentional disconnect or auth failed");
                co_return std::string();
            }
            if (silent_too_long(timings)) {
                logf("❌ TCP: Connection timeout detected - no messages received for {}",
                     format_duration(timings.inactivity_limit));
                co_return fmt::format("Connection timeout - no messages received for {}",
                                      format_duration(timings.inactivity_limit));
            }
            report_overdue_orders();
            continue;
        }
        // Missed ticks are not made up.
        while (next_heartbeat <= steady_clock::now()) next_heartbeat += timings.heartbeat_interval;
        next_check = steady_clock::now() + timings.monitor_check_interval;
        note_ping_sent(steady_clock::now());
        switch (send_ping(unix_ms_now())) {
            case SendOutcome::NoSender:
                log_line("❌ TCP: Outbound channel unavailable - connection lost");
                co_return std::string("Outbound channel unavailable - connection lost");
            case SendOutcome::Closed:
                log_line("❌ TCP: Failed to send heartbeat - connection lost");
                co_return std::string("Failed to send heartbeat - connection lost");
            case SendOutcome::Queued: break;
        }
        if (silent_too_long(timings)) {
            logf("❌ TCP: Connection timeout - no messages received for {}", format_duration(timings.inactivity_limit));
            co_return fmt::format("Connection timeout - no messages received for {}",
                                  format_duration(timings.inactivity_limit));
        }
    }
}

async::Task<void> TcpService::handle_loss(std::string cause) {
    bool should_stop_retry = false;
    {
        std::lock_guard lock(state_mutex_);
        should_stop_retry = !should_reconnect_ || auth_failed_;
    }
    co_await cleanup_connection(should_stop_retry);
    if (!should_stop_retry) {
        log_line("⚡ TCP: Notifying retry loop of connection loss (monitor)");
        notify_retry();
    }
    log_line("⚠️ TCP: Connection lost, retrying...");
    set_shared_flag(false);
    // The page is told why the broker's session ended, not only that it did.
    if (!should_stop_retry && !cause.empty()) (void)events_.emit("connection_error", Json(cause));
    (void)events_.emit("global_connection_status", Json("disconnected"));
}

async::Task<void> TcpService::subscribe_after_login() {
    std::vector<std::string> symbols;
    {
        std::lock_guard lock(state_mutex_);
        symbols = subscription_;
    }
    if (symbols.empty()) co_return;
    auto sent = subscribe(std::move(symbols));
    if (!sent) logf("⚠️ TCP: Default subscription failed: {}", sent.error());
}

async::Task<void> TcpService::run_manager(TcpTimings timings) {
    async::Backoff backoff(timings.first_retry_delay, timings.max_retry_delay);
    auto [retry_sender, retry_rx] = async::make_channel<RetryNotice>();
    {
        std::lock_guard lock(state_mutex_);
        // A stop that came first leaves no sender: the waits below end at once.
        if (should_reconnect_) retry_tx_ = std::move(retry_sender);
    }
    { auto unused = std::move(retry_sender); }

    for (;;) {
        bool reconnect = false;
        bool refused = false;
        std::optional<TcpConnectionConfig> config;
        {
            std::lock_guard lock(state_mutex_);
            reconnect = should_reconnect_;
            refused = auth_failed_;
            config = config_;
        }
        if (!reconnect) {
            log_line("🛑 TCP: Stopping connection attempts - reconnect disabled");
            break;
        }
        if (refused) {
            log_line("🔒 TCP: Stopping connection attempts - authentication failed");
            break;
        }
        if (!config) {
            log_line("❌ TCP: No connection config available");
            break;
        }

        const auto address = config->address;
        auto connected = co_await connect_and_authenticate(std::move(*config), timings);
        if (connected) {
            logf("✅ TCP: Connected successfully to {}", address);
            backoff.reset();
            co_await subscribe_after_login();
            auto cause = co_await monitor(timings);
            co_await handle_loss(std::move(cause));
            continue;
        }

        const auto& error = connected.error();
        // Stopped by the page: the check above ends the loop without a
        // failure report.
        if (error.kind == ConnectFailure::Stopped) continue;
        logf("❌ TCP: Connection failed: {}", error.message);
        // Only the broker's refusal of the credentials ends the retrying: a
        // login left unanswered or cut short by a closed socket is a fault
        // of the connection (a broker restarting, a slow one), told to the
        // page and tried again after the back-off.
        if (error.kind == ConnectFailure::RefusedCredentials) {
            log_line("🔒 TCP: Authentication failed, stopping retry attempts");
            {
                std::lock_guard lock(state_mutex_);
                auth_failed_ = true;
            }
            set_shared_flag(false);
            (void)events_.emit("connection_error", Json("Invalid credentials"));
            (void)events_.emit("global_connection_status", Json("disconnected"));
            break;
        }
        if (error.kind == ConnectFailure::Unanswered || error.kind == ConnectFailure::CutShort)
            (void)events_.emit("connection_error", Json(error.message));

        logf("⚠️ TCP: Connection error, will retry... ({})", error.message);
        logf("⏰ TCP: Waiting {} before next connection attempt", format_duration(backoff.current()));
        auto notice = co_await async::with_timeout(backoff.current(), retry_rx.recv());
        if (notice && *notice) {
            log_line("⚡ TCP: Immediate retry notification received");
            backoff.reset();
        }
        backoff.grow();
    }

    {
        std::lock_guard lock(state_mutex_);
        retry_tx_.reset();
    }
    log_line("🛑 TCP: Retry loop ended");
}

// ---- clean-up and stop ---------------------------------------------------------

async::Task<void> TcpService::cleanup_connection(bool should_stop_retry) {
    {
        // A session judged over takes no more orders, before its socket goes.
        std::lock_guard lock(state_mutex_);
        is_authenticated_ = false;
    }
    co_await release_connection();
    // The writer is gone: what it never took out of the channel was never sent.
    end_session_orders();
    set_shared_flag(false);
    (void)events_.emit("global_connection_status", Json("disconnected"));
    {
        std::lock_guard lock(state_mutex_);
        is_authenticated_ = false;
        authenticated_account_ = 0;
        if (should_stop_retry) should_reconnect_ = false;
    }
    if (!should_stop_retry) {
        log_line("⚡ TCP: Notifying retry loop of connection loss");
        notify_retry();
    }
    logf("⚡ ULTRA TCP: Connection cleaned up (should_stop_retry: {})", should_stop_retry);
}

async::Task<void> TcpService::stop() { co_await shut_down(false); }

async::Task<void> TcpService::retire() { co_await shut_down(true); }

async::Task<void> TcpService::shut_down(bool detach) {
    async::OwnedTask manager;
    async::Duration grace{};
    {
        std::lock_guard lock(state_mutex_);
        should_reconnect_ = false;
        // Without its sender the manager's wait between attempts ends at once.
        retry_tx_.reset();
        manager = manager_task_;
        grace = stop_grace_;
    }
    co_await cleanup_connection(true);
    if (detach) {
        // Whatever the manager still reports from here goes nowhere.
        events_.clear();
        std::lock_guard lock(state_mutex_);
        connection_status_ref_ = nullptr;
    }
    if (!co_await async::with_timeout(grace, manager.ended())) {
        co_await manager.abort_and_join();
        // An aborted attempt may have installed a connection after the
        // clean-up above.
        co_await release_connection();
    }
    // The reader is gone: the queues apply what they hold and end.
    co_await market_data_.stop();
    co_await account_data_.stop();
    // Replaced by another account's service: what this one showed goes.
    if (detach && trade_manager_) trade_manager_->withdraw_account();
}

}  // namespace quintavo::connect
