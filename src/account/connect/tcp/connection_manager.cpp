#include "account/connect/tcp/connection_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "account/connect/tcp/connection.h"
#include "core/async/backoff.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {

namespace {

using std::chrono::steady_clock;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool names_invalid_credentials(const std::string& error) {
    return contains(lower(error), "invalid credentials") || contains(error, "401");
}

bool is_refused_login(const std::string& error) {
    return contains(error, "Authentication timeout") || names_invalid_credentials(error);
}

void emit(const TcpService& service, std::string_view event, const char* payload) {
    auto handle = service.app_handle->lock();
    if (*handle) (void)(*handle)->emit(event, Json(payload));
}

void set_shared_flag_false(const TcpService& service) {
    if (auto flag = service.connection_status_ref->get()) flag->set(false);
}

std::uint64_t unix_ms_now() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool silent_too_long(const TcpService& service, const TcpTimings& timings) {
    return steady_clock::now() - service.last_message_at->get() > timings.inactivity_limit;
}

// Aborts the connection's tasks, then releases the socket halves. The
// reader holds its slot while it waits for data, so it goes first.
async::Task<void> release_connection(const TcpService& service) {
    if (auto task = std::exchange(*service.reader_task->lock(), std::nullopt)) task->abort();
    if (auto task = std::exchange(*service.writer_task->lock(), std::nullopt)) task->abort();
    *co_await service.reader->lock() = nullptr;
    *co_await service.writer->lock() = nullptr;
}

// Watches a live connection until it has to be given up.
async::Task<void> monitor(const TcpService& service, const TcpTimings& timings) {
    auto next_heartbeat = steady_clock::now();  // the first one right after the login
    auto next_check = steady_clock::now() + timings.monitor_check_interval;
    for (;;) {
        const auto now = steady_clock::now();
        if (now < std::min(next_heartbeat, next_check)) {
            co_await async::sleep_for(std::min(next_heartbeat, next_check) - now);
            continue;
        }
        if (next_check <= next_heartbeat) {
            next_check = steady_clock::now() + timings.monitor_check_interval;
            if (!service.should_reconnect->get() || service.auth_failed->get()) {
                log_line("🛑 TCP: Monitor stopping - intentional disconnect or auth failed");
                co_return;
            }
            if (silent_too_long(service, timings)) {
                logf("❌ TCP: Connection timeout detected - no messages received for {}",
                     format_duration(timings.inactivity_limit));
                co_return;
            }
            continue;
        }
        // Missed ticks are not made up.
        while (next_heartbeat <= steady_clock::now()) next_heartbeat += timings.heartbeat_interval;
        next_check = steady_clock::now() + timings.monitor_check_interval;
        BinaryMessage ping = Ping{unix_ms_now()};
        service.last_ping_sent_at->set(steady_clock::now());
        const auto sent = co_await service.send_to_server(std::move(ping));
        switch (sent) {
            case SendOutcome::NoSender:
                log_line("❌ TCP: Outbound channel unavailable - connection lost");
                co_return;
            case SendOutcome::Closed:
                log_line("❌ TCP: Failed to send heartbeat - connection lost");
                co_return;
            case SendOutcome::Queued: break;
        }
        if (silent_too_long(service, timings)) {
            logf("❌ TCP: Connection timeout - no messages received for {}", format_duration(timings.inactivity_limit));
            co_return;
        }
    }
}

async::Task<void> handle_loss(const TcpService& service) {
    const bool should_stop_retry = !service.should_reconnect->get() || service.auth_failed->get();
    co_await service.cleanup_connection(should_stop_retry);
    if (!should_stop_retry) {
        log_line("⚡ TCP: Notifying retry loop of connection loss (monitor)");
        co_await service.notify_retry();
    }
    log_line("⚠️ TCP: Connection lost, retrying...");
    set_shared_flag_false(service);
    emit(service, "global_connection_status", "disconnected");
}

async::Task<void> subscribe_after_login(const TcpService& service) {
    auto symbols = service.subscription->get();
    if (symbols.empty()) co_return;
    auto sent = co_await service.subscribe(std::move(symbols));
    if (!sent) logf("⚠️ TCP: Default subscription failed: {}", sent.error());
}

}  // namespace

