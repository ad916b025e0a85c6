/*
 * Turns the broker protocol's messages into bytes and back. The traits at the top describe the
 * enums and records to the generic codec in quintavo::binary, and the functions below call that
 * codec and add the length in front. Outgoing messages go through append_frame, which encodes
 * straight into a growing batch. Incoming ones need frame_length on the header first, then
 * decode_binary_message on the payload of that length. No state is kept between calls.
 */
#include "account/connect/tcp/binary_message.h"

#include <fmt/format.h>

namespace quintavo::binary {

using namespace quintavo::connect;

// The enumerators run from 0 without a gap, so the count is also one past the highest value: for
// WireSide, 0 and 1 are in range and 2 is not. Nothing ties the two together, so a new enumerator
// needs its count raised here by hand.
template <>
struct EnumTraits<WireSide> {
    static constexpr std::uint32_t count = 2;
};
template <>
struct EnumTraits<PendingOrderKind> {
    static constexpr std::uint32_t count = 3;
};
template <>
struct EnumTraits<PendingOrderStatus> {
    static constexpr std::uint32_t count = 3;
};
// Five reasons, 0 to 4, with Other = 4 as the last; one more after it would need a count of 6.
template <>
struct EnumTraits<CloseReason> {
    static constexpr std::uint32_t count = 5;
};

// Specialises RecordTraits for one type with a tuple of member pointers, so the fields can be
// walked without code per record. An explicit specialisation must be declared before the first use
// that would instantiate the template for its type, so these stay ahead of the encode and decode
// functions.
#define QUINTAVO_WIRE_RECORD(Type, ...)                                  \
    template <>                                                          \
    struct RecordTraits<Type> {                                          \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);     \
    };

// The order of the pointers is the wire order. Swapping two of the same type, such as Tick's bid
// and ask, still compiles but exchanges their values against the broker's layout. LivePosition,
// PendingOrder and ClosedPosition are no messages themselves; they are listed because broadcasts
// carry them in vectors.
QUINTAVO_WIRE_RECORD(Login, &Login::account_number, &Login::password)
QUINTAVO_WIRE_RECORD(LoginAck, &LoginAck::session_id, &LoginAck::server_time)
QUINTAVO_WIRE_RECORD(Subscribe, &Subscribe::symbols)
QUINTAVO_WIRE_RECORD(SymbolListNotice, &SymbolListNotice::symbols, &SymbolListNotice::count)
QUINTAVO_WIRE_RECORD(Ping, &Ping::timestamp)
QUINTAVO_WIRE_RECORD(Pong, &Pong::timestamp)
QUINTAVO_WIRE_RECORD(Tick, &Tick::symbol, &Tick::bid, &Tick::ask, &Tick::last, &Tick::volume, &Tick::timestamp,
                     &Tick::market_type)
QUINTAVO_WIRE_RECORD(Trade, &Trade::symbol, &Trade::price, &Trade::quantity, &Trade::side, &Trade::timestamp)
QUINTAVO_WIRE_RECORD(Depth, &Depth::symbol, &Depth::bids, &Depth::asks, &Depth::timestamp)
QUINTAVO_WIRE_RECORD(LivePosition, &LivePosition::position_id, &LivePosition::account_number, &LivePosition::symbol,
                     &LivePosition::side, &LivePosition::quantity, &LivePosition::entry_price,
                     &LivePosition::current_price, &LivePosition::unrealized_pnl, &LivePosition::commission,
                     &LivePosition::swap, &LivePosition::stop_loss, &LivePosition::take_profit,
                     &LivePosition::stop_loss_order_id, &LivePosition::take_profit_order_id,
                     &LivePosition::timestamp, &LivePosition::opened_at, &LivePosition::margin,
                     &LivePosition::open_rate)
QUINTAVO_WIRE_RECORD(PositionBroadcastMessage, &PositionBroadcastMessage::account_label,
                     &PositionBroadcastMessage::account_number, &PositionBroadcastMessage::positions,
                     &PositionBroadcastMessage::total_unrealized_pnl, &PositionBroadcastMessage::total_margin,
                     &PositionBroadcastMessage::sequence, &PositionBroadcastMessage::timestamp)
QUINTAVO_WIRE_RECORD(PositionBroadcast, &PositionBroadcast::message)
QUINTAVO_WIRE_RECORD(AccountBalanceBroadcastMessage, &AccountBalanceBroadcastMessage::account_label,
                     &AccountBalanceBroadcastMessage::account_number, &AccountBalanceBroadcastMessage::balance,
                     &AccountBalanceBroadcastMessage::equity, &AccountBalanceBroadcastMessage::margin,
                     &AccountBalanceBroadcastMessage::free_margin, &AccountBalanceBroadcastMessage::margin_level,
                     &AccountBalanceBroadcastMessage::credit, &AccountBalanceBroadcastMessage::currency,
                     &AccountBalanceBroadcastMessage::timestamp, &AccountBalanceBroadcastMessage::margin_call)
QUINTAVO_WIRE_RECORD(AccountBalanceBroadcast, &AccountBalanceBroadcast::message)
QUINTAVO_WIRE_RECORD(PendingOrder, &PendingOrder::order_id, &PendingOrder::account_number, &PendingOrder::symbol,
                     &PendingOrder::order_kind, &PendingOrder::side, &PendingOrder::quantity, &PendingOrder::price,
                     &PendingOrder::stop_loss, &PendingOrder::take_profit, &PendingOrder::status,
                     &PendingOrder::timestamp, &PendingOrder::expiry, &PendingOrder::comment)
