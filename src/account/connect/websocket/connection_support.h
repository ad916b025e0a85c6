#pragma once
// What the market-data and the trading connection share: events through the
// service's application handle, the application's connection flag, the
// sender slots, the classes of read errors and the excerpts of messages in
// the log.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "account/connect/websocket/websocket_service.h"
#include "core/json.h"

namespace quintavo::connect {

// Emits through the service's application handle; nothing without one, and
// a failed emission is dropped.
void emit_event(const WebSocketService& service, std::string_view event, const Json& payload);

// Sets the application's connection flag when the service has one.
void set_connection_flag(const WebSocketService& service, bool connected);

// Empties `slot` if it still holds `connection` (a newer one stays).
void release_sender(Locked<std::shared_ptr<WebSocketConnection>>& slot,
                    const std::shared_ptr<WebSocketConnection>& connection);

// The front end's class of a read error's text: "<prefix> rejected" for a
// reset connection, "<prefix> failed" for a protocol error, "<prefix>
// timeout" for a time-out, "<prefix> failed" otherwise, tested in this order.
[[nodiscard]] std::string read_error_class(std::string_view error, std::string_view prefix);

// At most `max_bytes` of `text`, never cutting a UTF-8 character.
[[nodiscard]] std::string_view excerpt(std::string_view text, std::size_t max_bytes);

}  // namespace quintavo::connect
