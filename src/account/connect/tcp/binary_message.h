#pragma once
// The broker server's binary TCP protocol: the 19 kinds of BinaryMessage
// with their payload records, in wire order, and the frame around them (a
// 4-byte big-endian payload length, then one encoded message).
//
// Fields the program gives no meaning to are still carried in full; their
// names here only say where they sit.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/binary_codec.h"

namespace quintavo::connect {

using Bytes = binary::Bytes;

// 0 long (buy), 1 short (sell).
enum class WireSide : std::uint32_t { Long = 0, Short = 1 };
// 0 limit, 1 stop, 2 stop-limit.
enum class PendingOrderKind : std::uint32_t { Limit = 0, Stop = 1, StopLimit = 2 };
// 0 working, 1 cancelled, 2 expired.
enum class PendingOrderStatus : std::uint32_t { Working = 0, Cancelled = 1, Expired = 2 };
// Carried, never interpreted.
enum class CloseReason : std::uint32_t { Manual = 0, StopLoss = 1, TakeProfit = 2, StopOut = 3, Other = 4 };

using PriceLevel = std::pair<double, double>;  // price, quantity

struct Login {
    std::uint64_t account_number = 0;
    std::string password;
    bool operator==(const Login&) const = default;
};

struct LoginAck {
    std::uint64_t session_id = 0;
    std::uint64_t server_time = 0;
    bool operator==(const LoginAck&) const = default;
};

struct Subscribe {
    std::vector<std::string> symbols;
    bool operator==(const Subscribe&) const = default;
};

struct SymbolListNotice {
    std::vector<std::string> symbols;
    std::uint64_t count = 0;
    bool operator==(const SymbolListNotice&) const = default;
};

struct Ping {
    std::uint64_t timestamp = 0;  // ms since the Unix epoch at sending
    bool operator==(const Ping&) const = default;
};

struct Pong {
    std::uint64_t timestamp = 0;
    bool operator==(const Pong&) const = default;
};

struct Tick {
    std::string symbol;
    double bid = 0;
    double ask = 0;
    double last = 0;
    double volume = 0;
    std::uint64_t timestamp = 0;
    std::string market_type;
    bool operator==(const Tick&) const = default;
};

struct Trade {
    std::string symbol;
    double price = 0;
    double quantity = 0;
    std::string side;  // "sell" for a sell-initiated trade
    std::uint64_t timestamp = 0;
    bool operator==(const Trade&) const = default;
};

struct Depth {
    std::string symbol;
    std::vector<PriceLevel> bids;  // best level first
    std::vector<PriceLevel> asks;
    std::uint64_t timestamp = 0;
    bool operator==(const Depth&) const = default;
};

struct LivePosition {
    std::uint64_t position_id = 0;
    std::uint64_t account_number = 0;
    std::string symbol;
    WireSide side = WireSide::Long;
    double quantity = 0;
    double entry_price = 0;
    double current_price = 0;
    double unrealized_pnl = 0;
    double commission = 0;
    double swap = 0;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::uint64_t> stop_loss_order_id;
    std::optional<std::uint64_t> take_profit_order_id;
    std::uint64_t timestamp = 0;
    std::uint64_t opened_at = 0;
    double margin = 0;
    double open_rate = 0;
    bool operator==(const LivePosition&) const = default;
};

struct PositionBroadcastMessage {
    std::string account_label;
    std::uint64_t account_number = 0;
    std::vector<LivePosition> positions;
    double total_unrealized_pnl = 0;
    double total_margin = 0;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const PositionBroadcastMessage&) const = default;
};

struct PositionBroadcast {
    PositionBroadcastMessage message;
    bool operator==(const PositionBroadcast&) const = default;
};

struct AccountBalanceBroadcastMessage {
    std::string account_label;
    std::uint64_t account_number = 0;
    double balance = 0;
    double equity = 0;
    double margin = 0;
    double free_margin = 0;
    double margin_level = 0;
    double credit = 0;
    std::string currency;
    std::uint64_t timestamp = 0;
    bool margin_call = false;
    bool operator==(const AccountBalanceBroadcastMessage&) const = default;
};

struct AccountBalanceBroadcast {
    AccountBalanceBroadcastMessage message;
    bool operator==(const AccountBalanceBroadcast&) const = default;
};

