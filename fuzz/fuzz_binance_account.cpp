// The Binance adapter's account side on any bytes: the user-data events
// (raw, wrapped by the WebSocket API, in the listen-key stream's combined
// form) applied to a trade manager made once per run, and the API's answers
// as the connection reads them. Nothing may crash, and what the readers
// give must hold together: a balance is a number or not stored, a session
// answer that refuses says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/providers/binance_provider.h"
#include "account/trademanager/trade_manager.h"
#include "core/json.h"
#include "core/log.h"

using namespace quintavo;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static providers::BinanceProvider binance;
    static const auto trades = std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{});
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = parse_json(text);
    if (!message) return 0;

    (void)binance.is_trading_message(*message);
    (void)binance.event_type(*message);
    (void)binance.ends_session(*message);
    (void)binance.parse_balance_update(*message);
    (void)binance.parse_position_update(*message);
    (void)binance.parse_order_update(*message);
    (void)binance.parse_account_update(*message);
    (void)binance.parse_list_status(*message);
    (void)providers::binance::position_updates(*message);

    if (auto answer = binance.session_answer(*message)) {
        require(answer->accepted || !answer->reason.empty() ||
                answer->request == providers::SessionAnswer::Request::ServerTime);
        require(!answer->final || !answer->accepted);
    }
    if (binance.is_api_response(*message))
        (void)binance.handle_api_response(*message, binance.response_id(*message).value_or(""), trades.get());
    else if (binance.is_user_data_event(*message))
        (void)binance.handle_user_data_event(*message, trades.get());

    if (auto type = binance.event_type(*message)) {
        // What an event stored reads back whole.
        for (const auto& position : providers::binance::position_updates(*message))
            if (auto held = trades->live_balances->balance(position.asset))
                require(held->asset == position.asset);
    }
    return 0;
}
