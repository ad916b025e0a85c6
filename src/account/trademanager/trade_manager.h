#pragma once
// TradeManager: the live account state of one trading connection. Its parts
// (live trades, orders, positions, balances and the closed-position history)
// share one event slot, so one set_app_handle enables all their
// events. The live operations run on the caller's task, never wait on I/O
// and report nothing back. The market orders' send times are shared with
// the program's other trade managers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/locked.h"
#include "account/trademanager/market_send_times.h"
#include "account/trademanager/history/positions.h"
#include "account/trademanager/live/live_balances.h"
#include "account/trademanager/live/live_orders.h"
#include "account/trademanager/live/live_positions.h"
#include "account/trademanager/live/live_trades.h"
#include "account/trademanager/records.h"

namespace quintavo::history {
class HistoryStore;
}

namespace quintavo::trademanager {

class TradeManager {
public:
    // `storage` is asked for the history store at once (the program's store
    // in create_trade_manager). Without `send_times` the manager has a map of
    // its own.
    explicit TradeManager(StorageSource storage, std::shared_ptr<MarketSendTimes> send_times = nullptr);
    TradeManager(const TradeManager&) = delete;
    TradeManager& operator=(const TradeManager&) = delete;

    // Replaces the handle stored before, for every part.
    void set_app_handle(EventSinkPtr handle);

    // The operations the connection services call.
    void replace_orders(std::vector<Order> orders) { live_orders->replace_orders(std::move(orders)); }
    void replace_positions(std::vector<Position> positions) { live_positions->replace_positions(std::move(positions)); }
    void update_balance(Balance balance) { live_balances->update_balance(std::move(balance)); }
    void emit_history_update(HistoryUpdate update) { position_history->emit_history_update(std::move(update)); }
    // A new login of the connection: its first history batch of each
    // account is a snapshot again.
    void begin_login() { position_history->begin_login(); }
    // The account this manager showed is no longer the page's: empty order
    // and position lists, and each balance withdrawn ("held" false, no
    // figure), so nothing of it stays shown under the next account.
    void withdraw_account();

    const std::shared_ptr<EventSlot> app_handle;
    const std::shared_ptr<LiveTradeManager> live_trades;
    const std::shared_ptr<LiveOrderManager> live_orders;
    const std::shared_ptr<LivePositionManager> live_positions;
    const std::shared_ptr<LiveBalanceManager> live_balances;
    const std::shared_ptr<PositionHistoryManager> position_history;
    // Where market sends wait for their execution report.
    const std::shared_ptr<MarketSendTimes> market_send_times;
};

// A trade manager on `store`; the first one opens the store (blocking) and
// later ones share it. Without a store, history is emitted but not kept.
// Its market sends are timed in `send_times` (none: a map of its own).
[[nodiscard]] std::shared_ptr<TradeManager> create_trade_manager(std::shared_ptr<history::HistoryStore> store,
                                                                 std::shared_ptr<MarketSendTimes> send_times = nullptr);

}  // namespace quintavo::trademanager
