#pragma once
// ZephrelProvider: the broker server's JSON messages. Every message is an
// object whose "type" names its kind; over Socket.IO the connection hands on
// the data of the "message" event, which is that object. Market kinds ("Tick", "Trade",
// "Depth") become normalised records; account kinds feed the trade manager.
// The adapter keeps no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/providers/provider_parser.h"
#include "account/trademanager/records.h"

namespace quintavo::providers {

class ZephrelProvider final : public ProviderParser {
public:
    std::string name() const override { return "zephrel"; }

    bool is_ticker_message(const Json& message) const override;
    bool is_trade_message(const Json& message) const override;
    bool is_book_ticker_message(const Json& message) const override;
    std::optional<NormalizedTicker> parse_ticker(const Json& message) const override;
    std::optional<NormalizedTrade> parse_trade(const Json& message) const override;
    std::optional<NormalizedBookTicker> parse_book_ticker(const Json& message) const override;

    // The "terminal_login" frame; the credential is the account number.
    tl::expected<std::string, std::string> build_auth_message(std::string_view credential,
                                                              std::string_view secret) const override;

    std::optional<BalanceUpdate> parse_balance_update(const Json& message) const override;
    bool is_balance_event(const Json& message) const override;
    bool is_trading_message(const Json& message) const override;
    bool is_user_data_event(const Json& message) const override;
    bool handle_user_data_event(const Json& message, TradeManager* trades) override;
};

namespace zephrel {

// `message` when it is an object with a text "type", else null.
[[nodiscard]] const Json* message_body(const Json& message);

// The instrument every broker order and position is given.
[[nodiscard]] trademanager::Instrument instrument(const std::string& symbol);

// The lists of the account kinds; none when the message lacks the list or
// its account number. Entries that do not read are left out.
[[nodiscard]] std::optional<std::vector<trademanager::Order>> read_pending_orders(const Json& body);
[[nodiscard]] std::optional<std::vector<trademanager::Position>> read_positions(const Json& body);
[[nodiscard]] std::optional<trademanager::HistoryUpdate> read_history_update(const Json& body);

}  // namespace zephrel
}  // namespace quintavo::providers
