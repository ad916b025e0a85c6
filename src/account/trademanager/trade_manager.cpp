/*
 * Builds the parts of one connection's account state around a single event slot, so that a handle
 * stored there later reaches parts that already exist. Withdrawing an account goes through the
 * orders, positions and balances and leaves the trades and the position history alone. The factory
 * only decides where the history's storage comes from.
 */
#include "account/trademanager/trade_manager.h"

#include "account/trademanager/storage/storage_engine.h"

namespace quintavo::trademanager {

// The class declares app_handle before the parts, so it is built first; declared after them, it
// would be copied before it exists.
TradeManager::TradeManager(StorageSource storage, std::shared_ptr<MarketSendTimes> send_times)
    : app_handle(std::make_shared<EventSlot>()),
      live_trades(std::make_shared<LiveTradeManager>(app_handle)),
      live_orders(std::make_shared<LiveOrderManager>(app_handle)),
      live_positions(std::make_shared<LivePositionManager>(app_handle)),
      live_balances(std::make_shared<LiveBalanceManager>(app_handle)),
      position_history(std::make_shared<PositionHistoryManager>(std::move(storage), app_handle)),
      market_send_times(send_times ? std::move(send_times) : std::make_shared<MarketSendTimes>()) {}

void TradeManager::set_app_handle(EventSinkPtr handle) { app_handle->set(std::move(handle)); }

void TradeManager::withdraw_account() {
    // An empty list the page was shown needs no withdrawing.
    if (live_orders->size() > 0) live_orders->replace_orders({});
    if (live_positions->size() > 0) live_positions->replace_positions({});
    live_balances->withdraw_all();
}

std::shared_ptr<TradeManager> create_trade_manager(std::shared_ptr<history::HistoryStore> store,
                                                   std::shared_ptr<MarketSendTimes> send_times) {
    if (!store) return std::make_shared<TradeManager>(StorageSource{}, std::move(send_times));
    // The lambda holds its own reference, so the store lives at least as long as this source.
    return std::make_shared<TradeManager>([store] { return store->init_storage_cache(); }, std::move(send_times));
}

}  // namespace quintavo::trademanager