QUINTAVO_WIRE_RECORD(PendingOrdersBroadcast, &PendingOrdersBroadcast::account_label,
                     &PendingOrdersBroadcast::account_number, &PendingOrdersBroadcast::orders,
                     &PendingOrdersBroadcast::sequence, &PendingOrdersBroadcast::timestamp)
QUINTAVO_WIRE_RECORD(ClosedPosition, &ClosedPosition::position_id, &ClosedPosition::account_number,
                     &ClosedPosition::symbol, &ClosedPosition::side, &ClosedPosition::volume,
                     &ClosedPosition::entry_price, &ClosedPosition::exit_price, &ClosedPosition::realized_pnl,
                     &ClosedPosition::commission, &ClosedPosition::swap, &ClosedPosition::stop_loss,
                     &ClosedPosition::take_profit, &ClosedPosition::opened_at, &ClosedPosition::closed_at,
                     &ClosedPosition::close_reason, &ClosedPosition::comment)
QUINTAVO_WIRE_RECORD(ClosedPositionsBroadcast, &ClosedPositionsBroadcast::account_number,
                     &ClosedPositionsBroadcast::closed_positions, &ClosedPositionsBroadcast::total_count,
                     &ClosedPositionsBroadcast::timestamp, &ClosedPositionsBroadcast::should_clear)
QUINTAVO_WIRE_RECORD(Error, &Error::code, &Error::message, &Error::timestamp)
QUINTAVO_WIRE_RECORD(TcpPlaceOrder, &TcpPlaceOrder::symbol, &TcpPlaceOrder::side, &TcpPlaceOrder::order_type,
                     &TcpPlaceOrder::quantity, &TcpPlaceOrder::price, &TcpPlaceOrder::stop_loss,
                     &TcpPlaceOrder::take_profit, &TcpPlaceOrder::command)
QUINTAVO_WIRE_RECORD(TcpCancelOrder, &TcpCancelOrder::order_id, &TcpCancelOrder::symbol, &TcpCancelOrder::command)
QUINTAVO_WIRE_RECORD(TcpClosePosition, &TcpClosePosition::position_id, &TcpClosePosition::symbol,
                     &TcpClosePosition::command)
QUINTAVO_WIRE_RECORD(TcpModifyOrder, &TcpModifyOrder::order_id, &TcpModifyOrder::position_id,
                     &TcpModifyOrder::symbol, &TcpModifyOrder::command, &TcpModifyOrder::new_price,
                     &TcpModifyOrder::new_stop_loss, &TcpModifyOrder::new_take_profit)
QUINTAVO_WIRE_RECORD(TcpOrderResponse, &TcpOrderResponse::success, &TcpOrderResponse::message,
                     &TcpOrderResponse::order_ref, &TcpOrderResponse::order_id, &TcpOrderResponse::timestamp,
                     &TcpOrderResponse::detail)
#undef QUINTAVO_WIRE_RECORD

}  // namespace quintavo::binary

namespace quintavo::connect {

// append_frame hands in a writer that already holds earlier frames and an unfilled header, so this
// must add at the end and leave the existing bytes alone.
void encode_binary_message_into(const BinaryMessage& message, binary::Writer& out) { binary::write(out, message); }

Bytes encode_binary_message(const BinaryMessage& message) { return binary::encode(message); }

// The payload must be whole and without its header. A failure comes back as the codec's text, to
// which read_frame adds its own prefix.
tl::expected<BinaryMessage, std::string> decode_binary_message(std::span<const std::uint8_t> payload) {
    return binary::decode<BinaryMessage>(payload);
}

tl::expected<std::uint32_t, std::string> frame_length(const std::array<std::uint8_t, 4>& header) {
    // Each byte is widened before the shift: a bare uint8_t would be promoted to signed int, where
    // a first byte of 128 or more does not fit after moving up 24 bits. Header 00 00 01 2C gives
    // 256 + 44 = 300.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Both limits are themselves accepted: 10,000,000 passes, 0 and 10,000,001 do not. read_frame
    // sizes its buffer by the result, so this check also bounds that allocation.
    if (length < kMinFrameLength || length > kMaxFrameLength)
        return tl::make_unexpected(fmt::format("Invalid frame length: {}", length));
    return length;
}

void append_frame(Bytes& batch, const BinaryMessage& message) {
    // An offset rather than a pointer, because encoding may grow the buffer and move its storage.
    const auto start = batch.size();
    // The length is known only after encoding, so four bytes are held open here and filled in at
    // the end.
    batch.resize(start + kFrameHeaderSize);
    // The buffer is moved, not copied, so earlier frames are not duplicated for each new one.
    // Until take() hands it back, batch is in a moved-from state and must not be read.
    binary::Writer out(std::move(batch));
    encode_binary_message_into(message, out);
    batch = out.take();
    // The length leaves out its own four bytes. With 10 bytes already in the batch and a 20-byte
    // message, start is 10, the final size 34, and the length 34 - 10 - 4 = 20.
    const auto length = static_cast<std::uint32_t>(batch.size() - start - kFrameHeaderSize);
    // Highest byte first, matching frame_length; each cast keeps just the low eight bits. A length
    // of 300 is stored as 0, 0, 1, 44.
    batch[start] = static_cast<std::uint8_t>(length >> 24);
    batch[start + 1] = static_cast<std::uint8_t>(length >> 16);
    batch[start + 2] = static_cast<std::uint8_t>(length >> 8);
    batch[start + 3] = static_cast<std::uint8_t>(length);
}

// With an empty buffer start is 0, so the header takes bytes 0 to 3.
Bytes encode_frame(const BinaryMessage& message) {
    Bytes frame;
    append_frame(frame, message);
    return frame;
}

}  // namespace quintavo::connect
