// Bybit's private topics ("order", "wallet", "position", "execution") and
// operation answers as the trading connection hands them to the adapter,
// applied to one trade manager for the whole run. For any bytes: no crash,
// every event writable, and a message the adapter takes is one it calls a
// trading message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/providers/bybit.h"
#include "account_fuzz_support.h"

using namespace quintavo;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static providers::BybitProvider bybit([] { return std::uint64_t{1'700'000'000'000}; });
    auto message = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    auto& trades = fuzzing::run_trade_manager();
    const bool trading = bybit.is_trading_message(*message);
    if (bybit.is_api_response(*message))
        (void)bybit.handle_api_response(*message, bybit.response_id(*message).value_or(""), &trades);
    if (bybit.handle_user_data_event(*message, &trades)) require(trading && bybit.is_user_data_event(*message));
    (void)bybit.parse_balance_update(*message);
    (void)bybit.parse_position_update(*message);
    (void)bybit.parse_order_update(*message);
    (void)bybit.parse_account_update(*message);
    return 0;
}
