#pragma once
// TradeManager: the live account state of one trading connection. Account
// data from the connection services arrives through the operations below;
// they run on the caller's task, never wait on I/O and report nothing back.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/trademanager/records.h"
#include "core/events.h"
#include "core/locked.h"

namespace quintavo::trademanager {

class TradeManager {
public:
    TradeManager() = default;
    TradeManager(const TradeManager&) = delete;
    TradeManager& operator=(const TradeManager&) = delete;

    // Replaces the handle stored before; events go out only once one is set.
    void set_app_handle(EventSinkPtr handle);
    void set_provider(std::string provider_id);

    // A full list of the pending orders / open positions.
    void replace_orders(std::vector<Order> orders);
    void replace_positions(std::vector<Position> positions);
    void update_balance(Balance balance);
    void emit_history_update(HistoryUpdate update);

    // Copies of the live state, in key order.
    [[nodiscard]] std::vector<Order> orders() const;
    [[nodiscard]] std::vector<Position> positions() const;
    [[nodiscard]] std::vector<Balance> balances() const;
    [[nodiscard]] std::vector<HistoryUpdate> history() const;
    [[nodiscard]] std::optional<std::string> provider() const { return provider_.get(); }

private:
    Locked<EventSinkPtr> app_handle_;
    Locked<std::optional<std::string>> provider_;
    Locked<std::map<std::string, Order>> orders_;
    Locked<std::map<std::string, Position>> positions_;
    Locked<std::map<std::string, Balance>> balances_;
    Locked<std::vector<HistoryUpdate>> history_;
};

[[nodiscard]] std::shared_ptr<TradeManager> create_trade_manager();

}  // namespace quintavo::trademanager
