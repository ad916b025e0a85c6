/*
 * Gives the dispatcher its commands for switching, stopping and querying the broker connection.
 * Each handler is a coroutine that reaches shared services through its CommandCall and answers
 * with JSON or an error string. The connection itself belongs to the session, so nothing is stored
 * here.
 */
#include "account/connect/tcp/commands.h"

#include "account/connect/session/session.h"
#include "account/connect/tcp/tcp_service.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"
#include "framework/app.h"

namespace quintavo::connect {

using command::CommandCall;
using command::CommandResult;

namespace {

// Dereferences without a check: the session must be set before a command runs.
Session& session(const CommandCall& call) { return *call.services->session; }

// The strings and credentials are taken by value so that the coroutine frame owns them across its
// suspension.
async::Task<CommandResult> switch_provider(CommandCall& call, std::string provider_id, std::string tcp_address,
                                           std::optional<Json> credentials) {
    // Named, not braced into the call: g++ 12 destroys temporaries of a
    // co_await's arguments twice.
    TcpSwitchRequest request{std::move(provider_id), std::move(tcp_address), std::move(credentials)};
    EventSinkPtr app = call.app();
    auto service = co_await session(call).switch_tcp(std::move(app), std::move(request));
    if (!service) co_return tl::make_unexpected(std::move(service.error()));
    // The `order` command takes its sender from here.
    log_line("🌐 TCP service registered globally for TradeManager access");
    co_return Json(nullptr);
}

async::Task<CommandResult> stop(CommandCall& call) {
    log_line("🛑 Stopping TCP connection with smart cleanup");
    auto stopped = co_await session(call).stop_tcp();
    // Having nothing to stop counts as success: the caller gets null either way, and only the log
    // differs.
    if (!stopped) {
        log_line("⚠️ No active TCP service to stop");
        co_return Json(nullptr);
    }
    log_line("✅ TCP connection stopped successfully with global status cleanup");
    co_return Json(nullptr);
}

async::Task<CommandResult> ping_time(CommandCall& call) {
    const auto service = session(call).tcp();
    // Unlike stop, a missing service is an error here, as there is no time to report.
    if (!service) co_return tl::make_unexpected(std::string("TCP service not available or not connected"));
    co_return Json(service->get_ping_time());
}

async::Task<CommandResult> connection_status(CommandCall& call) {
    co_return Json(call.services->connection_status->get());
}

}  // namespace

void register_tcp_commands(command::Dispatcher& d) {
    d.task("get_global_connection_status", connection_status);
    // The type list must match switch_provider's parameters after the call, in the same order.
    d.task_typed<std::string, std::string, std::optional<Json>>("rust_tcp_switch_provider", switch_provider);
    d.task("rust_tcp_stop", stop);
    d.task("get_tcp_ping_time", ping_time);
}

}  // namespace quintavo::connect
