#include "account/trademanager/trade_manager.h"

namespace quintavo::trademanager {
namespace {

template <class T>
std::vector<T> values(const std::map<std::string, T>& map) {
    std::vector<T> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) out.push_back(value);
    return out;
}

}  // namespace

void TradeManager::set_app_handle(EventSinkPtr handle) { app_handle_.set(std::move(handle)); }

void TradeManager::set_provider(std::string provider_id) { provider_.set(std::move(provider_id)); }

void TradeManager::replace_orders(std::vector<Order> orders) {
    auto map = orders_.lock();
    if (orders.empty()) map->clear();
    for (auto& order : orders) (*map)[order.order_id] = std::move(order);
}

void TradeManager::replace_positions(std::vector<Position> positions) {
    auto map = positions_.lock();
    if (positions.empty()) map->clear();
    for (auto& position : positions) (*map)[position.position_id] = std::move(position);
}

void TradeManager::update_balance(Balance balance) {
    auto map = balances_.lock();
    (*map)[balance.asset] = std::move(balance);
}

void TradeManager::emit_history_update(HistoryUpdate update) { history_.lock()->push_back(std::move(update)); }

std::vector<Order> TradeManager::orders() const { return values(orders_.get()); }
std::vector<Position> TradeManager::positions() const { return values(positions_.get()); }
std::vector<Balance> TradeManager::balances() const { return values(balances_.get()); }
std::vector<HistoryUpdate> TradeManager::history() const { return history_.get(); }

std::shared_ptr<TradeManager> create_trade_manager() { return std::make_shared<TradeManager>(); }

}  // namespace quintavo::trademanager
