#pragma once
// Order requests to the broker server: the trade manager's OrderRequest
// turned into one order message, which TcpService::send_order queues for the
// connection's writer. Success means queued, never that the server accepted
// the order; the outcome arrives later in the account broadcasts.

#include <string>

#include <tl/expected.hpp>

#include "account/connect/tcp/binary_message.h"
#include "account/trademanager/records.h"

namespace quintavo::connect {

inline constexpr std::string_view kOrderSent = "Order sent at light speed";

// The message for `request` by its order type, or the refusal text.
[[nodiscard]] tl::expected<BinaryMessage, std::string> build_order_message(const trademanager::OrderRequest& request);

}  // namespace quintavo::connect
