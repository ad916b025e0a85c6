// The four live managers: they share the trade manager's event slot and emit
// through a copy of its sink once their maps are released.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "account/trademanager/live/live_balances.h"
#include "account/trademanager/live/live_orders.h"
#include "account/trademanager/live/live_positions.h"
#include "account/trademanager/live/live_trades.h"
#include "account/trademanager/records_json.h"
#include "core/log.h"
#include "core/time_utils.h"

namespace quintavo::trademanager {
namespace {

void append_once(std::vector<std::string>& ids, const std::string& id) {
    for (const auto& known : ids)
        if (known == id) return;
    ids.push_back(id);
}

template <class V>
std::optional<V> find(Locked<TextMap<V>>& map, const std::string& key) {
    auto guard = map.lock();
    auto it = guard->find(key);
    if (it == guard->end()) return std::nullopt;
    return it->second;
}

template <class V>
V find_or_empty(Locked<TextMap<V>>& map, const std::string& key) {
    return find(map, key).value_or(V{});
}

// False when no sink is set; a sink that cannot hand the event over is ignored.
bool emit_if_set(const EventSlot& slot, std::string_view event, const Json& payload) {
    const auto sink = slot.get();
    if (!sink) return false;
    (void)sink->emit(event, payload);
    return true;
}

}  // namespace

// ---- orders -----------------------------------------------------------------

namespace {

// A finished order is no longer held: filled, cancelled, refused or expired.
bool finished(OrderStatus status) {
    return status == OrderStatus::Filled || status == OrderStatus::Canceled || status == OrderStatus::Rejected ||
           status == OrderStatus::Expired;
}

// The order a report tells of, for a service that reports each order as it
// changes and sends no full lists.
Order order_of(const OrderStatusUpdate& update) {
    Order order;
    order.order_id = update.order_id;
    order.client_order_id = update.client_order_id;
    order.instrument.symbol = update.symbol;
    order.instrument.exchange = update.provider;
    order.side = update.side;
    order.order_type = update.order_type;
    order.quantity = update.quantity;
    if (update.price != 0) order.price = update.price;
    order.status = update.status;
    order.filled_quantity = update.filled_quantity;
    order.average_fill_price = update.average_fill_price;
    order.commission = update.commission;
    order.timestamp = update.timestamp;
    order.provider = update.provider;
    return order;
}

}  // namespace

void LiveOrderManager::apply_order_update(OrderStatusUpdate update) {
    log_line("📋 LiveOrderManager: Received order update for " + update.order_id);
    Order updated;
    {
        auto orders = orders_.lock();
        auto it = orders->find(update.order_id);
        if (it == orders->end()) {
            // The report of an order not held is the order itself: held
            // while it lives, its fate told either way.
            updated = order_of(update);
            if (!finished(updated.status)) {
                (*orders)[updated.order_id] = updated;
                append_once((*order_ids_by_symbol_.lock())[updated.instrument.symbol], updated.order_id);
                logf("📋 New order {} status: {}", update.order_id, variant_name(updated.status));
            } else {
                logf("📋 Order {} finished: {}", update.order_id, variant_name(updated.status));
            }
        } else {
            auto& order = it->second;
            order.status = update.status;
            order.filled_quantity = update.filled_quantity;
            order.average_fill_price = update.average_fill_price;
            order.commission = update.commission;
            order.timestamp = update.timestamp;
            logf("📋 Updated order {} status: {}", update.order_id, variant_name(order.status));
            updated = order;
            if (finished(order.status)) {
                orders->erase(it);
                auto by_symbol = order_ids_by_symbol_.lock();
                if (auto ids = by_symbol->find(updated.instrument.symbol); ids != by_symbol->end()) {
                    std::erase(ids->second, updated.order_id);
                    if (ids->second.empty()) by_symbol->erase(ids);
                }
            }
        }
    }
    emit_if_set(*app_handle_, "order_update", to_json(updated));
}

void LiveOrderManager::replace_orders(std::vector<Order> orders) {
    {
        // The broker's full list: what it no longer names is gone.
        auto map = orders_.lock();
        auto by_symbol = order_ids_by_symbol_.lock();
        map->clear();
        by_symbol->clear();
        for (const auto& order : orders) {
            (*map)[order.order_id] = order;
            append_once((*by_symbol)[order.instrument.symbol], order.order_id);
        }
    }
    const auto sink = app_handle_->get();
    if (!sink) return;
    Json list = Json::array();
    for (const auto& order : orders) list.push_back(to_json_value(order));
    Json payload = Json::object();
    payload["order_count"] = orders.size();
    payload["orders"] = std::move(list);
    payload["timestamp"] = time_utils::now_millis();
    (void)sink->emit("orders_batch_update", payload);
}

std::optional<Order> LiveOrderManager::order(const std::string& order_id) const { return find(orders_, order_id); }

std::vector<std::string> LiveOrderManager::order_ids(const std::string& symbol) const {
    return find_or_empty(order_ids_by_symbol_, symbol);
}

// ---- positions --------------------------------------------------------------

void LivePositionManager::replace_positions(std::vector<Position> positions) {
    {
        auto map = positions_.lock();
        auto by_symbol = position_ids_by_symbol_.lock();
        map->clear();
        by_symbol->clear();
        for (const auto& position : positions) {
            (*map)[position.position_id] = position;
            append_once((*by_symbol)[position.instrument.symbol], position.position_id);
        }
    }
    const auto sink = app_handle_->get();
    if (!sink) return;
    double total_pnl = 0;
    Json list = Json::array();
    for (const auto& position : positions) {
        total_pnl += position.unrealized_pnl;
        list.push_back(to_json_value(position));
    }
    Json payload = Json::object();
    payload["position_count"] = positions.size();
    payload["positions"] = std::move(list);
    payload["timestamp"] = time_utils::now_millis();
    payload["total_pnl"] = std::isfinite(total_pnl) ? Json(total_pnl) : Json(nullptr);
    (void)sink->emit("positions_batch_update", payload);
}

void LivePositionManager::update_single_position(const std::string& position_id, PositionMetricsUpdate update) {
    Position updated;
    {
        auto map = positions_.lock();
        auto it = map->find(position_id);
        if (it == map->end()) {
            logf("⚠️ Position {} not found for update", position_id);
            return;
        }
        auto& position = it->second;
        position.current_price = update.current_price;
        position.unrealized_pnl = update.unrealized_pnl;
        position.realized_pnl = update.realized_pnl;
        position.margin_used = update.margin_used;
        position.swap_charges = update.swap_charges;
        position.timestamp = update.timestamp;
        updated = position;
    }
    emit_if_set(*app_handle_, "position_update", to_json(updated));
}

std::optional<Position> LivePositionManager::position(const std::string& position_id) const {
    return find(positions_, position_id);
}

std::vector<std::string> LivePositionManager::position_ids(const std::string& symbol) const {
    return find_or_empty(position_ids_by_symbol_, symbol);
}

// ---- balances ---------------------------------------------------------------

bool LiveBalanceManager::update_balance(Balance balance, std::uint64_t as_of) {
    Balance stored;
    {
        auto map = balances_.lock();
        auto& held = (*map)[balance.asset];
        if (as_of != 0 && as_of < held.as_of) return false;
        held = Held{std::move(balance), as_of, {}};
        stored = held.balance;
    }
    if (!emit_if_set(*app_handle_, "balance_update", to_json(stored)))
        log_line("❌ No app handle available for emitting balance_update event");
    return true;
}

LiveBalanceManager::ChangeResult LiveBalanceManager::apply_balance_change(const std::string& asset, double delta,
                                                                          std::uint64_t timestamp,
                                                                          std::uint64_t change_time,
                                                                          std::string_view change_key) {
    ChangeResult result;
    {
        auto map = balances_.lock();
        auto it = map->find(asset);
        if (it == map->end()) return result;
        Held& held = it->second;
        auto& seen = held.changes_at_as_of;
        const bool same_time = change_time != 0 && change_time == held.as_of;
        // At the time of an absolute figure (no change seen at it), the figure holds it.
        const bool counted = change_time != 0 && (change_time < held.as_of ||
                                                  (same_time && (seen.empty() || change_key.empty() ||
                                                                 std::find(seen.begin(), seen.end(), change_key) !=
                                                                     seen.end())));
        if (counted) {
            result.outcome = Change::AlreadyCounted;
            result.balance = held.balance;
            return result;
        }
        held.balance.total += delta;
        held.balance.available += delta;
        held.balance.timestamp = timestamp;
        if (change_time != 0) {
            if (!same_time) seen.clear();
            held.as_of = change_time;
            seen.emplace_back(change_key.empty() ? std::string(" ") : std::string(change_key));
        }
        result.outcome = Change::Applied;
        result.balance = held.balance;
    }
    if (!emit_if_set(*app_handle_, "balance_update", to_json(result.balance)))
        log_line("❌ No app handle available for emitting balance_update event");
    return result;
}

void LiveBalanceManager::withdraw_all() {
    std::vector<Balance> withdrawn;
    {
        auto map = balances_.lock();
        for (auto& [asset, held] : *map) withdrawn.push_back(std::move(held.balance));
        map->clear();
    }
    for (const auto& balance : withdrawn) {
        const Json payload = {{"asset", balance.asset},
                              {"provider", balance.provider},
                              {"held", false},
                              {"timestamp", time_utils::now_millis()}};
        emit_if_set(*app_handle_, "balance_update", payload);
    }
}

std::optional<Balance> LiveBalanceManager::balance(const std::string& asset) const {
    auto map = balances_.lock();
    auto it = map->find(asset);
    if (it == map->end()) return std::nullopt;
    return it->second.balance;
}

// ---- trades -----------------------------------------------------------------

void LiveTradeManager::handle_execution(TradeExecution e) {
    log_line("🔄 LiveTradeManager: Received trade execution " + e.exec_id);
    // A service may deliver an execution again (after a reconnect): its id
    // counts it once.
    if (trades_.lock()->contains(e.exec_id)) {
        logf("🔄 Execution {} already counted", e.exec_id);
        return;
    }
    Trade trade{
        .trade_id = e.exec_id,
        .order_id = e.order_id,
        .instrument = Instrument{.symbol = e.symbol,
                                 .base_asset = "",
                                 .quote_asset = "",
                                 .instrument_type = InstrumentType::Crypto,
                                 .exchange = e.provider,
                                 .contract_size = 1.0,
                                 .tick_size = 0.01,
                                 .margin_requirement = 0.1,
                                 .trading_hours = TradingHours::round_the_clock(),
                                 .settlement_type = SettlementType::Cash},
        .side = e.side,
        .quantity = e.quantity,
        .price = e.price,
        .commission = e.commission,
        .swap = 0,
        .profit = 0,
        .timestamp = e.timestamp,
        .execution_type = e.execution_type,
        .provider = e.provider,
    };
    add_trade(std::move(trade));
}

void LiveTradeManager::add_trade(Trade trade) {
    log_line("🔄 LiveTradeManager: Adding new trade " + trade.trade_id);
    trades_.lock()->insert_or_assign(trade.trade_id, trade);
    (*by_symbol_.lock())[trade.instrument.symbol].push_back(trade.trade_id);
    (*by_order_.lock())[trade.order_id].push_back(trade.trade_id);
    emit_trade_update(trade);
}

void LiveTradeManager::emit_trade_update(const Trade& trade) { emit_if_set(*app_handle_, "trade_update", to_json(trade)); }

std::optional<Trade> LiveTradeManager::trade(const std::string& trade_id) const { return find(trades_, trade_id); }

std::vector<std::string> LiveTradeManager::trade_ids_by_symbol(const std::string& symbol) const {
    return find_or_empty(by_symbol_, symbol);
}

std::vector<std::string> LiveTradeManager::trade_ids_by_order(const std::string& order_id) const {
    return find_or_empty(by_order_, order_id);
}

}  // namespace quintavo::trademanager
