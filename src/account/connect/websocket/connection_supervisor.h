#pragma once
// The supervisors of a WebSocketService's two sockets, and the trading
// socket's attempt. A supervisor makes one attempt after another, waiting
// 1, 2, 4, 8, 16 and then 30 s after each attempt, back to 1 s only after
// one whose socket stayed up for timings().stable_after and delivered data.
// It ends when the service's auth_failed is true or should_reconnect false
// at the top of a cycle, and right after an attempt that the service refused
// for good (WebSocketService::refuse_retries), emitting
// "global_connection_status" "disconnected". The waits are counted in the
// service's timings().backoff_unit. Aborting its task ends it at once,
// without any of its end-of-attempt steps.

#include <string>

#include <tl/expected.hpp>

#include "account/connect/websocket/websocket_service.h"
#include "core/async/task.h"

namespace quintavo::connect {

// `connection_type` "market" or "trading"; any other fails every cycle with
// "Invalid connection type".
async::Task<void> run_connection_loop(WebSocketService service, std::string connection_type);

// One attempt on the trading socket: connect, authenticate through the
// parser, send its private subscriptions 100 ms apart, then read and route
// the account messages until the socket ends. Success once an open socket
// has ended; an error text otherwise.
[[nodiscard]] async::Task<tl::expected<void, std::string>> run_trading_connection(WebSocketService service);

}  // namespace quintavo::connect
