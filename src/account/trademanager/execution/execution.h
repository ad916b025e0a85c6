#pragma once
// execute_order: the one way an order request leaves the trade manager. It
// checks that the request carries what its order type needs, then hands it
// to that type's executor, which sends it through `sender` (empty: no
// broker connection). Completion means the request was queued for the broker (or says
// why it was not), never that the broker accepted it: the outcome arrives
// later in the account broadcasts. A refused request prints nothing and
// sends nothing. An accepted market send is recorded in `send_times` (the
// trade manager's) for its execution report to time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "account/trademanager/execution/order_sender.h"
#include "account/trademanager/records.h"
#include "core/async/task.h"

namespace quintavo::trademanager {

// How an executor completed when it did not fail with an error text.
struct ExecutionResult {
    // The TCP service's acknowledgement text when sent; not a broker order number.
    std::optional<std::string> order_id;
    std::optional<std::string> error;     // why the order did not go out
    std::uint64_t execution_time_ms = 0;  // local hand-over time, whole ms
    bool success = false;
    bool operator==(const ExecutionResult&) const = default;
};

using ExecutionOutcome = tl::expected<ExecutionResult, std::string>;

class MarketSendTimes;

[[nodiscard]] async::Task<ExecutionOutcome> execute_order(OrderSenderPtr sender, OrderRequest request,
                                                          std::shared_ptr<MarketSendTimes> send_times);

}  // namespace quintavo::trademanager
