#include "account/trademanager/commands.h"

#include "account/connect/session/session.h"
#include "account/connect/tcp/tcp_service.h"
#include "account/trademanager/order_command.h"
#include "account/trademanager/trade_manager.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/result.h"

namespace quintavo::trademanager {

using command::CommandCall;
using command::CommandResult;

namespace {

// The registered broker service. Orders go out over its session alone, so
// that session says whether the program is connected for an order; the
// market data's connections have their own state.
std::shared_ptr<connect::TcpService> registered_broker(const CommandCall& call) {
    return call.services->session->tcp();
}

// Answers once the request has been validated and handed to the connection,
// so that a refused or unsendable order is reported to the page.
async::Task<CommandResult> order(CommandCall& call, OrderParamsArgument argument) {
    const OrderParams& params = argument.params;
    const auto broker = registered_broker(call);
    if (!broker || !broker->is_authenticated()) co_return refuse("Not connected. Please establish connection first.");
    auto trade_manager = broker->trade_manager();
    if (!trade_manager) co_return refuse("Trade manager not initialized");
    auto request = build_order_request(params);
    if (!request) co_return tl::make_unexpected(std::move(request.error()));

    const auto outcome = co_await order_task(std::move(trade_manager), broker, std::move(*request));
    if (!outcome) co_return tl::make_unexpected(outcome.error());
    if (!outcome->success) co_return refuse(outcome->error.value_or(std::string()));
    co_return Json(order_submitted_text(params));
}

}  // namespace

void register_trade_commands(command::Dispatcher& d) { d.task_typed<OrderParamsArgument>("order", order); }

}  // namespace quintavo::trademanager
