#include "account/connect/tcp/commands.h"

#include "account/connect/tcp/tcp_switch.h"
#include "account/connect/websocket/network_lanes.h"
#include "account/trademanager/trade_manager.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"
#include "data/chart_loader_registry.h"
#include "framework/app.h"

namespace quintavo::connect {

using command::CommandCall;
using command::CommandResult;

namespace {

std::shared_ptr<TcpService> take_registered(const CommandCall& call) {
    auto state = call.state->lock();
    return std::exchange(state->tcp_service, nullptr);
}

async::Task<CommandResult> switch_provider(CommandCall& call, std::string provider_id, std::string tcp_address,
                                           std::optional<Json> credentials) {
    // Named, not braced into the call: g++ 12 destroys temporaries of a
    // co_await's arguments twice.
    TcpSwitchRequest request{std::move(provider_id), std::move(tcp_address), std::move(credentials)};
    const auto& services = *call.state->services;
    TcpSwitchWiring wiring{trademanager::create_trade_manager(services.history_store, services.market_send_times),
                           call.app(),
                           services.connection_status,
                           {},
                           data::chart_loader_lookup(services.chart_loaders),
                           services.network_lanes->broker()};
    TcpServiceRegistration registration{[&call] { return take_registered(call); },
                                        [&call](std::shared_ptr<TcpService> service) {
                                            auto state = call.state->lock();
                                            state->tcp_service = std::move(service);
                                        }};
    auto service = co_await switch_tcp_service(std::move(request), std::move(wiring),
                                               *call.state->services->tcp_switch_lock, std::move(registration));
    if (!service) co_return tl::make_unexpected(std::move(service.error()));
    // The `order` command takes its sender from here.
    log_line("🌐 TCP service registered globally for TradeManager access");
    co_return Json(nullptr);
}

async::Task<CommandResult> stop(CommandCall& call) {
    log_line("🛑 Stopping TCP connection with smart cleanup");
    // Named, not a temporary of the awaited call (g++ 12, as above).
    std::function<std::shared_ptr<TcpService>()> take = [&call] { return take_registered(call); };
    auto stopped = co_await stop_tcp_service(*call.state->services->tcp_switch_lock, std::move(take));
    if (!stopped) {
        log_line("⚠️ No active TCP service to stop");
        co_return Json(nullptr);
    }
    log_line("✅ TCP connection stopped successfully with global status cleanup");
    co_return Json(nullptr);
}

async::Task<CommandResult> ping_time(CommandCall& call) {
    std::shared_ptr<TcpService> service;
    {
        auto state = call.state->lock();
        service = state->tcp_service;
    }
    if (!service) co_return tl::make_unexpected(std::string("TCP service not available or not connected"));
    co_return Json(service->get_ping_time());
}

async::Task<CommandResult> connection_status(CommandCall& call) {
    co_return Json(call.state->services->connection_status->get());
}

}  // namespace

void register_tcp_commands(command::Dispatcher& d) {
    d.task("get_global_connection_status", connection_status);
    d.task_typed<std::string, std::string, std::optional<Json>>("rust_tcp_switch_provider", switch_provider);
    d.task("rust_tcp_stop", stop);
    d.task("get_tcp_ping_time", ping_time);
}

}  // namespace quintavo::connect
