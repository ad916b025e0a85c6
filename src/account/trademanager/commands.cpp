#include "account/trademanager/commands.h"

#include "account/connect/tcp/tcp_service.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/trademanager/order_command.h"
#include "account/trademanager/trade_manager.h"
#include "command/dispatcher.h"
#include "command/state.h"

namespace quintavo::trademanager {

using command::CommandCall;
using command::CommandResult;

namespace {

tl::unexpected<std::string> refuse(std::string text) { return tl::make_unexpected(std::move(text)); }

bool connected(const CommandCall& call) { return call.state->services->connection_status->get(); }

struct OrderRoute {
    std::shared_ptr<TradeManager> trade_manager;
    OrderSenderPtr sender;  // the TCP service; empty without one
};

// The TCP service's trade manager when there is a TCP service (even one
// without a trade manager), otherwise the WebSocket service's. Orders go
// out over the TCP service either way.
OrderRoute find_route(const CommandCall& call) {
    std::shared_ptr<connect::TcpService> tcp;
    std::shared_ptr<connect::WebSocketService> websocket;
    {
        auto state = call.state->lock();
        tcp = state->tcp_service;
        websocket = state->websocket_service;
    }
    if (tcp) return {tcp->trade_manager(), tcp};
    if (websocket) return {websocket->trade_manager(), nullptr};
    return {};
}

// Answers once the request has been validated and handed to the connection,
// so that a refused or unsendable order is reported to the page.
async::Task<CommandResult> order(CommandCall& call, OrderParamsArgument argument) {
    const OrderParams& params = argument.params;
    if (!connected(call)) co_return refuse("Not connected. Please establish connection first.");
    auto route = find_route(call);
    if (!route.trade_manager) co_return refuse("Trade manager not initialized");
    auto request = build_order_request(params);
    if (!request) co_return tl::make_unexpected(std::move(request.error()));

    const auto outcome =
        co_await order_task(std::move(route.trade_manager), std::move(route.sender), std::move(*request));
    if (!outcome) co_return tl::make_unexpected(outcome.error());
    if (!outcome->success) co_return refuse(outcome->error.value_or(std::string()));
    co_return Json(order_submitted_text(params));
}

}  // namespace

void register_trade_commands(command::Dispatcher& d) { d.task_typed<OrderParamsArgument>("order", order); }

}  // namespace quintavo::trademanager
