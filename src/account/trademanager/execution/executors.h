#pragma once
// The executors behind execute_order. Each sends at most one request with
// send_tcp_order_command over the process-wide TCP service, prints what went
// wrong and times the hand-over. The entries shape a fresh request for their
// kind of order (fixed side, comment, time in force and target) and pass it
// to their core; the cores take a shaped request.
//
// Market, limit and stop orders always complete with an ExecutionResult,
// `success` false when nothing went out; close, cancel, modification and
// partial close fail with an error text instead.

#include <cstdint>
#include <optional>
#include <string>

#include "account/trademanager/execution/execution.h"

namespace quintavo::trademanager {

using OptionalLevel = std::optional<double>;

[[nodiscard]] async::Task<ExecutionResult> execute_market_order(OrderRequest request);
[[nodiscard]] async::Task<ExecutionOutcome> execute_close_order(OrderRequest request);
[[nodiscard]] async::Task<ExecutionOutcome> execute_cancel_order(OrderRequest request);

[[nodiscard]] async::Task<ExecutionOutcome> execute_limit_buy(std::string symbol, double quantity, double price,
                                                              OptionalLevel stop_loss, OptionalLevel take_profit);
[[nodiscard]] async::Task<ExecutionOutcome> execute_limit_sell(std::string symbol, double quantity, double price,
                                                               OptionalLevel stop_loss, OptionalLevel take_profit);
// Refuses a request without `price`.
[[nodiscard]] async::Task<ExecutionOutcome> execute_limit_order(OrderRequest request);

// `type` is Stop or StopLimit; the trigger price travels in `price`.
[[nodiscard]] async::Task<ExecutionOutcome> execute_stop_buy(std::string symbol, double quantity, double stop_price,
                                                             OptionalLevel stop_loss, OptionalLevel take_profit,
                                                             OrderType type);
[[nodiscard]] async::Task<ExecutionOutcome> execute_stop_sell(std::string symbol, double quantity, double stop_price,
                                                              OptionalLevel stop_loss, OptionalLevel take_profit,
                                                              OrderType type);
// Refuses a request without `price`.
[[nodiscard]] async::Task<ExecutionOutcome> execute_stop_order(OrderRequest request);

[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_order_price(std::string symbol, std::uint64_t order_id,
                                                                       double new_price);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_order_comprehensive(std::string symbol,
                                                                               std::uint64_t order_id,
                                                                               OptionalLevel new_price,
                                                                               OptionalLevel new_stop_loss,
                                                                               OptionalLevel new_take_profit);
// Stop loss and/or take profit of an open position in one request.
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_position_comprehensive(std::string symbol,
                                                                                  std::uint64_t position_id,
                                                                                  OptionalLevel new_price,
                                                                                  OptionalLevel new_stop_loss,
                                                                                  OptionalLevel new_take_profit);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_order_sl(std::string symbol, std::uint64_t order_id,
                                                                    OptionalLevel new_stop_loss);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_position_sl(std::string symbol, std::uint64_t position_id,
                                                                       OptionalLevel new_stop_loss);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_order_tp(std::string symbol, std::uint64_t order_id,
                                                                    OptionalLevel new_take_profit);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify_position_tp(std::string symbol, std::uint64_t position_id,
                                                                       OptionalLevel new_take_profit);
[[nodiscard]] async::Task<ExecutionOutcome> execute_modify(OrderRequest request);

// Both refuse a quantity of zero or less before anything is sent.
[[nodiscard]] async::Task<ExecutionOutcome> execute_partial(std::string symbol, std::uint64_t position_id,
                                                            double quantity);
[[nodiscard]] async::Task<ExecutionOutcome> execute_custom_partial(std::string symbol, std::uint64_t position_id,
                                                                   double quantity, double price);
[[nodiscard]] async::Task<ExecutionOutcome> execute_partial_close(OrderRequest request);

}  // namespace quintavo::trademanager
