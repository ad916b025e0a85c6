#pragma once
// The executors behind execute_order. Each sends at most one request
// through the order sender it is given, prints what went wrong and times the
// hand-over. The entries shape a fresh request for their
// kind of order (fixed side, comment, time in force and target) and pass it
// to their core; the cores take a shaped request.
//
// Market, limit and stop orders always complete with an ExecutionResult,
// `success` false when nothing went out; close, cancel, modification and
// partial close fail with an error text instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "account/trademanager/execution/execution.h"
#include "account/trademanager/market_send_times.h"
#include "account/trademanager/execution/order_sender.h"

namespace quintavo::trademanager {

using OptionalLevel = std::optional<double>;

// An accepted send is recorded in `send_times` (none: not timed).
[[nodiscard]] async::Task<ExecutionResult> execute_market_order(OrderSenderPtr sender, OrderRequest request,
                                                                std::shared_ptr<MarketSendTimes> send_times);
[[nodiscard]] async::Task<ExecutionOutcome> execute_close_order(OrderSenderPtr sender, OrderRequest request);
[[nodiscard]] async::Task<ExecutionOutcome> execute_cancel_order(OrderSenderPtr sender, OrderRequest request);

[[nodiscard]] async::Task<ExecutionOutcome> execute_limit_buy(OrderSenderPtr sender, std::string symbol,
                                                              double quantity, double price, OptionalLevel stop_loss,
                                                              OptionalLevel take_profit);
[[nodiscard]] async::Task<ExecutionOutcome> execute_limit_sell(OrderSenderPtr sender, std::string symbol,
                                                               double quantity, double price, OptionalLevel stop_loss,
                                                               OptionalLevel take_profit);
// Refuses a request without `price`.
[[nodiscard]] async::Task<ExecutionOutcome> execute_limit_order(OrderSenderPtr sender, OrderRequest request);

// `type` is Stop or StopLimit; the trigger price travels in `price`.
[[nodiscard]] async::Task<ExecutionOutcome> execute_stop_buy(OrderSenderPtr sender, std::string symbol, double quantity,
                                                             double stop_price, OptionalLevel stop_loss,
                                                             OptionalLevel take_profit, OrderType type);
[[nodiscard]] async::Task<ExecutionOutcome> execute_stop_sell(OrderSenderPtr sender, std::string symbol,
                                                              double quantity, double stop_price,
                                                              OptionalLevel stop_loss, OptionalLevel take_profit,
                                                              OrderType type);
// Refuses a request without `price`.
[[nodiscard]] async::Task<ExecutionOutcome> execute_stop_order(OrderSenderPtr sender, OrderRequest request);

[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_order_price(OrderSenderPtr sender, std::string symbol,
                                                                       std::uint64_t order_id, double new_price);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_order_comprehensive(
    OrderSenderPtr sender, std::string symbol, std::uint64_t order_id, OptionalLevel new_price,
    OptionalLevel new_stop_loss, OptionalLevel new_take_profit);
// Stop loss and/or take profit of an open position in one request.
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_position_comprehensive(
    OrderSenderPtr sender, std::string symbol, std::uint64_t position_id, OptionalLevel new_price,
    OptionalLevel new_stop_loss, OptionalLevel new_take_profit);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_order_sl(OrderSenderPtr sender, std::string symbol,
                                                                    std::uint64_t order_id,
                                                                    OptionalLevel new_stop_loss);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_position_sl(OrderSenderPtr sender, std::string symbol,
                                                                       std::uint64_t position_id,
                                                                       OptionalLevel new_stop_loss);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_order_tp(OrderSenderPtr sender, std::string symbol,
                                                                    std::uint64_t order_id,
                                                                    OptionalLevel new_take_profit);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_position_tp(OrderSenderPtr sender, std::string symbol,
                                                                       std::uint64_t position_id,
                                                                       OptionalLevel new_take_profit);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify(OrderSenderPtr sender, OrderRequest request);

// Both refuse a quantity of zero or less before anything is sent.
[[nodiscard]] async::Task<ExecutionOutcome> execute_partial(OrderSenderPtr sender, std::string symbol,
                                                            std::uint64_t position_id, double quantity);
[[nodiscard]] async::Task<ExecutionOutcome> execute_custom_partial(OrderSenderPtr sender, std::string symbol,
                                                                   std::uint64_t position_id, double quantity,
                                                                   double price);
[[nodiscard]] async::Task<ExecutionOutcome> execute_partial_close(OrderSenderPtr sender, OrderRequest request);

}  // namespace quintavo::trademanager
