#include "account/trademanager/trade_manager.h"

#include "account/trademanager/storage/storage_engine.h"

namespace quintavo::trademanager {

TradeManager::TradeManager(StorageSource storage)
    : app_handle(make_app_handle_slot()),
      live_trades(std::make_shared<LiveTradeManager>(app_handle)),
      live_orders(std::make_shared<LiveOrderManager>(app_handle)),
      live_positions(std::make_shared<LivePositionManager>(app_handle)),
      live_balances(std::make_shared<LiveBalanceManager>(app_handle)),
      execution(std::make_shared<ExecutionEngine>()),
      position_history(std::make_shared<PositionHistoryManager>(std::move(storage), app_handle)),
      provider_name(std::make_shared<Locked<std::optional<std::string>>>()) {}

void TradeManager::set_app_handle(EventSinkPtr handle) { app_handle->set(std::move(handle)); }

void TradeManager::set_provider(std::string provider_id) {
    provider_name->set(provider_id);
    execution->provider_name.set(std::move(provider_id));
}

std::shared_ptr<TradeManager> create_trade_manager() {
    return std::make_shared<TradeManager>([] { return history::init_storage_cache(); });
}

}  // namespace quintavo::trademanager
