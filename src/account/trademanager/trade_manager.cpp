#include "account/trademanager/trade_manager.h"

#include "account/trademanager/storage/storage_engine.h"

namespace quintavo::trademanager {

TradeManager::TradeManager(StorageSource storage)
    : app_handle(std::make_shared<EventSlot>()),
      live_trades(std::make_shared<LiveTradeManager>(app_handle)),
      live_orders(std::make_shared<LiveOrderManager>(app_handle)),
      live_positions(std::make_shared<LivePositionManager>(app_handle)),
      live_balances(std::make_shared<LiveBalanceManager>(app_handle)),
      position_history(std::make_shared<PositionHistoryManager>(std::move(storage), app_handle)) {}

void TradeManager::set_app_handle(EventSinkPtr handle) { app_handle->set(std::move(handle)); }

std::shared_ptr<TradeManager> create_trade_manager(std::shared_ptr<history::HistoryStore> store) {
    if (!store) return std::make_shared<TradeManager>(StorageSource{});
    return std::make_shared<TradeManager>([store] { return store->init_storage_cache(); });
}

}  // namespace quintavo::trademanager
