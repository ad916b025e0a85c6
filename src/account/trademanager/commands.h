#pragma once
// The trade manager's command body, registered into the dispatcher: order.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::trademanager {

void register_trade_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::trademanager
