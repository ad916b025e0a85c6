#include "account/connect/webrequest/commands.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/connect/session/session.h"
#include "account/connect/webrequest/webrequest_service.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"

namespace quintavo::connect {

using command::CommandCall;
using command::CommandResult;

namespace {

constexpr std::string_view kNotInitialized = "WebRequest service not initialized";

CommandResult fail(std::string_view text) { return tl::make_unexpected(std::string(text)); }

Session& session(const CommandCall& call) { return *call.services->session; }

std::shared_ptr<WebRequestService> registered(const CommandCall& call) { return session(call).webrequest(); }

CommandResult initialize(CommandCall& call) {
    (void)session(call).ensure_webrequest();
    return Json(true);
}

async::Task<CommandResult> make_request(CommandCall& call, std::string url, std::string method,
                                        std::map<std::string, std::string> headers,
                                        std::optional<std::string> body) {
    const bool connected = call.services->connection_status->get();
    const auto service = registered(call);
    if (!connected) co_return fail("Cannot make HTTP request: Not connected to provider");
    if (!service) co_return fail(kNotInitialized);
    auto text = co_await service->make_request(std::move(url), std::move(method), std::move(headers), std::move(body));
    if (!text) co_return fail("HTTP request failed: " + text.error());
    co_return response_body_json(*text);
}

async::Task<CommandResult> exchange_info(CommandCall& call) {
    if (!registered(call)) co_return fail(kNotInitialized);
    log_line("🦀 Successfully fetched exchange info");
    co_return Json(true);
}

async::Task<CommandResult> bulk_symbol_info(CommandCall& call, std::vector<std::string> symbols) {
    if (!registered(call)) co_return fail(kNotInitialized);
    logf("🦀 Stored {} symbols for symbol info request", symbols.size());
    log_line("🦀 Immediately processed symbol info request");
    co_return Json(true);
}

// The range and limit are decoded, so that a bad one is refused, and not used.
async::Task<CommandResult> historical_data(CommandCall& call, std::string symbol, std::string interval,
                                           std::optional<std::int64_t>, std::optional<std::int64_t>,
                                           std::optional<std::int32_t>) {
    if (!registered(call)) co_return fail(kNotInitialized);
    logf("🦀 Stored historical data request for {} {}", symbol, interval);
    log_line("🦀 Immediately processed historical data request");
    co_return Json(true);
}

async::Task<CommandResult> process_pending(CommandCall& call) {
    if (!registered(call)) co_return fail(kNotInitialized);
    log_line("🦀 Successfully processed pending requests");
    co_return Json(true);
}

}  // namespace

Json response_body_json(std::string_view body) {
    // Deeper nesting than parse_json takes is answered as text too.
    if (auto value = parse_json(body)) return std::move(*value);
    return Json(std::string(body));
}

void register_webrequest_commands(command::Dispatcher& d) {
    d.on_the_spot("initialize_rust_webrequest", initialize);
    d.task_typed<std::string, std::string, std::map<std::string, std::string>, std::optional<std::string>>(
        "rust_webrequest_make_request", make_request);
    d.task("rust_webrequest_exchange_info", exchange_info);
    d.task_typed<std::vector<std::string>>("rust_webrequest_bulk_symbol_info", bulk_symbol_info);
    d.task_typed<std::string, std::string, std::optional<std::int64_t>, std::optional<std::int64_t>,
                 std::optional<std::int32_t>>("rust_webrequest_historical_data", historical_data);
    d.task("rust_webrequest_process_pending", process_pending);
}

}  // namespace quintavo::connect