std::string format_duration(async::Duration duration) {
    using namespace std::chrono;
    if (duration % seconds(1) == async::Duration::zero()) return fmt::format("{}s", duration_cast<seconds>(duration).count());
    return fmt::format("{}ms", duration_cast<milliseconds>(duration).count());
}

async::Task<void> run_tcp_connection_manager(TcpService service, TcpTimings timings) {
    async::Backoff backoff(timings.first_retry_delay, timings.max_retry_delay);
    auto [retry_sender, retry_rx] = async::make_channel<RetryNotice>();
    *co_await service.retry_tx->lock() = std::move(retry_sender);

    for (;;) {
        if (!service.should_reconnect->get()) {
            log_line("🛑 TCP: Stopping connection attempts - reconnect disabled");
            break;
        }
        if (service.auth_failed->get()) {
            log_line("🔒 TCP: Stopping connection attempts - authentication failed");
            break;
        }
        auto config = service.config->get();
        if (!config) {
            log_line("❌ TCP: No connection config available");
            break;
        }

        auto connected = co_await tcp_connect_and_authenticate(service, config->address, config->account_number,
                                                               config->password, timings);
        if (connected) {
            logf("✅ TCP: Connected successfully to {}", config->address);
            backoff.reset();
            co_await subscribe_after_login(service);
            co_await monitor(service, timings);
            co_await handle_loss(service);
            continue;
        }

        const auto& error = connected.error();
        if (error == kStoppedDuringLogin) {
            // Stopped by the page: whatever this attempt installed goes, and
            // the check above ends the loop without a failure report.
            co_await release_connection(service);
            continue;
        }
        logf("❌ TCP: Connection failed: {}", error);
        if (is_refused_login(error)) {
            log_line("🔒 TCP: Authentication failed, stopping retry attempts");
            service.auth_failed->set(true);
            set_shared_flag_false(service);
            emit(service, "connection_error", names_invalid_credentials(error) ? "Invalid credentials" : "Authentication failed");
            emit(service, "global_connection_status", "disconnected");
            break;
        }

        logf("⚠️ TCP: Connection error, will retry... ({})", error);
        logf("⏰ TCP: Waiting {} before next connection attempt", format_duration(backoff.current()));
        auto notice = co_await async::with_timeout(backoff.current(), retry_rx.recv());
        if (notice && *notice) {
            log_line("⚡ TCP: Immediate retry notification received");
            backoff.reset();
        }
        backoff.grow();
    }

    *co_await service.retry_tx->lock() = std::nullopt;
    log_line("🛑 TCP: Retry loop ended");
}

// ---- clean-up and stop ---------------------------------------------------------

async::Task<void> TcpService::cleanup_connection(bool should_stop_retry) const {
    co_await release_connection(*this);
    set_shared_flag_false(*this);
    emit(*this, "global_connection_status", "disconnected");
    is_authenticated->store(false);
    authenticated_account->store(0);
    if (should_stop_retry) {
        should_reconnect->set(false);
    } else {
        log_line("⚡ TCP: Notifying retry loop of connection loss");
        co_await notify_retry();
    }
    logf("⚡ ULTRA TCP: Connection cleaned up (should_stop_retry: {})", should_stop_retry);
}

async::Task<void> TcpService::stop() const {
    should_reconnect->set(false);
    co_await cleanup_connection(true);
}

async::Task<void> TcpService::retire() const {
    co_await stop();
    app_handle->set(nullptr);
    connection_status_ref->set(nullptr);
}

}  // namespace quintavo::connect
