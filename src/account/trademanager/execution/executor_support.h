#pragma once
// What the executors share: the hand-over clock, the results they complete
// with, and the texts of a missing broker connection. Private to the executors.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/trademanager/execution/execution.h"
#include "account/trademanager/execution/order_sender.h"
#include "core/number_text.h"
#include "core/result.h"

namespace quintavo::trademanager::execution_detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kNoTcpConnection = "TCP connection not available - client requires TCP connection";
inline constexpr std::string_view kNoTcpService = "TCP service not available: ";
// Why there is no sender, after kNoTcpService.
inline constexpr std::string_view kNotConnected = "TCP service not available - not connected";

// Whole milliseconds since `start`, the remainder dropped.
[[nodiscard]] inline std::uint64_t elapsed_ms(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

[[nodiscard]] inline ExecutionResult sent(std::string acknowledgement, Clock::time_point start) {
    return ExecutionResult{std::move(acknowledgement), std::nullopt, elapsed_ms(start), true};
}

[[nodiscard]] inline ExecutionResult not_sent(std::string error, Clock::time_point start) {
    return ExecutionResult{std::nullopt, std::move(error), elapsed_ms(start), false};
}

[[nodiscard]] inline std::string number_text(double value) { return plain_number(value); }

struct SendTexts {
    std::string_view start_line;  // empty: none
    std::string_view send_failure_line;
    std::string_view error_prefix;
};

// The core of the executors that fail with an error text: one send through
// `sender`, a line for each failure.
[[nodiscard]] async::Task<ExecutionOutcome> send_or_fail(OrderSenderPtr sender, OrderRequest request, SendTexts texts);

}  // namespace quintavo::trademanager::execution_detail