struct PendingOrder {
    std::uint64_t order_id = 0;
    std::uint64_t account_number = 0;
    std::string symbol;
    PendingOrderKind order_kind = PendingOrderKind::Limit;
    WireSide side = WireSide::Long;
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    PendingOrderStatus status = PendingOrderStatus::Working;
    std::uint64_t timestamp = 0;
    std::optional<std::uint64_t> expiry;
    std::string comment;
    bool operator==(const PendingOrder&) const = default;
};

struct PendingOrdersBroadcast {
    std::string account_label;
    std::uint64_t account_number = 0;
    std::vector<PendingOrder> orders;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 0;
    bool operator==(const PendingOrdersBroadcast&) const = default;
};

struct ClosedPosition {
    std::uint64_t position_id = 0;
    std::uint64_t account_number = 0;
    std::string symbol;
    WireSide side = WireSide::Long;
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
    CloseReason close_reason = CloseReason::Manual;
    std::string comment;
    bool operator==(const ClosedPosition&) const = default;
};

struct ClosedPositionsBroadcast {
    std::uint64_t account_number = 0;
    std::vector<ClosedPosition> closed_positions;
    std::uint64_t total_count = 0;
    std::uint64_t timestamp = 0;
    bool should_clear = false;
    bool operator==(const ClosedPositionsBroadcast&) const = default;
};

struct Error {
    std::uint32_t code = 0;  // 401: login refused
    std::string message;
    std::uint64_t timestamp = 0;
    bool operator==(const Error&) const = default;
};

struct TcpPlaceOrder {
    std::string symbol;
    std::string side;        // "buy" or "sell"
    std::string order_type;  // "market", "limit", "stop" or "stop_limit"
    double quantity = 0;
    std::optional<double> price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::string command;  // "direct_buy", "direct_sell" or "place_order"
    bool operator==(const TcpPlaceOrder&) const = default;
};

struct TcpCancelOrder {
    std::uint64_t order_id = 0;
    std::string symbol;
    std::string command;  // "cancel_order"
    bool operator==(const TcpCancelOrder&) const = default;
};

struct TcpClosePosition {
    std::uint64_t position_id = 0;
    std::string symbol;
    std::string command;  // "close_buy" or "close_sell"
    bool operator==(const TcpClosePosition&) const = default;
};

struct TcpModifyOrder {
    std::optional<std::uint64_t> order_id;
    std::optional<std::uint64_t> position_id;
    std::string symbol;
    std::string command;
    std::optional<double> new_price;
    std::optional<double> new_stop_loss;
    std::optional<double> new_take_profit;
    bool operator==(const TcpModifyOrder&) const = default;
};

struct TcpOrderResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> order_ref;
    std::optional<std::uint64_t> order_id;
    std::uint64_t timestamp = 0;
    std::optional<std::string> detail;
    bool operator==(const TcpOrderResponse&) const = default;
};

// The variant index is the kind's wire index (Login 0 ... TcpOrderResponse 18).
using BinaryMessage =
    std::variant<Login, LoginAck, Subscribe, SymbolListNotice, Ping, Pong, Tick, Trade, Depth, PositionBroadcast,
                 AccountBalanceBroadcast, PendingOrdersBroadcast, ClosedPositionsBroadcast, Error, TcpPlaceOrder,
                 TcpCancelOrder, TcpClosePosition, TcpModifyOrder, TcpOrderResponse>;

inline constexpr std::uint32_t kMessageKinds = std::variant_size_v<BinaryMessage>;

// The variant index and the fields, without the frame's length.
[[nodiscard]] Bytes encode_binary_message(const BinaryMessage& message);

// Appends the encoding to `out` (the writer's batch buffer).
void encode_binary_message_into(const BinaryMessage& message, binary::Writer& out);

// One message from the front of a frame's payload; bytes after it are
// ignored. The error names the cause.
[[nodiscard]] tl::expected<BinaryMessage, std::string> decode_binary_message(std::span<const std::uint8_t> payload);

// ---- frames ----------------------------------------------------------------

inline constexpr std::uint32_t kMinFrameLength = 1;
inline constexpr std::uint32_t kMaxFrameLength = 10'000'000;
inline constexpr std::size_t kFrameHeaderSize = 4;

// The payload length of a frame header, checked against the accepted range:
// "Invalid frame length: <n>" outside 1 to 10,000,000.
[[nodiscard]] tl::expected<std::uint32_t, std::string> frame_length(const std::array<std::uint8_t, 4>& header);

// Appends one frame (length, then the encoded message) to `batch`.
void append_frame(Bytes& batch, const BinaryMessage& message);

// One frame of its own.
[[nodiscard]] Bytes encode_frame(const BinaryMessage& message);

}  // namespace quintavo::connect
