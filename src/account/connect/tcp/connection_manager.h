#pragma once
// The connection manager of a TcpService (TcpService::run_manager):
// connects and logs in, watches the live connection (a heartbeat every
// 10 s, lost after 30 s without an inbound message, checks every 500 ms),
// reconnects at once after a loss and backs off 1 s doubling to 30 s after
// failed attempts; a retry notification cuts one wait short, a stop ends
// it. It ends when reconnecting is switched off, when the login is refused
// or unanswered, or without a configuration. Reports through
// "global_connection_status", "connection_error" and the shared connection
// flag.

#include <string>

#include "account/connect/tcp/tcp_service.h"

namespace quintavo::connect {

// "1s", "30s"; durations shorter than whole seconds (tests) in ms.
[[nodiscard]] std::string format_duration(async::Duration duration);

}  // namespace quintavo::connect
