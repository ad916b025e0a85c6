#pragma once
// Order requests to the broker server: the trade manager's OrderRequest
// turned into one order message and queued for the connection's writer.
// Success means queued, never that the server accepted the order; the
// outcome arrives later in the account broadcasts.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "account/connect/tcp/binary_message.h"
#include "account/connect/tcp/tcp_service.h"
#include "account/trademanager/records.h"

namespace quintavo::connect {

inline constexpr std::string_view kOrderSent = "Order sent at light speed";

// The message for `request` by its order type, or the refusal text.
[[nodiscard]] tl::expected<BinaryMessage, std::string> build_order_message(const trademanager::OrderRequest& request);

// Refused before login ("TCP connection not authenticated"); otherwise the
// message is queued without waiting for the server.
[[nodiscard]] async::Task<tl::expected<std::string, std::string>> send_tcp_order_command(
    const TcpService& service, trademanager::OrderRequest request);

// The process-wide service the order executors use: the one the last switch
// registered, also after it was stopped.
void register_global_tcp_service(std::shared_ptr<TcpService> service);
[[nodiscard]] std::shared_ptr<TcpService> get_global_tcp_service();
// "TCP service not available - not connected" while none was registered.
[[nodiscard]] tl::expected<std::shared_ptr<TcpService>, std::string> global_tcp_service_or_error();

}  // namespace quintavo::connect
