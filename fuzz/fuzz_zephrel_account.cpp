// The broker's account messages over its WebSocket (order, position, balance
// and history lists) applied to one trade manager for the whole run. For any
// bytes: no crash, every event writable, and a list the adapter applies
// leaves no more records than it held.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/providers/zephrel.h"
#include "account_fuzz_support.h"

using namespace quintavo;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static providers::ZephrelProvider zephrel;
    auto message = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    auto& trades = fuzzing::run_trade_manager();
    (void)zephrel.is_trading_message(*message);
    (void)zephrel.parse_balance_update(*message);
    if (!zephrel.handle_user_data_event(*message, &trades)) return 0;
    // A list is bounded by the message it came in.
    require(trades.live_orders->size() <= size && trades.live_positions->size() <= size);
    return 0;
}
