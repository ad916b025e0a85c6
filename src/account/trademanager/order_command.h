#pragma once
// The `order` command's record and the steps it runs after the connection
// checks: the words of OrderParams turned into a typed OrderRequest, the
// order task that executes it, and the confirmation text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "account/trademanager/execution/execution.h"
#include "account/trademanager/records.h"
#include "core/json_codec.h"

namespace quintavo::trademanager {

class TradeManager;

// What the page sends under "params". Words are matched in any letter case
// but never trimmed; every value is passed on as received.
struct OrderParams {
    std::string symbol;
    std::string side;   // "buy"/"long", "sell"/"short"
    std::string order;  // the order-type word
    double quantity = 0;
    std::optional<double> price;  // limit price, or a stop's trigger price
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<std::string> time_in_force;
    std::optional<std::string> comment;  // a close names its position here
    std::optional<std::string> modify_target;  // "position" or "pending_order"
    std::optional<std::uint64_t> position_id;
    std::optional<std::uint64_t> order_id;
    std::optional<double> new_price;
    std::optional<double> new_stop_loss;
    std::optional<double> new_take_profit;
    std::optional<double> partial_quantity;
};

// The command's argument: an OrderParams object, or an array of exactly its
// 16 values in declaration order (any other length is refused naming the
// record and its 16 elements).
struct OrderParamsArgument {
    OrderParams params;
};

// Side, order type and modify target from their words; the error is the
// text the page receives.
[[nodiscard]] tl::expected<OrderRequest, std::string> build_order_request(const OrderParams& params);

// "<order> <side> order submitted: <quantity> <symbol>", the words as received.
[[nodiscard]] std::string order_submitted_text(const OrderParams& params);

// Executes `request` through `sender`, keeping the trade manager alive
// until then and timing a market send in its map; an error is printed as
// "❌ Order error: ...".
[[nodiscard]] async::Task<ExecutionOutcome> order_task(std::shared_ptr<TradeManager> trade_manager,
                                                       OrderSenderPtr sender, OrderRequest request);

}  // namespace quintavo::trademanager

namespace quintavo::json {

template <>
struct Codec<trademanager::OrderParamsArgument> {
    static Result<trademanager::OrderParamsArgument> read(const Json& value);
};

}  // namespace quintavo::json
