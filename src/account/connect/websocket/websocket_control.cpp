#include <memory>
#include <mutex>

#include "account/connect/websocket/connection_supervisor.h"
#include "account/connect/websocket/connection_support.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {

constexpr std::chrono::milliseconds kSupervisorRestartPause{100};

struct ZephrelSlot {
    std::mutex mutex;
    std::weak_ptr<WebSocketService> service;
};

ZephrelSlot& zephrel_slot() {
    static ZephrelSlot slot;
    return slot;
}

// Takes the handle out of `slot` and cancels its task; the task is not
// waited for.
void cancel_task(Locked<std::optional<async::TaskHandle>>& slot) {
    std::optional<async::TaskHandle> handle;
    {
        auto held = slot.lock();
        handle.swap(*held);
    }
    if (handle) handle->abort();
}

bool creates_trade_manager(std::string_view provider_id) {
    return provider_id == "bybit" || provider_id == "zephrel" || provider_id == "binance";
}

}  // namespace

void register_zephrel_websocket_service(const std::shared_ptr<WebSocketService>& service) {
    {
        auto& slot = zephrel_slot();
        std::lock_guard lock(slot.mutex);
        slot.service = service;
    }
    log_line("🌐 Global WebSocket service registered for ZephrelProvider");
}

std::shared_ptr<WebSocketService> zephrel_websocket_service() {
    auto& slot = zephrel_slot();
    std::lock_guard lock(slot.mutex);
    return slot.service.lock();
}

void WebSocketService::set_app_handle(EventSinkPtr handle, manager::ChartLoaderLookup chart_loaders) const {
    auto held = app_handle->lock();
    *held = handle;
    market_manager->lock()->set_app_handle(manager::MarketAppHandle{std::move(handle), std::move(chart_loaders)});
}

void WebSocketService::set_trade_manager(std::string provider_id) const {
    auto held = trade_manager->lock();
    if (*held) return;
    auto created = trademanager::create_trade_manager();
    created->set_provider(std::move(provider_id));
    if (auto handle = app_handle->get()) created->set_app_handle(std::move(handle));
    *held = std::move(created);
}

async::Task<void> WebSocketService::switch_provider(std::string provider_id, std::string url,
                                                    std::optional<std::string> access_token) const {
    if (creates_trade_manager(provider_id)) set_trade_manager(provider_id);
    {
        auto held = parser->lock();
        *held = providers::create_provider_parser(provider_id);
        logf("🔄 Switched to {} provider parser", provider_id);
    }
    cancel_task(*market_data_task);
    should_reconnect->set(false);

    co_await async::sleep_for(kSupervisorRestartPause);

    market_config->set(MarketDataConfig{std::move(provider_id), std::move(url), std::move(access_token)});
    should_reconnect->set(true);
    connection_state->set(ConnectionState::Connecting);
    auto started = async::runtime().spawn(run_connection_loop(clone(), "market"));
    // A call that overlapped this one may have stored its supervisor during
    // the pause: only one stays.
    std::optional<async::TaskHandle> overlapped;
    {
        auto held = market_data_task->lock();
        overlapped = std::exchange(*held, std::move(started));
    }
    if (overlapped) overlapped->abort();
}

async::Task<void> WebSocketService::connect_to_provider(std::string provider_id, std::string url) const {
    co_await switch_provider(std::move(provider_id), std::move(url), std::nullopt);
}

void WebSocketService::stop_all() const {
    should_reconnect->set(false);
    cancel_task(*market_data_task);
    cancel_task(*trading_task);
    // A cancelled supervisor runs none of its end-of-attempt steps: the
    // sockets and the application's flag are released here instead, so
    // nothing reads as connected afterwards.
    market_data_sender->set(nullptr);
    trading_sender->set(nullptr);
    trade_manager->set(nullptr);
    set_connection_flag(*this, false);
    log_line("🛑 All connections stopped");
}

void WebSocketService::disconnect() const {
    cancel_task(*market_data_task);
    should_reconnect->set(false);
    connection_state->set(ConnectionState::Disconnected);
    market_data_sender->set(nullptr);
    set_connection_flag(*this, false);
    // A copy of the handle: a listener may reach back into this service.
    if (auto handle = app_handle->get()) (void)handle->emit("global_connection_status", "disconnected");
}

}  // namespace quintavo::connect
