#pragma once
// What the market-data and the trading connection share: the classes of
// read errors, the excerpts of messages in the log and the keep-alive.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "account/connect/websocket/websocket_client.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/providers/provider_parser.h"
#include "core/async/task.h"

namespace quintavo::connect {

// The front end's class of a read error's text: "<prefix> rejected" for a
// reset connection, "<prefix> failed" for a protocol error, "<prefix>
// timeout" for a time-out, "<prefix> failed" otherwise, tested in this order.
[[nodiscard]] std::string read_error_class(std::string_view error, std::string_view prefix);

// At most `max_bytes` of `text`, never cutting a UTF-8 character.
[[nodiscard]] std::string_view excerpt(std::string_view text, std::size_t max_bytes);

// Tells the page of the service's refusal of a logon or subscription of
// `socket`: "connection_error" with the service's reason (for a public
// subscription, naming the symbols: those of the answer, else `asked`). A
// refusal that retrying cannot mend ends the socket's retries. Returns the
// text the attempt ends with.
std::string report_refusal(const WebSocketService& service, Socket socket, const providers::SessionAnswer& answer,
                           const std::vector<std::string>& asked = {});

// Waits until the task is aborted: in a race beside a reading, a branch
// whose own work is done and that must not end the race.
[[nodiscard]] async::Task<void> until_aborted();

// Runs `reading` to its end while `heartbeat`'s frame goes out on
// `connection` once every period (each second of it lasting `unit`) and
// `beside` (the subscribing) runs on the same executor; both end with the
// reading, `beside` aborted where it is if it still runs. An abort of the
// caller reaches all three, and this returns only once all have ended. A
// failed send is left to the reading to notice, a failure of `beside` to
// its own report.
[[nodiscard]] async::Task<void> read_with_heartbeat(async::Task<void> reading, WebSocketConnection& connection,
                                                    std::optional<providers::Heartbeat> heartbeat,
                                                    std::chrono::milliseconds unit,
                                                    std::optional<async::Task<void>> beside = std::nullopt);

}  // namespace quintavo::connect
