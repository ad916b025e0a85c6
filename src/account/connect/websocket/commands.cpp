#include "account/connect/websocket/commands.h"

#include "account/connect/webrequest/webrequest_service.h"
#include "account/connect/websocket/engine_io.h"
#include "account/connect/websocket/network_lanes.h"
#include "account/connect/websocket/provider_switch.h"
#include "account/connect/websocket/websocket_service.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"
#include "data/chart_loader_registry.h"
#include "framework/app.h"

namespace quintavo::connect {

using command::CommandCall;
using command::CommandResult;

namespace {

const std::string kNotInitialized = "WebSocket service not initialized";

std::shared_ptr<WebSocketService> take_service(const CommandCall& call) {
    auto state = call.state->lock();
    return state->websocket_service;
}

// A new service for the application: its provider text, handle, connection
// flag and the web-request client, made here when no command has made it
// yet (FXCM's subscriptions are posted through it). `state` is held locked.
std::shared_ptr<WebSocketService> create_service(const CommandCall& call, command::AppStateMembers& state) {
    const auto& services = *call.state->services;
    auto service = std::make_shared<WebSocketService>(services.network_lanes->websocket(),
                                                      services.current_provider->get(), services.history_store,
                                                      services.market_send_times);
    service->set_app_handle(call.app(), data::chart_loader_lookup(services.chart_loaders));
    service->set_connection_status_ref(services.connection_status);
    if (!state.webrequest_service) state.webrequest_service = std::make_shared<WebRequestService>(services.http);
    service->set_webrequest_service(state.webrequest_service);
    return service;
}

// The broker adapter's reference, which does not keep the service alive.
void register_zephrel(command::AppStateMembers& state, const std::shared_ptr<WebSocketService>& service) {
    state.zephrel_websocket_service = service;
    log_line("🌐 Global WebSocket service registered for ZephrelProvider");
}

CommandResult initialize(CommandCall& call) {
    auto state = call.state->lock();
    if (state->websocket_service) {
        log_line("🌐 ⚠️ WebSocket service already initialized");
        return Json(true);
    }
    logf("🔍 DEBUG: Initializing WebSocket service with provider: {}", call.state->services->current_provider->get());
    auto service = create_service(call, *state);
    register_zephrel(*state, service);
    state->websocket_service = std::move(service);
    log_line("🌐 ✅ WebSocket service initialized with global provider reference");
    return Json(true);
}

// The application state as the switch's slot. The fresh service is made,
// registered and installed under the state's lock, so no command sees it
// half wired.
class StateSlot final : public WebSocketServiceSlot {
public:
    explicit StateSlot(CommandCall& call) : call_(call) {}

    std::shared_ptr<WebSocketService> current() const override { return take_service(call_); }

    Replaced replace_with_fresh() override {
        auto state = call_.state->lock();
        auto service = create_service(call_, *state);
        register_zephrel(*state, service);
        auto replaced = std::exchange(state->websocket_service, service);
        return {std::move(service), std::move(replaced)};
    }

private:
    CommandCall& call_;
};

async::Task<CommandResult> switch_with_mode(CommandCall& call, std::string provider_id, std::string websocket_url,
                                            std::optional<std::string> access_token, std::optional<Json> credentials,
                                            std::optional<std::string> trading_url,
                                            std::optional<std::string> api_base) {
    StateSlot slot(call);
    // Named, not a temporary in the awaited call: g++ 12 destroys such a
    // braced temporary twice.
    ProviderSwitchRequest request{std::move(provider_id), std::move(websocket_url), std::move(access_token),
                                  std::move(credentials),  std::move(trading_url),  std::move(api_base)};
    co_await switch_provider_service(slot, *call.state->services->provider_switch_lock, std::move(request));
    co_return Json(nullptr);
}

async::Task<CommandResult> switch_provider(CommandCall& call, std::string provider_id, std::string websocket_url) {
    logf("🌐 Connecting to provider: {} at {}", provider_id, engine_io::redact_url(websocket_url));
    // Not while a provider switch replaces the service: a supervisor started
    // on the replaced one would run on unseen.
    auto serialised = co_await call.state->services->provider_switch_lock->lock();
    std::shared_ptr<WebSocketService> service;
    {
        auto state = call.state->lock();
        service = state->websocket_service;
        if (service)
            logf("📊 DUPLICATE CALL: switch_provider using SAME WebSocket service ({} references)",
                 service.use_count());
        else
            log_line("📊 ❌ NO WebSocket service available in switch_provider!");
    }
    if (!service) co_return tl::make_unexpected(kNotInitialized);
    co_await service->connect_to_provider(provider_id, std::move(websocket_url));
    logf("🌐 ✅ Successfully connected to {}", provider_id);
    co_return Json(true);
}

async::Task<CommandResult> stop(CommandCall& call) {
    log_line("🌐 Stopping current provider");
    auto service = take_service(call);
    if (!service) {
        log_line("🌐 ⚠️ No WebSocket service to stop (not initialized yet)");
        co_return Json(nullptr);
    }
    co_await service->disconnect();
    log_line("🌐 ✅ Provider stop initiated");
    co_return Json(nullptr);
}

async::Task<CommandResult> disconnect(CommandCall& call) {
    auto service = take_service(call);
    if (!service) co_return Json(false);
    co_await service->disconnect();
    co_return Json(true);
}

async::Task<CommandResult> send_message(CommandCall& call, std::string message) {
    auto service = take_service(call);
    if (!service) co_return tl::make_unexpected(kNotInitialized);
    auto sent = co_await service->send_message(std::move(message));
    if (!sent) co_return tl::make_unexpected("Failed to send message: " + sent.error());
    log_line("🦀 📤 WebSocket message sent to exchange");
    co_return Json(true);
}

async::Task<CommandResult> subscribe(CommandCall& call, std::string subscription_message) {
    auto service = take_service(call);
    if (!service) co_return tl::make_unexpected(kNotInitialized);
    auto sent = co_await service->send_message(std::move(subscription_message));
    if (!sent) co_return tl::make_unexpected("Failed to send subscription: " + sent.error());
    log_line("🦀 Successfully sent subscription message");
    co_return Json(true);
}

async::Task<CommandResult> bulk_subscribe(CommandCall& call, std::vector<std::string> symbols) {
    logf("🦀 Bulk subscribe request for {} symbols", symbols.size());
    auto service = take_service(call);
    if (!service) co_return tl::make_unexpected(kNotInitialized);
    service->set_symbols(std::move(symbols));
    const auto subscribed = co_await service->bulk_subscribe();
    co_return Json(subscribed.has_value());
}

CommandResult current_provider(CommandCall& call) {
    return Json(call.state->services->current_provider->get());
}

}  // namespace

void register_websocket_commands(command::Dispatcher& d) {
    d.on_the_spot("initialize_rust_websocket", initialize);
    d.task_typed<std::string, std::string, std::optional<std::string>, std::optional<Json>, std::optional<std::string>,
                 std::optional<std::string>>("rust_websocket_switch_provider", switch_with_mode);
    d.task_typed<std::string, std::string>("switch_provider", switch_provider);
    d.task("rust_websocket_stop", stop);
    d.task("rust_websocket_disconnect", disconnect);
    d.task_typed<std::string>("rust_websocket_send_message", send_message);
    d.task_typed<std::string>("rust_websocket_subscribe", subscribe);
    d.task_typed<std::vector<std::string>>("rust_websocket_bulk_subscribe", bulk_subscribe);
    d.on_the_spot("get_current_provider", current_provider);
}

}  // namespace quintavo::connect
