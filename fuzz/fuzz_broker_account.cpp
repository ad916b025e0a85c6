// The broker server's binary account broadcasts (pending orders, positions,
// balance, closed positions) as the reader decodes them and the trade
// manager applies them, one trade manager for the whole run. For any bytes:
// no crash, every event writable, and a list applied leaves no more records
// than it held.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "account/connect/tcp/binary_message.h"
#include "account/connect/tcp/inbound.h"
#include "account_fuzz_support.h"

using namespace quintavo;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = connect::decode_binary_message(std::span<const std::uint8_t>(data, size));
    if (!message || !connect::is_account_data(*message)) return 0;
    std::size_t listed = 0;
    if (const auto* orders = std::get_if<connect::PendingOrdersBroadcast>(&*message)) listed = orders->orders.size();
    const bool positions = std::holds_alternative<connect::PositionBroadcast>(*message);
    if (positions) listed = std::get<connect::PositionBroadcast>(*message).message.positions.size();
    static const auto trades = fuzzing::run_trade_manager_ptr();
    connect::process_tcp_account_data(std::move(*message), trades);
    if (positions) require(trades->live_positions->size() <= listed);
    else if (listed) require(trades->live_orders->size() <= listed);
    return 0;
}
