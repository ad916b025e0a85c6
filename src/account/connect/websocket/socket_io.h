#pragma once
// Opening a Socket.IO v4 session, as a stock server expects it: the
// Engine.IO polling handshake over HTTP, the WebSocket upgrade with its probe
// ("2probe", "3probe", then "5"), and the connect of the main namespace
// ("40", carrying the access token when there is one). The server's pings
// during the namespace connect are answered here; a "44" refusal fails.
// Neither the token nor the session id is ever logged or put in an error.

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "account/connect/websocket/websocket_client.h"
#include "core/async/task.h"

namespace quintavo::connect {

// The open session, or the system's error text for the step that failed.
// `socket_id`, when given, receives the id the server gave the namespace
// connection (empty when it named none).
[[nodiscard]] async::Task<tl::expected<std::shared_ptr<WebSocketConnection>, std::string>> open_socket_io(
    std::string url, std::optional<std::string> access_token, ClientTimeouts timeouts,
    std::string* socket_id = nullptr);

}  // namespace quintavo::connect
