#pragma once
// The trade manager's command body, registered into the dispatcher: order.

namespace quintavo::app {
class Dispatcher;
}

namespace quintavo::trademanager {

void register_trade_commands(app::Dispatcher& dispatcher);

}  // namespace quintavo::trademanager
