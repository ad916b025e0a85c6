#pragma once
// The provider-neutral records of the live account, the order request and
// the closed-position history. Plain values: storing or emitting one copies
// it whole. Enumerations keep the declaration order as their index.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quintavo::trademanager {

enum class Side : std::uint32_t { Long, Short };

enum class OrderType : std::uint32_t {
    Market,
    Limit,
    Stop,
    StopLimit,
    TrailingStop,
    OCO,
    Bracket,
    Iceberg,
    TWAP,
    VWAP,
    Implementation,
    Close,
    Cancel,
    ModifyPrice,
    ModifyStopLoss,
    ModifyTakeProfit,
    Partial,
};

enum class OrderStatus : std::uint32_t { Pending, New, PartiallyFilled, Filled, Canceled, Rejected, Expired, Suspended };

enum class ExecutionType : std::uint32_t { Market, Limit, Stop, StopLoss, TakeProfit, Liquidation, Expiry };

enum class InstrumentType : std::uint32_t { Forex, Crypto, Stock, Future, Option, Bond, Commodity, Index, CFD, ETF };

enum class SettlementType : std::uint32_t { Cash, Physical, TPlus0, TPlus1, TPlus2, TPlus3 };

enum class OptionType : std::uint32_t { Call, Put };

enum class ModifyTarget : std::uint32_t { Position, PendingOrder };

// Every variant but GTD is a plain name; GTD carries a time.
struct TimeInForce {
    enum class Kind : std::uint32_t { GTC, IOC, FOK, DAY, GTD, ATO, ATC };
    Kind kind = Kind::GTC;
    std::uint64_t gtd_time = 0;  // GTD only

    static TimeInForce gtc() { return {}; }
    static TimeInForce gtd(std::uint64_t time) { return {Kind::GTD, time}; }
    bool operator==(const TimeInForce&) const = default;
};

struct TradingHours {
    std::string open_utc;
    std::string close_utc;
    std::string timezone;
    std::vector<std::uint8_t> trading_days;
    bool operator==(const TradingHours&) const = default;

    // Every day, the whole day: the hours of the instruments the program
    // describes itself (crypto, the broker's symbols).
    static TradingHours round_the_clock() { return {"00:00", "23:59", "UTC", {1, 2, 3, 4, 5, 6, 7}}; }
};

struct Instrument {
    std::string symbol;
    std::string base_asset;
    std::string quote_asset;
    InstrumentType instrument_type = InstrumentType::Crypto;
    std::string exchange;
    double contract_size = 0;
    double tick_size = 0;
    double margin_requirement = 0;
    TradingHours trading_hours;
    SettlementType settlement_type = SettlementType::Cash;
    bool operator==(const Instrument&) const = default;
};

struct Order {
    std::string order_id;
    std::string client_order_id;
    Instrument instrument;
    Side side = Side::Long;
    OrderType order_type = OrderType::Market;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    TimeInForce time_in_force;
    OrderStatus status = OrderStatus::Pending;
    double filled_quantity = 0;
    double average_fill_price = 0;
    double commission = 0;
    std::uint64_t timestamp = 0;
    std::optional<std::uint64_t> expiry;
    bool reduce_only = false;
    bool post_only = false;
    std::optional<double> iceberg_quantity;
    std::string provider;
    bool operator==(const Order&) const = default;
};

struct Position {
    std::string position_id;
    Instrument instrument;
    Side side = Side::Long;
    double quantity = 0;
    double entry_price = 0;
    double current_price = 0;
    double unrealized_pnl = 0;
    double realized_pnl = 0;
    double margin_used = 0;
    double margin_available = 0;
    double leverage = 0;
    double swap_charges = 0;
    double commission = 0;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::uint64_t timestamp = 0;
    std::optional<std::uint64_t> expiry;
    std::optional<double> strike_price;
    std::optional<OptionType> option_type;
    std::string provider;
    bool operator==(const Position&) const = default;
};

struct Trade {
    std::string trade_id;
    std::string order_id;
    Instrument instrument;
    Side side = Side::Long;
    double quantity = 0;
    double price = 0;
    double commission = 0;
    double swap = 0;
    double profit = 0;
    std::uint64_t timestamp = 0;
    ExecutionType execution_type = ExecutionType::Market;
    std::string provider;
    bool operator==(const Trade&) const = default;
};

struct Balance {
    std::string asset;
    double total = 0;
    double available = 0;
    double locked = 0;
    double borrowed = 0;
    double interest = 0;
    std::uint64_t timestamp = 0;
    std::string provider;
    bool operator==(const Balance&) const = default;
};

// The typed order request; it has no JSON form. Stop and stop-limit
// requests carry their trigger price in `price`.
struct OrderRequest {
    std::string symbol;
    Side side = Side::Long;
    OrderType order_type = OrderType::Market;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::string> time_in_force;
    std::optional<std::string> comment;
    std::optional<std::uint64_t> order_id;
    std::optional<std::uint64_t> position_id;
    std::optional<double> new_price;
    std::optional<double> new_stop_loss;
    std::optional<double> new_take_profit;
    std::optional<ModifyTarget> modify_target;
    std::optional<double> partial_quantity;
    bool operator==(const OrderRequest&) const = default;
};

// One closed position; its field order is also its stored byte order.
struct ClosedPositionRecord {
    std::uint64_t position_id = 0;
    std::uint64_t account_number = 0;
    std::string symbol;
    std::string side;
    double volume = 0;
    double entry_price = 0;
    double exit_price = 0;
    double realized_pnl = 0;
    double commission = 0;
    double swap = 0;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::uint64_t opened_at = 0;
    std::uint64_t closed_at = 0;
    std::string close_reason;
    std::string comment;
    bool operator==(const ClosedPositionRecord&) const = default;
};

// A batch of closed positions of one account; field order is stored order.
struct HistoryUpdate {
    std::uint64_t account_number = 0;
    std::vector<ClosedPositionRecord> closed_positions;
    std::uint64_t total_count = 0;
    std::uint64_t timestamp = 0;
    bool should_clear = false;
    bool operator==(const HistoryUpdate&) const = default;
};

}  // namespace quintavo::trademanager
