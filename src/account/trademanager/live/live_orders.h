#pragma once
// LiveOrderManager: the pending orders of the live account, keyed by order
// id, with the ids of each symbol in first-seen order. A full list is the
// broker's whole list: the maps become exactly that list. Events:
// "order_update", "orders_batch_update".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "core/locked.h"
#include "account/trademanager/records.h"
#include "core/seeded_hash.h"

namespace quintavo::trademanager {

// An order report of an exchange adapter.
struct OrderStatusUpdate {
    std::string order_id;
    std::string client_order_id;
    std::string symbol;
    std::string provider;
    double quantity = 0;
    double price = 0;
    double filled_quantity = 0;
    double average_fill_price = 0;
    double commission = 0;
    std::uint64_t timestamp = 0;
    Side side = Side::Long;
    OrderStatus status = OrderStatus::New;
    OrderType order_type = OrderType::Market;
};

class LiveOrderManager {
public:
    explicit LiveOrderManager(std::shared_ptr<EventSlot> app_handle) : app_handle_(std::move(app_handle)) {}

    // A service's report of one order. A held order takes its fill state;
    // one not held is made from the report. A finished order (filled,
    // cancelled, refused, expired) is no longer held. The page is told the
    // order as reported ("order_update") either way.
    void apply_order_update(OrderStatusUpdate update);
    void replace_orders(std::vector<Order> orders);

    [[nodiscard]] std::optional<Order> order(const std::string& order_id) const;
    [[nodiscard]] std::vector<std::string> order_ids(const std::string& symbol) const;
    [[nodiscard]] std::size_t size() const { return orders_.lock()->size(); }

private:
    mutable Locked<TextMap<Order>> orders_;
    mutable Locked<TextMap<std::vector<std::string>>> order_ids_by_symbol_;
    std::shared_ptr<EventSlot> app_handle_;
};

}  // namespace quintavo::trademanager
