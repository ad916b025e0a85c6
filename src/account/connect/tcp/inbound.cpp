#include "account/connect/tcp/inbound.h"

#include <string_view>
#include <utility>

#include "account/trademanager/trade_manager.h"

namespace quintavo::connect {
namespace tm = quintavo::trademanager;

namespace {

constexpr std::string_view kProvider = "zephrel";

std::string remove_all(std::string text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

tm::Side to_side(WireSide side) { return side == WireSide::Short ? tm::Side::Short : tm::Side::Long; }

tm::OrderType to_order_type(PendingOrderKind kind) {
    switch (kind) {
        case PendingOrderKind::Stop: return tm::OrderType::Stop;
        case PendingOrderKind::StopLimit: return tm::OrderType::StopLimit;
        case PendingOrderKind::Limit: break;
    }
    return tm::OrderType::Limit;
}

tm::OrderStatus to_status(PendingOrderStatus status) {
    switch (status) {
        case PendingOrderStatus::Cancelled: return tm::OrderStatus::Canceled;
        case PendingOrderStatus::Expired: return tm::OrderStatus::Expired;
        case PendingOrderStatus::Working: break;
    }
    return tm::OrderStatus::New;
}

tm::Order to_order(const PendingOrder& wire) {
    tm::Order order;
    order.order_id = std::to_string(wire.order_id);
    order.client_order_id = order.order_id;
    order.instrument = zephrel_instrument(wire.symbol);
    order.side = to_side(wire.side);
    order.order_type = to_order_type(wire.order_kind);
    order.quantity = wire.quantity;
    order.price = wire.price;
    order.stop_price = std::nullopt;
    order.stop_loss = wire.stop_loss;
    order.take_profit = wire.take_profit;
    order.time_in_force = tm::TimeInForce::gtc();
    order.status = to_status(wire.status);
    order.filled_quantity = 0.0;
    order.average_fill_price = 0.0;
    order.commission = 0.0;
    order.timestamp = wire.timestamp;
    order.expiry = wire.expiry;
    order.reduce_only = false;
    order.post_only = false;
    order.iceberg_quantity = std::nullopt;
    order.provider = kProvider;
    return order;
}

tm::Position to_position(const LivePosition& wire) {
    tm::Position position;
    position.position_id = std::to_string(wire.position_id);
    position.instrument = zephrel_instrument(wire.symbol);
    position.side = to_side(wire.side);
    position.quantity = wire.quantity;
    position.entry_price = wire.entry_price;
    position.current_price = wire.current_price;
    position.unrealized_pnl = wire.unrealized_pnl;
    position.realized_pnl = 0.0;
    position.margin_used = wire.quantity * wire.current_price / 100.0;
    position.margin_available = 0.0;
    position.leverage = 100.0;
    position.swap_charges = wire.swap;
    position.commission = wire.commission;
    position.stop_loss = wire.stop_loss;
    position.take_profit = wire.take_profit;
    position.timestamp = wire.timestamp;
    position.provider = kProvider;
    return position;
}

tm::Balance to_balance(const AccountBalanceBroadcastMessage& wire) {
    return tm::Balance{
        .asset = wire.currency,
        .total = wire.balance,
        .available = wire.free_margin,
        .locked = wire.margin,
        .borrowed = 0.0,
        .interest = 0.0,
        .timestamp = wire.timestamp,
        .provider = std::string(kProvider),
    };
}

tm::ClosedPositionRecord to_closed_record(const ClosedPosition& wire) {
    return tm::ClosedPositionRecord{
        .position_id = wire.position_id,
        .account_number = wire.account_number,
        .symbol = wire.symbol,
        .side = wire.side == WireSide::Short ? "Short" : "Long",
        .volume = wire.volume,
        .entry_price = wire.entry_price,
        .exit_price = wire.exit_price,
        .realized_pnl = wire.realized_pnl,
        .commission = wire.commission,
        .swap = wire.swap,
        .stop_loss = wire.stop_loss,
        .take_profit = wire.take_profit,
        .opened_at = wire.opened_at,
        .closed_at = wire.closed_at,
        .close_reason = "Manual",
        .comment = "TCP close",
    };
}

}  // namespace

tm::Instrument zephrel_instrument(const std::string& symbol) {
    return tm::Instrument{
        .symbol = symbol,
        .base_asset = remove_all(remove_all(symbol, "USDT"), "USD"),
        .quote_asset = symbol.find("USDT") != std::string::npos ? "USDT" : "USD",
        .instrument_type = tm::InstrumentType::Crypto,
        .exchange = "Zephrel",
        .contract_size = 1.0,
        .tick_size = 0.01,
        .margin_requirement = 0.01,
        .trading_hours = tm::TradingHours::round_the_clock(),
        .settlement_type = tm::SettlementType::TPlus0,
    };
}

bool is_market_data(const BinaryMessage& m) {
    return std::holds_alternative<Tick>(m) || std::holds_alternative<Trade>(m) || std::holds_alternative<Depth>(m);
}

bool is_account_data(const BinaryMessage& m) {
    return std::holds_alternative<PositionBroadcast>(m) || std::holds_alternative<AccountBalanceBroadcast>(m) ||
           std::holds_alternative<PendingOrdersBroadcast>(m) || std::holds_alternative<ClosedPositionsBroadcast>(m);
}

void process_tcp_market_data(const BinaryMessage& message, manager::MarketManager& market_manager) {
    auto* manager = &market_manager;
    if (const auto* tick = std::get_if<Tick>(&message)) {
        manager->on_ticker(providers::NormalizedTicker{
            .symbol = tick->symbol,
            .price = tick->last,
            .bid_price = tick->bid,
            .ask_price = tick->ask,
            .price_change_percent = 0.0,
            .price_change = 0.0,
            .open_price = tick->last,
            .high_price = tick->last,
            .low_price = tick->last,
            .volume = tick->volume,
            .timestamp = tick->timestamp,
            .market_type = tick->market_type,
        });
        manager->on_book_ticker(providers::NormalizedBookTicker{
            .symbol = tick->symbol,
            .bid_price = tick->bid,
            .bid_quantity = 0.0,
            .ask_price = tick->ask,
            .ask_quantity = 0.0,
            .timestamp = tick->timestamp,
        });
    } else if (const auto* trade = std::get_if<Trade>(&message)) {
        manager->on_trade(providers::NormalizedTrade{
            .symbol = trade->symbol,
            .price = trade->price,
            .quantity = trade->quantity,
            .is_buyer_maker = trade->side == "sell",
            .timestamp = trade->timestamp,
        });
    } else if (const auto* depth = std::get_if<Depth>(&message)) {
        if (depth->bids.empty() || depth->asks.empty()) return;
        manager->on_book_ticker(providers::NormalizedBookTicker{
            .symbol = depth->symbol,
            .bid_price = depth->bids.front().first,
            .bid_quantity = depth->bids.front().second,
            .ask_price = depth->asks.front().first,
            .ask_quantity = depth->asks.front().second,
            .timestamp = depth->timestamp,
        });
    }
}

void process_tcp_account_data(BinaryMessage message, const std::shared_ptr<tm::TradeManager>& trade_manager) {
    if (!trade_manager) return;
    auto& manager = *trade_manager;
    if (std::holds_alternative<LoginAck>(message)) {
        manager.begin_login();
    } else if (auto* pending = std::get_if<PendingOrdersBroadcast>(&message)) {
        std::vector<tm::Order> orders;
        orders.reserve(pending->orders.size());
        for (const auto& wire : pending->orders) orders.push_back(to_order(wire));
        manager.replace_orders(std::move(orders));
    } else if (auto* broadcast = std::get_if<PositionBroadcast>(&message)) {
        std::vector<tm::Position> positions;
        positions.reserve(broadcast->message.positions.size());
        for (const auto& wire : broadcast->message.positions) positions.push_back(to_position(wire));
        manager.replace_positions(std::move(positions));
    } else if (auto* balance = std::get_if<AccountBalanceBroadcast>(&message)) {
        manager.update_balance(to_balance(balance->message));
    } else if (auto* closed = std::get_if<ClosedPositionsBroadcast>(&message)) {
        tm::HistoryUpdate update{
            .account_number = closed->account_number,
            .closed_positions = {},
            .total_count = closed->total_count,
            .timestamp = closed->timestamp,
            .should_clear = closed->should_clear,
        };
        update.closed_positions.reserve(closed->closed_positions.size());
        for (const auto& wire : closed->closed_positions) update.closed_positions.push_back(to_closed_record(wire));
        manager.emit_history_update(std::move(update));
    }
}

// ---- the ordered queues ---------------------------------------------------------

namespace {

async::Task<void> apply_in_order(async::Receiver<BinaryMessage> queue, InboundQueue::Apply apply) {
    while (auto message = co_await queue.recv()) apply(std::move(*message));
}

}  // namespace

void InboundQueue::push(BinaryMessage message) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (!tx_) {
        auto [tx, rx] = async::make_channel<BinaryMessage>();
        tx_.emplace(std::move(tx));
        task_ = async::OwnedTask::spawn(apply_in_order(std::move(rx), apply_));
    }
    // The task lasts while a sender does, so the queue cannot be closed.
    (void)tx_->send(std::move(message));
}

async::Task<void> InboundQueue::stop() {
    async::OwnedTask task;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        tx_.reset();
        task = task_;
    }
    co_await task.ended();
}

}  // namespace quintavo::connect
