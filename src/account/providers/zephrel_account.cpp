// The broker's account messages: pending orders, open positions, balance,
// closed positions and market execution reports, handed to the trade
// manager.
#include <fmt/format.h>

#include "account/providers/zephrel.h"
#include "account/providers/zephrel_fields.h"
#include "account/trademanager/market_send_times.h"
#include "account/trademanager/trade_manager.h"
#include "core/log.h"

namespace quintavo::providers {

using namespace zephrel;
using namespace trademanager;

namespace {

// Kinds the dispatcher takes; "account_update" and "list_status" are
// trading messages it leaves alone.
constexpr std::string_view kUserDataKinds[] = {
    "account_info",   "order_placed",   "order_cancelled",  "order_update",    "position_update",
    "balance_update", "history_update", "history_snapshot", "execution_result",
};

bool is_user_data_kind(const Json* body) {
    if (!body) return false;
    for (auto kind : kUserDataKinds)
        if (is_kind(body, kind)) return true;
    return false;
}

void remove_all(std::string& text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

std::optional<Order> read_order(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto id = unsigned_integer(find_member(entry, "order_id"));
    if (!id) return std::nullopt;
    auto symbol = text(find_member(entry, "symbol"));
    if (!symbol) return std::nullopt;
    auto side_text = text(find_member(entry, "side"));
    auto type_text = text(find_member(entry, "order_type"));
    if (!side_text || !type_text) return std::nullopt;
    auto volume = number(find_member(entry, "volume"));
    if (!volume) return std::nullopt;
    auto price = number(find_member(entry, "price"));
    auto stop_loss = number(find_member(entry, "stop_loss"));
    auto take_profit = number(find_member(entry, "take_profit"));
    auto created = unsigned_integer(find_member(entry, "created_at"));
    if (!created) return std::nullopt;

    Side side;
    if (*side_text == "Buy" || *side_text == "Long") {
        side = Side::Long;
    } else if (*side_text == "Sell" || *side_text == "Short") {
        side = Side::Short;
    } else {
        logf("🔧 DEBUG: Unknown side string: {}", *side_text);
        return std::nullopt;
    }
    OrderType type;
    if (*type_text == "Limit") type = OrderType::Limit;
    else if (*type_text == "Stop") type = OrderType::Stop;
    else if (*type_text == "StopLimit") type = OrderType::StopLimit;
    else return std::nullopt;

    Order order;
    order.order_id = std::to_string(*id);
    order.client_order_id = "zephrel_" + order.order_id;
    order.instrument = instrument(*symbol);
    order.side = side;
    order.order_type = type;
    order.quantity = *volume;
    order.price = price;
    order.stop_price = price;
    order.stop_loss = stop_loss;
    order.take_profit = take_profit;
    order.time_in_force = TimeInForce::gtc();
    order.status = OrderStatus::New;
    order.timestamp = *created;
    order.provider = "zephrel";
    return order;
}

std::optional<Position> read_position(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto id = unsigned_integer(find_member(entry, "position_id"));
    if (!id) return std::nullopt;
    auto symbol = text(find_member(entry, "symbol"));
    if (!symbol) return std::nullopt;
    auto side_text = text(find_member(entry, "side"));
    if (!side_text) return std::nullopt;
    auto volume = number(find_member(entry, "volume"));
    if (!volume) return std::nullopt;
    auto entry_price = number(find_member(entry, "entry_price"));
    if (!entry_price) return std::nullopt;
    auto current_price = number(find_member(entry, "current_price"));
    if (!current_price) return std::nullopt;
    auto pnl = number(find_member(entry, "unrealized_pnl"));
    if (!pnl) return std::nullopt;
    auto commission = present_number(find_member(entry, "commission"), 0);
    if (!commission) return std::nullopt;
    auto swap = present_number(find_member(entry, "swap"), 0);
    if (!swap) return std::nullopt;
    auto opened = unsigned_integer(find_member(entry, "opened_at"));
    if (!opened) return std::nullopt;
    if (!unsigned_integer(find_member(entry, "updated_at"))) return std::nullopt;

    Position position;
    if (*side_text == "Long") position.side = Side::Long;
    else if (*side_text == "Short") position.side = Side::Short;
    else return std::nullopt;
    position.position_id = std::to_string(*id);
    position.instrument = instrument(*symbol);
    position.quantity = *volume;
    position.entry_price = *entry_price;
    position.current_price = *current_price;
    position.unrealized_pnl = *pnl;
    position.margin_used = *volume * *current_price / 100;
    position.leverage = 100;
    position.swap_charges = *swap;
    position.commission = *commission;
    position.stop_loss = number(find_member(entry, "stop_loss"));
    position.take_profit = number(find_member(entry, "take_profit"));
    position.timestamp = *opened;
    position.provider = "zephrel";
    return position;
}

std::optional<ClosedPositionRecord> read_closed_position(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    ClosedPositionRecord record;
    auto id = unsigned_integer(find_member(entry, "position_id"));
    auto account = unsigned_integer(find_member(entry, "account_number"));
    auto symbol = text(find_member(entry, "symbol"));
    auto side = text(find_member(entry, "side"));
    auto volume = number(find_member(entry, "volume"));
    auto entry_price = number(find_member(entry, "entry_price"));
    auto exit_price = number(find_member(entry, "exit_price"));
    auto realized = number(find_member(entry, "realized_pnl"));
    auto commission = present_number(find_member(entry, "commission"), 0);
    auto swap = present_number(find_member(entry, "swap"), 0);
    auto opened = unsigned_integer(find_member(entry, "opened_at"));
    auto closed = unsigned_integer(find_member(entry, "closed_at"));
    auto reason = text(find_member(entry, "close_reason"));
    auto comment = text(find_member(entry, "comment"));
    if (!id || !account || !symbol || !side || !volume || !entry_price || !exit_price || !realized || !commission ||
        !swap || !opened || !closed || !reason || !comment)
        return std::nullopt;
    record.position_id = *id;
    record.account_number = *account;
    record.symbol = std::move(*symbol);
    record.side = std::move(*side);
    record.volume = *volume;
    record.entry_price = *entry_price;
    record.exit_price = *exit_price;
    record.realized_pnl = *realized;
    record.commission = *commission;
    record.swap = *swap;
    record.stop_loss = number(find_member(entry, "stop_loss"));
    record.take_profit = number(find_member(entry, "take_profit"));
    record.opened_at = *opened;
    record.closed_at = *closed;
    record.close_reason = std::move(*reason);
    record.comment = std::move(*comment);
    return record;
}

// The list member of an account message that also names its account.
const Json* account_list(const Json& body, std::string_view list) {
    if (!unsigned_integer(find_member(body, "account_number"))) return nullptr;
    const Json* entries = find_member(body, list);
    return entries && entries->is_array() ? entries : nullptr;
}

void confirm_execution(const Json& body, MarketSendTimes& send_times) {
    const Json* success = find_member(body, "success");
    if (!success || !success->is_boolean() || !success->get<bool>()) return;
    auto symbol = text(find_member(body, "symbol"));
    auto volume = number(find_member(body, "volume"));
    auto price = number(find_member(body, "execution_price"));
    if (!symbol || !volume || !price) return;
    send_times.confirm(*symbol, *volume, *price);
}

}  // namespace

namespace zephrel {

Instrument instrument(const std::string& symbol) {
    Instrument out;
    out.symbol = symbol;
    out.base_asset = symbol;
    remove_all(out.base_asset, "USDT");
    remove_all(out.base_asset, "BUSD");
    remove_all(out.base_asset, "USD");
    out.quote_asset = symbol.find("USDT") != std::string::npos   ? "USDT"
                      : symbol.find("BUSD") != std::string::npos ? "BUSD"
                                                                 : "USD";
    out.instrument_type = InstrumentType::Crypto;
    out.exchange = "Zephrel";
    out.contract_size = 1.0;
    out.tick_size = 0.01;
    out.margin_requirement = 0.01;
    out.trading_hours = TradingHours::round_the_clock();
    out.settlement_type = SettlementType::TPlus0;
    return out;
}

std::optional<std::vector<Order>> read_pending_orders(const Json& body) {
    const Json* entries = account_list(body, "pending_orders");
    if (!entries) return std::nullopt;
    std::vector<Order> orders;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (auto order = read_order((*entries)[i])) orders.push_back(std::move(*order));
        else logf("🔧 DEBUG: Failed to parse order {}", i);
    }
    return orders;
}

std::optional<std::vector<Position>> read_positions(const Json& body) {
    const Json* entries = account_list(body, "positions");
    if (!entries) return std::nullopt;
    std::vector<Position> positions;
    for (const auto& entry : *entries)
        if (auto position = read_position(entry)) positions.push_back(std::move(*position));
    return positions;
}

std::optional<HistoryUpdate> read_history_update(const Json& body) {
    auto account = unsigned_integer(find_member(body, "account_number"));
    const Json* entries = find_member(body, "closed_positions");
    auto total = unsigned_integer(find_member(body, "total_count"));
    auto stamp = unsigned_integer(find_member(body, "timestamp"));
    if (!account || !entries || !entries->is_array() || !total || !stamp) return std::nullopt;
    HistoryUpdate update;
    update.account_number = *account;
    for (const auto& entry : *entries)
        if (auto record = read_closed_position(entry)) update.closed_positions.push_back(std::move(*record));
    update.total_count = *total;
    update.timestamp = *stamp;
    return update;
}

}  // namespace zephrel

bool ZephrelProvider::is_balance_event(const Json& message) const {
    return is_kind(message_body(message), "balance_update");
}

bool ZephrelProvider::is_trading_message(const Json& message) const {
    const Json* body = message_body(message);
    return is_user_data_kind(body) || is_kind(body, "account_update") || is_kind(body, "list_status");
}

bool ZephrelProvider::is_user_data_event(const Json& message) const {
    return is_user_data_kind(message_body(message));
}

std::optional<BalanceUpdate> ZephrelProvider::parse_balance_update(const Json& message) const {
    const Json* body = message_body(message);
    if (!is_kind(body, "balance_update")) return std::nullopt;
    if (!unsigned_integer(find_member(*body, "account_number"))) return std::nullopt;
    auto total = number(find_member(*body, "balance"));
    if (!total) return std::nullopt;
    if (!find_member(*body, "equity")) return std::nullopt;
    auto available = present_number(find_member(*body, "free_margin"), *total);
    if (!available) return std::nullopt;
    auto locked = present_number(find_member(*body, "margin"), 0);
    if (!locked) return std::nullopt;
    return BalanceUpdate{"USD", *total, *available, *locked, timestamp_or_now(find_member(*body, "timestamp")),
                         "zephrel"};
}

bool ZephrelProvider::handle_user_data_event(const Json& message, TradeManager* trades) {
    const Json* body = message_body(message);
    if (!body || !trades) return false;
    if (is_kind(body, "account_info") || is_kind(body, "order_placed") || is_kind(body, "order_cancelled"))
        return true;
    if (is_kind(body, "order_update")) {
        if (auto orders = read_pending_orders(*body)) trades->replace_orders(std::move(*orders));
        return true;
    }
    if (is_kind(body, "position_update")) {
        if (auto positions = read_positions(*body)) trades->replace_positions(std::move(*positions));
        return true;
    }
    if (is_kind(body, "balance_update")) {
        auto update = parse_balance_update(*body);
        if (!update) return false;
        trades->update_balance(Balance{update->asset, update->total, update->available, update->locked, 0, 0,
                                       update->timestamp, update->provider});
        return true;
    }
    if (is_kind(body, "history_update") || is_kind(body, "history_snapshot")) {
        if (auto update = read_history_update(*body)) trades->emit_history_update(std::move(*update));
        return true;
    }
    if (is_kind(body, "execution_result")) {
        confirm_execution(*body, *trades->market_send_times);
        return true;
    }
    return false;
}

}  // namespace quintavo::providers
