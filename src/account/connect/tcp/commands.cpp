#include "account/connect/tcp/commands.h"

#include <charconv>

#include "account/connect/tcp/tcp_service.h"
#include "account/trademanager/trade_manager.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"
#include "framework/app.h"

namespace quintavo::connect {

using command::CommandCall;
using command::CommandResult;

namespace {

std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Unsigned 64-bit decimal: an optional "+", then digits only.
tl::expected<std::uint64_t, std::string> parse_account_number(const std::string& text) {
    std::string_view digits(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::string_view reason;
    if (text.empty()) {
        reason = "cannot parse integer from empty string";
    } else if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        reason = "invalid digit found in string";
    } else {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc{} && end == digits.data() + digits.size()) return value;
        reason = "number too large to fit in target type";
    }
    return tl::make_unexpected(fmt::format("Invalid account number '{}': {}", text, reason));
}

std::shared_ptr<TcpService> take_registered(const CommandCall& call) {
    auto state = call.state->lock();
    return std::exchange(state->tcp_service, nullptr);
}

async::Task<CommandResult> switch_provider(CommandCall& call, std::string provider_id, std::string tcp_address,
                                           std::optional<Json> credentials) {
    logf("🔌 Switching to provider {} using TCP at {}", provider_id, tcp_address);
    auto service = TcpService::create(trademanager::create_trade_manager());
    service->set_app_handle(call.app());
    SharedFlag status;
    {
        auto state = call.state->lock();
        status = state->connection_status;
    }
    service->set_connection_status_ref(std::move(status));
    service->clear_auth_failed();
    auto read = read_tcp_credentials(credentials);
    if (!read) co_return tl::make_unexpected(std::move(read.error()));

    // The service being replaced is stopped first, so that one login and
    // one stream of events stand for the page's one connection.
    if (auto replaced = take_registered(call)) co_await replaced->retire();

    // Sent by the manager after every acknowledged login.
    service->set_subscription(kDefaultSubscription);
    service->start_with_credentials(std::move(tcp_address), read->account_number, std::move(read->password));
    {
        auto state = call.state->lock();
        state->tcp_service = std::move(service);
    }
    co_return Json(nullptr);
}

async::Task<CommandResult> stop(CommandCall& call) {
    log_line("🛑 Stopping TCP connection with smart cleanup");
    auto service = take_registered(call);
    if (!service) {
        log_line("⚠️ No active TCP service to stop");
        co_return Json(nullptr);
    }
    co_await service->stop();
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
    auto state = call.state->lock();
    co_return Json(state->connection_status ? state->connection_status->get() : false);
}

}  // namespace

tl::expected<TcpCredentials, std::string> read_tcp_credentials(const std::optional<Json>& credentials) {
    if (!credentials || credentials->is_null())
        return tl::make_unexpected(std::string("TCP credentials required for smart authentication"));
    const auto account = credentials->is_object() ? credentials->find("account_number") : credentials->end();
    const auto password = credentials->is_object() ? credentials->find("password") : credentials->end();
    if (!credentials->is_object() || account == credentials->end() || password == credentials->end())
        return tl::make_unexpected(std::string("Missing account_number or password in credentials"));
    auto number = parse_account_number(as_text(*account));
    if (!number) return tl::make_unexpected(std::move(number.error()));
    return TcpCredentials{*number, as_text(*password)};
}

void register_tcp_commands(command::Dispatcher& d) {
    d.task("get_global_connection_status", connection_status);
    d.task_typed<std::string, std::string, std::optional<Json>>("rust_tcp_switch_provider", switch_provider);
    d.task("rust_tcp_stop", stop);
    d.task("get_tcp_ping_time", ping_time);
}

}  // namespace quintavo::connect
