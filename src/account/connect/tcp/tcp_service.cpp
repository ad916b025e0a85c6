/*
 * Connects the service's callers and its reader to the state of the current connection: it starts
 * the manager task, queues outbound messages and sorts inbound ones. Market and account messages
 * go to two separate queues, while heartbeat answers, order answers and errors are settled against
 * order_fates_. For each message note_message comes before handle_message, because the login state
 * it records decides how an Error is read. Connection state is read and written under
 * state_mutex_; order reports are gathered under that lock and emitted after it is released.
 */
#include "account/connect/tcp/tcp_service.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "account/connect/tcp/socket_halves.h"
#include "account/trademanager/trade_manager.h"
#include "core/log.h"

namespace quintavo::connect {

namespace {

// Any one of the three signs is enough, and the text search is case-sensitive: code 500 with
// "Authentication timeout" counts, code 500 with "invalid credentials" does not.
bool is_login_refusal(const Error& error) {
    return error.code == 401 || error.message.find("Authentication") != std::string::npos ||
           error.message.find("Invalid credentials") != std::string::npos;
}

}  // namespace

std::shared_ptr<TcpService> TcpService::create(std::shared_ptr<NetworkLane> lane,
                                               std::shared_ptr<trademanager::TradeManager> trade_manager,
                                               manager::MarketManager market_manager) {
    // std::make_shared cannot reach the private constructor, hence the plain new. The shared_ptr
    // made here also enables the shared_from_this() that start_with_credentials relies on.
    return std::shared_ptr<TcpService>(
        new TcpService(std::move(lane), std::move(trade_manager), std::move(market_manager)));
}

// The queue handlers capture the members, since the parameters have already been moved from. This
// depends on both managers being declared before the queues in the class, as members are
// initialised in declaration order.
TcpService::TcpService(std::shared_ptr<NetworkLane> lane, std::shared_ptr<trademanager::TradeManager> trades,
                       manager::MarketManager market)
    : lane_(std::move(lane)),
      trade_manager_(std::move(trades)),
      market_manager_(std::move(market)),
      market_data_([market = market_manager_](BinaryMessage message) mutable {
          process_tcp_market_data(message, market);
      }),
      account_data_([trades = trade_manager_](BinaryMessage message) {
          process_tcp_account_data(std::move(message), trades);
      }) {}

// The coroutine frame owns `self`, so the service outlives `task` even if every outside owner lets
// go while it runs.
async::Task<void> TcpService::holding(std::shared_ptr<TcpService> self, async::Task<void> task) {
    (void)self;
    co_await std::move(task);
}

void TcpService::set_app_handle(EventSinkPtr handle, manager::ChartLoaderLookup chart_loaders) {
    events_.set(handle);
    // The handle is copied here and moved only in its last use below; moving it earlier would hand
    // the trade manager an empty one.
    market_manager_.set_app_handle(manager::MarketAppHandle{handle, std::move(chart_loaders)});
    if (trade_manager_) trade_manager_->set_app_handle(std::move(handle));
}

void TcpService::set_connection_status_ref(SharedFlag flag) {
    {
        std::lock_guard lock(state_mutex_);
        connection_status_ref_ = std::move(flag);
    }
    log_line("🌐 TCP: Global connection status reference set");
}

// Leaves should_reconnect_ as it is: after a refused login that flag stays false until
// start_with_credentials sets it again.
void TcpService::clear_auth_failed() {
    std::lock_guard lock(state_mutex_);
    auth_failed_ = false;
}

// The two locks are taken one after the other, never together, so two services learning from each
// other cannot deadlock. A negative answer changes nothing: knowledge this service already has is
// kept.
void TcpService::learn_from(const TcpService& earlier) {
    bool answers = false;
    {
        std::lock_guard lock(earlier.state_mutex_);
        answers = earlier.order_fates_.broker_answers_orders();
    }
    std::lock_guard lock(state_mutex_);
    if (answers) order_fates_.set_broker_answers_orders();
}

void TcpService::set_subscription(std::vector<std::string> symbols) {
    std::lock_guard lock(state_mutex_);
    subscription_ = std::move(symbols);
}

// Configuration, flags and limits are stored before the manager is spawned, so its first step
// already sees them. With the default timings the stop grace is 1.5 s: the longer of 500 ms and
// 100 ms, plus one second.
void TcpService::start_with_credentials(std::string address, std::uint64_t account_number, std::string password,
                                        TcpTimings timings) {
    {
        std::lock_guard lock(state_mutex_);
        config_ = TcpConnectionConfig{std::move(address), account_number, std::move(password)};
        should_reconnect_ = true;
        auth_failed_ = false;
        // How long a stop waits for the manager to notice it: one check of
        // the login wait or the monitor, and the clean-up after it. A
        // manager still opening its socket is aborted after that.
        stop_grace_ = std::max(timings.monitor_check_interval, timings.login_check_interval) + std::chrono::seconds(1);
        order_fates_.set_answer_limit(timings.order_answer_limit);
    }
    // The task holds the service until it ends.
    auto task = async::OwnedTask::spawn(holding(shared_from_this(), run_manager(timings)));
    // Taken only after the spawn, so that nothing the new task runs can meet state_mutex_ held by
    // this thread. Until the assignment, manager_running() still speaks of the previous task.
    std::lock_guard lock(state_mutex_);
    manager_task_ = std::move(task);
}

// Not for orders or heartbeats: a message sent this way has order_seq 0 and leaves no trace in
// order_fates_, so later answers would be matched to the wrong entry. Those go through send_order
// and send_ping.
SendOutcome TcpService::send_to_server(BinaryMessage message) {
    std::optional<async::Sender<Outbound>> tx;
    {
        std::lock_guard lock(state_mutex_);
        // A copy of the sender, used after the lock is released. If the connection ends in
        // between, the send reports Closed.
        tx = outbound_tx_;
    }
    if (!tx) return SendOutcome::NoSender;
    if (!tx->send(Outbound{std::move(message), std::chrono::steady_clock::now()})) return SendOutcome::Closed;
    return SendOutcome::Queued;
}

tl::expected<void, std::string> TcpService::subscribe(std::vector<std::string> symbols) {
    if (!is_authenticated()) return tl::make_unexpected(std::string("Not authenticated"));
    // Logged before the symbols are moved into the message.
    logf("📡 ULTRA TCP: Sending subscription for {}", symbols);
    switch (send_to_server(Subscribe{std::move(symbols)})) {
        case SendOutcome::NoSender: return tl::make_unexpected(std::string("Outbound channel not available"));
        case SendOutcome::Closed:
            return tl::make_unexpected(fmt::format("Subscription send failed: {}", async::kChannelClosed));
        case SendOutcome::Queued: break;
    }
    log_line("✅ ULTRA TCP: Subscription sent");
    return {};
}

void TcpService::notify_retry() {
    std::lock_guard lock(state_mutex_);
    // A manager that has ended has nothing to wake.
    if (retry_tx_) (void)retry_tx_->send(RetryNotice{});
}

void TcpService::note_ping_sent(Instant at) {
    std::lock_guard lock(state_mutex_);
    // A newer heartbeat overwrites the older instant: with heartbeats noted at 0 s and 10 s, a
    // Pong at 10.2 s is reported as 200 ms, whichever of them it answers.
    last_ping_sent_at_ = at;
}

// A message that fits none of the branches is dropped without effect.
void TcpService::handle_message(BinaryMessage message, Instant now) {
    if (std::holds_alternative<Pong>(message)) {
        std::uint64_t ms = 0;
        {
            std::lock_guard lock(state_mutex_);
            // Comes before the early return because every Pong must use up one heartbeat mark,
            // even when no sending instant was noted; otherwise later Pongs would be paired with
            // marks too old.
            order_fates_.on_pong(now);
            if (!last_ping_sent_at_) return;
            const auto sent_at = *last_ping_sent_at_;
            // `now` is the arrival instant and may lie before a heartbeat noted since. Without the
            // clamp, the negative difference would turn into a huge unsigned number.
            const auto elapsed = now > sent_at ? now - sent_at : Instant::duration::zero();
            ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            ping_time_ms_ = ms;
        }
        (void)events_.emit("ping_update", Json(ms));
    } else if (is_market_data(message)) {
        market_data_.push(std::move(message));
    } else if (is_account_data(message) || std::holds_alternative<LoginAck>(message)) {
        // The acknowledgement goes in stream order too: the broadcasts after
        // it are the new login's snapshot.
        account_data_.push(std::move(message));
    } else if (const auto* response = std::get_if<TcpOrderResponse>(&message)) {
        std::vector<OrderReport> reports;
        {
            std::lock_guard lock(state_mutex_);
            reports = order_fates_.on_response(*response);
        }
        report_orders(std::move(reports));
    } else if (const auto* error = std::get_if<Error>(&message)) {
        logf("❌ ULTRA TCP Error: Code {}, Message: {}", error->code, error->message);
        std::vector<OrderReport> reports;
        {
            std::lock_guard lock(state_mutex_);
            // While a login is awaited an Error answers the login; after it,
            // the order waiting longest.
            if (!is_authenticated_) {
                // Only logs: note_message has already set the flags for this Error.
                if (is_login_refusal(*error)) log_line("🔒 ULTRA TCP: Authentication failed, setting auth_failed flag");
            } else {
                // Comes back empty when no order waits for a refusal, or when this Error repeats
                // one that a TcpOrderResponse has just told.
                reports = order_fates_.on_error(*error);
            }
        }
        report_orders(std::move(reports));
    }
}

// What the reader itself records, in stream order, before the message is
// handled.
void TcpService::note_message(const BinaryMessage& message) {
    const auto* error = std::get_if<Error>(&message);
    if (error) logf("❌ ULTRA TCP Error: Code {}, Message: {}", error->code, error->message);
    std::lock_guard lock(state_mutex_);
    // Any message counts as a sign of life, not only a Pong.
    last_message_at_ = std::chrono::steady_clock::now();
    if (std::holds_alternative<LoginAck>(message)) {
        // Set before the acknowledgement reaches handle_message, so an Error that follows it is
        // already taken as an order's.
        is_authenticated_ = true;
    } else if (error && !is_authenticated_ && is_login_refusal(*error)) {
        // Only the answer to a login refuses the credentials; mid-session an
        // Error refuses one order. Both flags under one lock: the login wait
        // never sees one without the other.
        log_line("🔒 ULTRA TCP: Authentication failed, setting auth_failed flag");
        auth_failed_ = true;
        should_reconnect_ = false;
    }
}

// Sends under the lock, unlike send_to_server, so that last_order_seq_ names exactly the orders
// ahead of the heartbeat in the channel. With orders 1 to 3 queued the mark is 3, and the Pong
// says nothing about an order 4 put after it.
SendOutcome TcpService::send_ping(std::uint64_t timestamp) {
    std::lock_guard lock(state_mutex_);
    if (!outbound_tx_) return SendOutcome::NoSender;
    const auto now = std::chrono::steady_clock::now();
    // A failed send must leave no mark, as no Pong would ever come to use it up.
    if (!outbound_tx_->send(Outbound{Ping{timestamp}, now})) return SendOutcome::Closed;
    order_fates_.ping_queued(last_order_seq_, now);
    return SendOutcome::Queued;
}

// Call with state_mutex_ released: a sink that calls back into the service would otherwise block
// on it.
void TcpService::report_orders(std::vector<OrderReport> reports) {
    for (auto& report : reports) {
        logf("📋 ULTRA TCP: Order {} {} {}: {}", report.value("command", std::string()),
             report.value("symbol", std::string()), report.value("status", std::string()),
             report.value("reason", std::string()));
        (void)events_.emit("order_update", report);
    }
}

void TcpService::end_session_orders() {
    std::vector<OrderReport> reports;
    {
        std::lock_guard lock(state_mutex_);
        // Also empties the waiting list, so a second call for the same session reports nothing.
        reports = order_fates_.session_ended();
    }
    report_orders(std::move(reports));
}

void TcpService::report_overdue_orders() {
    std::vector<OrderReport> reports;
    {
        std::lock_guard lock(state_mutex_);
        // A reported order stays in the list, marked as told: later calls skip it, and a late
        // answer can still report it as accepted or rejected. With a 10 s limit, an order put at 0
        // s is reported from 10 s on.
        reports = order_fates_.overdue(std::chrono::steady_clock::now());
    }
    report_orders(std::move(reports));
}

// The flag is set outside the lock through a copied handle; with none installed this does nothing.
void TcpService::set_shared_flag(bool value) const {
    SharedFlag flag;
    {
        std::lock_guard lock(state_mutex_);
        flag = connection_status_ref_;
    }
    if (flag) flag->set(value);
}

// ---- observation ---------------------------------------------------------------

std::uint64_t TcpService::get_ping_time() const {
    // 0 means either that no Pong has been timed yet or that the last one took under a
    // millisecond.
    std::lock_guard lock(state_mutex_);
    return ping_time_ms_;
}

// A snapshot that may be outdated on return, so code that acts on it must check is_authenticated_
// again under its own lock. Calling it with state_mutex_ held would lock a non-recursive mutex
// twice.
bool TcpService::is_authenticated() const {
    std::lock_guard lock(state_mutex_);
    return is_authenticated_;
}

std::uint64_t TcpService::authenticated_account() const {
    std::lock_guard lock(state_mutex_);
    return authenticated_account_;
}

bool TcpService::auth_failed() const {
    std::lock_guard lock(state_mutex_);
    return auth_failed_;
}

bool TcpService::should_reconnect() const {
    std::lock_guard lock(state_mutex_);
    return should_reconnect_;
}

std::optional<TcpConnectionConfig> TcpService::config() const {
    std::lock_guard lock(state_mutex_);
    return config_;
}

std::optional<Instant> TcpService::last_ping_sent_at() const {
    std::lock_guard lock(state_mutex_);
    return last_ping_sent_at_;
}

Instant TcpService::last_message_at() const {
    std::lock_guard lock(state_mutex_);
    return last_message_at_;
}

SharedFlag TcpService::connection_status_ref() const {
    std::lock_guard lock(state_mutex_);
    return connection_status_ref_;
}

std::size_t TcpService::orders_awaiting_answer() const {
    std::lock_guard lock(state_mutex_);
    // Includes orders already told as not confirmed or refused by an Error; they leave the list
    // with their TcpOrderResponse or at the session's end.
    return order_fates_.waiting();
}

bool TcpService::manager_running() const {
    std::lock_guard lock(state_mutex_);
    return !manager_task_.is_finished();
}

}  // namespace quintavo::connect
