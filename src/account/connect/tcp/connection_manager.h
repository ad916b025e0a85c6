#pragma once
// The connection manager of a TcpService: connects and logs in, watches the
// live connection (a heartbeat every 10 s, lost after 30 s without an
// inbound message, checks every 500 ms), reconnects at once after a loss and
// backs off 1 s doubling to 30 s after failed attempts; a retry notification
// cuts one wait short. It ends when reconnecting is switched off, when the
// login is refused or unanswered, or without a configuration. Reports
// through "global_connection_status", "connection_error" and the shared
// connection flag.

#include <string>

#include "account/connect/tcp/tcp_service.h"

namespace quintavo::connect {

// The body of the manager task, on its own copy of the service.
async::Task<void> run_tcp_connection_manager(TcpService service, TcpTimings timings = {});

// "1s", "30s"; durations shorter than whole seconds (tests) in ms.
[[nodiscard]] std::string format_duration(async::Duration duration);

}  // namespace quintavo::connect
