#pragma once
// LiveTradeManager: executed trades by trade id, with the ids of each
// symbol and of each order, oldest first. Nothing is ever removed. Event:
// "trade_update".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/locked.h"
#include "account/trademanager/records.h"
#include "core/seeded_hash.h"

namespace quintavo::trademanager {

// One execution report of a provider.
struct TradeExecution {
    std::string exec_id;
    std::string order_id;
    std::string symbol;
    std::string provider;
    double quantity = 0;
    double price = 0;
    double commission = 0;
    std::uint64_t timestamp = 0;
    Side side = Side::Long;
    ExecutionType execution_type = ExecutionType::Market;
};

class LiveTradeManager {
public:
    explicit LiveTradeManager(std::shared_ptr<EventSlot> app_handle) : app_handle_(std::move(app_handle)) {}

    // An execution whose id is held already (delivered again) changes nothing.
    void handle_execution(TradeExecution execution);
    void add_trade(Trade trade);
    void emit_trade_update(const Trade& trade);

    [[nodiscard]] std::optional<Trade> trade(const std::string& trade_id) const;
    [[nodiscard]] std::vector<std::string> trade_ids_by_symbol(const std::string& symbol) const;
    [[nodiscard]] std::vector<std::string> trade_ids_by_order(const std::string& order_id) const;

private:
    mutable Locked<TextMap<Trade>> trades_;
    mutable Locked<TextMap<std::vector<std::string>>> by_symbol_;
    mutable Locked<TextMap<std::vector<std::string>>> by_order_;
    std::shared_ptr<EventSlot> app_handle_;
};

}  // namespace quintavo::trademanager
