#include "account/connect/websocket/commands.h"

#include "account/connect/session/session.h"
#include "account/connect/websocket/engine_io.h"
#include "account/connect/websocket/websocket_service.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"
#include "framework/app.h"

namespace quintavo::connect {

using command::CommandCall;
using command::CommandResult;

namespace {

const std::string kNotInitialized = "WebSocket service not initialized";

Session& session(const CommandCall& call) { return *call.services->session; }

std::shared_ptr<WebSocketService> current(const CommandCall& call) { return session(call).websocket(); }

CommandResult initialize(CommandCall& call) {
    if (!session(call).initialize_websocket(call.app())) {
        log_line("🌐 ⚠️ WebSocket service already initialized");
        return Json(true);
    }
    log_line("🌐 ✅ WebSocket service initialized with global provider reference");
    return Json(true);
}

async::Task<CommandResult> switch_with_mode(CommandCall& call, std::string provider_id, std::string websocket_url,
                                            std::optional<std::string> access_token, std::optional<Json> credentials,
                                            std::optional<std::string> trading_url,
                                            std::optional<std::string> api_base) {
    // Named, not a temporary in the awaited call: g++ 12 destroys such a
    // braced temporary twice.
    ProviderSwitchRequest request{std::move(provider_id), std::move(websocket_url), std::move(access_token),
                                  std::move(credentials),  std::move(trading_url),  std::move(api_base)};
    EventSinkPtr app = call.app();
    co_await session(call).switch_websocket(std::move(app), std::move(request));
    co_return Json(nullptr);
}

async::Task<CommandResult> switch_provider(CommandCall& call, std::string provider_id, std::string websocket_url) {
    logf("🌐 Connecting to provider: {} at {}", provider_id, engine_io::redact_url(websocket_url));
    // Not while a provider switch replaces the service: a supervisor started
    // on the replaced one would run on unseen.
    auto serialised = co_await session(call).provider_switches().lock();
    auto service = current(call);
    if (service)
        logf("📊 DUPLICATE CALL: switch_provider using SAME WebSocket service ({} references)", service.use_count());
    else
        log_line("📊 ❌ NO WebSocket service available in switch_provider!");
    if (!service) co_return tl::make_unexpected(kNotInitialized);
    co_await service->connect_to_provider(provider_id, std::move(websocket_url));
    logf("🌐 ✅ Successfully connected to {}", provider_id);
    co_return Json(true);
}

async::Task<CommandResult> stop(CommandCall& call) {
    log_line("🌐 Stopping current provider");
    auto service = current(call);
    if (!service) {
        log_line("🌐 ⚠️ No WebSocket service to stop (not initialized yet)");
        co_return Json(nullptr);
    }
    co_await service->disconnect();
    log_line("🌐 ✅ Provider stop initiated");
    co_return Json(nullptr);
}

async::Task<CommandResult> disconnect(CommandCall& call) {
    auto service = current(call);
    if (!service) co_return Json(false);
    co_await service->disconnect();
    co_return Json(true);
}

async::Task<CommandResult> send_message(CommandCall& call, std::string message) {
    auto service = current(call);
    if (!service) co_return tl::make_unexpected(kNotInitialized);
    auto sent = co_await service->send_message(std::move(message));
    if (!sent) co_return tl::make_unexpected("Failed to send message: " + sent.error());
    log_line("🦀 📤 WebSocket message sent to exchange");
    co_return Json(true);
}

async::Task<CommandResult> subscribe(CommandCall& call, std::string subscription_message) {
    auto service = current(call);
    if (!service) co_return tl::make_unexpected(kNotInitialized);
    auto sent = co_await service->send_control_message(std::move(subscription_message));
    if (!sent) co_return tl::make_unexpected("Failed to send subscription: " + sent.error());
    log_line("🦀 Successfully sent subscription message");
    co_return Json(true);
}

async::Task<CommandResult> bulk_subscribe(CommandCall& call, std::vector<std::string> symbols) {
    logf("🦀 Bulk subscribe request for {} symbols", symbols.size());
    auto service = current(call);
    if (!service) co_return tl::make_unexpected(kNotInitialized);
    service->set_symbols(std::move(symbols));
    const auto subscribed = co_await service->bulk_subscribe();
    co_return Json(subscribed.has_value());
}

CommandResult current_provider(CommandCall& call) {
    return Json(call.services->current_provider->get());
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
