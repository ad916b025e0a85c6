#include "account/connect/websocket/connection_supervisor.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {

constexpr std::chrono::milliseconds kSupervisorRestartPause{100};

bool creates_trade_manager(std::string_view provider_id) {
    return provider_id == "bybit" || provider_id == "zephrel" || provider_id == "binance";
}

}  // namespace

void WebSocketService::set_app_handle(EventSinkPtr handle, manager::ChartLoaderLookup chart_loaders) const {
    shared_->events.set(handle);
    shared_->market_manager.set_app_handle(manager::MarketAppHandle{std::move(handle), std::move(chart_loaders)});
}

EventSinkPtr WebSocketService::app_handle() const { return shared_->events.get(); }

void WebSocketService::set_connection_status_ref(SharedFlag flag) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.connection_status_ref = std::move(flag);
}

SharedFlag WebSocketService::connection_status_ref() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.connection_status_ref;
}

void WebSocketService::set_timings(ConnectionTimings timings) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.timings = timings;
}

void WebSocketService::set_parser(std::shared_ptr<providers::ProviderParser> parser) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.parser.swap(parser);
}

void WebSocketService::set_trade_manager() const {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state.trade_manager) return;
    }
    // Made outside the lock: the first one opens the history store.
    auto created = trademanager::create_trade_manager(shared_->history, shared_->send_times);
    if (auto handle = app_handle()) created->set_app_handle(std::move(handle));
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state.trade_manager) shared_->state.trade_manager = std::move(created);
}

std::shared_ptr<trademanager::TradeManager> WebSocketService::trade_manager() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.trade_manager;
}

void WebSocketService::replace_trade_manager(std::shared_ptr<trademanager::TradeManager> trades) const {
    std::lock_guard lock(shared_->mutex);
    shared_->state.trade_manager.swap(trades);
}

async::Task<void> WebSocketService::end_supervisor(Socket socket) const {
    std::optional<async::OwnedTask> supervisor;
    {
        std::lock_guard lock(shared_->mutex);
        auto& slot = socket == Socket::Market ? shared_->state.market_supervisor : shared_->state.trading_supervisor;
        supervisor.swap(slot);
    }
    if (supervisor) co_await supervisor->abort_and_join();
    // An aborted supervisor runs none of its end-of-attempt steps: the socket
    // it may have installed is dropped here, so that it neither stays open
    // nor takes the sends meant for the next one.
    std::shared_ptr<WebSocketConnection> left;
    {
        std::lock_guard lock(shared_->mutex);
        left.swap(socket == Socket::Market ? shared_->state.market_data_sender : shared_->state.trading_sender);
        if (socket == Socket::Market) {
            shared_->state.held_topics.clear();
            ++shared_->state.market_socket;
        }
    }
}

void WebSocketService::start_supervisor(Socket socket) const {
    {
        // A refusal ended the last supervisor; a new start is the user's retry.
        std::lock_guard lock(shared_->mutex);
        (socket == Socket::Market ? shared_->state.market_refusal : shared_->state.trading_refusal).reset();
    }
    auto started = async::OwnedTask::spawn(run_connection_loop(*this, socket == Socket::Market ? "market" : "trading"));
    std::lock_guard lock(shared_->mutex);
    auto& all = shared_->state.started;
    std::erase_if(all, [](const auto& task) { return task.is_finished(); });
    all.push_back(started);
    (socket == Socket::Market ? shared_->state.market_supervisor : shared_->state.trading_supervisor) =
        std::move(started);
}

async::Task<void> WebSocketService::switch_provider(std::string provider_id, std::string url,
                                                    std::optional<std::string> access_token) const {
    if (creates_trade_manager(provider_id)) set_trade_manager();
    // Installed only once the old market socket is gone (below): a socket
    // of the old provider, still subscribing or reading, would otherwise
    // build its frames with the new provider's parser and send them to the
    // old provider.
    auto parser = providers::create_provider_parser(provider_id);
    std::optional<std::string> ended_account;
    {
        auto replacing = co_await shared_->supervisors.lock();
        set_should_reconnect(false);
        co_await end_supervisor(Socket::Market);
        // The account of another provider does not follow the market data:
        // its session ends here (its credentials are never sent elsewhere),
        // and the page is told.
        std::optional<TradingConfig> account;
        bool account_running = false;
        {
            std::lock_guard lock(shared_->mutex);
            auto& config = shared_->state.trading_config;
            if (config && config->provider_id != provider_id) {
                account = std::exchange(config, std::nullopt);
                account_running = shared_->state.trading_supervisor.has_value();
            }
        }
        if (account) {
            co_await end_supervisor(Socket::Trading);
            if (account_running) ended_account = account->provider_id;
            // No socket keeps its figures current any more.
            if (auto trades = trade_manager()) trades->withdraw_account();
        }
    }
    if (ended_account) {
        const auto text = fmt::format("Trading connection ended: the provider changed from {} to {}", *ended_account,
                                      provider_id);
        logf("💼 {}", text);
        emit("connection_error", text);
    }
    // The old socket is gone: until the new one opens nothing may read as
    // connected, neither to the page nor to the web requests.
    set_connection_flag(false);

    co_await async::sleep_for(kSupervisorRestartPause);

    // A call that overlapped this one may have started its supervisor
    // during the pause: it is ended before this one starts.
    auto replacing = co_await shared_->supervisors.lock();
    co_await end_supervisor(Socket::Market);
    // An overlapping call's parser is replaced with this call's: the
    // supervisor started here reads this call's provider.
    set_parser(std::move(parser));
    logf("🔄 Switched to {} provider parser", provider_id);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->state.market_config = MarketDataConfig{std::move(provider_id), std::move(url), std::move(access_token)};
        shared_->state.should_reconnect = true;
        shared_->state.connection_state = ConnectionState::Connecting;
    }
    start_supervisor(Socket::Market);
}

async::Task<void> WebSocketService::connect_to_provider(std::string provider_id, std::string url) const {
    co_await switch_provider(std::move(provider_id), std::move(url), std::nullopt);
}

async::Task<void> WebSocketService::stop_all() const {
    {
        auto stopping = co_await shared_->supervisors.lock();
        set_should_reconnect(false);
        co_await end_supervisor(Socket::Market);
        co_await end_supervisor(Socket::Trading);
    }
    std::shared_ptr<trademanager::TradeManager> released;
    {
        std::lock_guard lock(shared_->mutex);
        released.swap(shared_->state.trade_manager);
    }
    // What the released account showed goes with it: the page holds no
    // order or balance the program no longer keeps.
    if (released) released->withdraw_account();
    set_connection_flag(false);
    log_line("🛑 All connections stopped");
}

async::Task<void> WebSocketService::disconnect() const {
    {
        auto stopping = co_await shared_->supervisors.lock();
        set_should_reconnect(false);
        co_await end_supervisor(Socket::Market);
    }
    set_connection_state(ConnectionState::Disconnected);
    set_connection_flag(false);
    emit("global_connection_status", "disconnected");
}

}  // namespace quintavo::connect
