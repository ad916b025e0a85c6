#pragma once
// One attempt on the market-data socket of a WebSocketService: connect as a
// plain WebSocket or as a Socket.IO v4 client, publish the connection state,
// log in to the broker server ("zephrel"), subscribe the remembered symbols
// again, then read until the socket ends, handing every data message to the
// provider parser and its records to the market and trade managers.

#include <string>

#include <tl/expected.hpp>

#include "account/connect/websocket/websocket_service.h"
#include "core/async/task.h"
#include "core/json.h"

namespace quintavo::connect {

// Success once an open socket has ended; an error text when the socket never
// became usable or the broker login cannot be made.
[[nodiscard]] async::Task<tl::expected<void, std::string>> run_market_data_connection(WebSocketService service);

// Whether a connection has sent the broker server's login and still waits
// for its answer. Only such a connection accepts a login answer, once.
struct LoginWait {
    bool awaiting = false;
};

// Takes the broker server's login answer (an object whose "type" is
// "auth_success" or "auth_failed"; on Socket.IO also as an event's first
// argument) on a connection that awaits it, and applies it to the service's
// flags and events. False leaves `message` to the caller.
bool handle_zephrel_auth_result(const WebSocketService& service, const Json& message, LoginWait& login,
                                bool socket_io_event);

}  // namespace quintavo::connect
