#pragma once
// A provider switch from the page: the application's WebSocket service is
// stopped and replaced by a fresh one, which then connects in one of three
// modes: market data alone (with an optional access token), market data
// with credentials for its login, or market data plus the trading socket.
// A failed mode is logged ("backend will retry"), never answered as an
// error: the switch itself has happened.

#include <memory>
#include <optional>
#include <string>

#include "account/connect/websocket/websocket_service.h"
#include "core/async/mutex.h"
#include "core/async/task.h"
#include "core/json.h"

namespace quintavo::connect {

struct ProviderSwitchRequest {
    std::string provider_id;
    std::string websocket_url;
    std::optional<std::string> access_token;
    std::optional<Json> credentials;       // the credentials modes
    std::optional<std::string> trading_url;  // with credentials: the dual mode
    std::optional<std::string> api_base;
};

// Where the application keeps its current service.
class WebSocketServiceSlot {
public:
    virtual ~WebSocketServiceSlot() = default;
    [[nodiscard]] virtual std::shared_ptr<WebSocketService> current() const = 0;
    // Puts a fresh service, wired to the application, in place of the
    // current one; returns the fresh one and the one it replaced.
    struct Replaced {
        std::shared_ptr<WebSocketService> fresh;
        std::shared_ptr<WebSocketService> replaced;
    };
    virtual Replaced replace_with_fresh() = 0;
};

// Runs the switch under `switching`, held for the whole switch: overlapping
// switches each stop the service the one before left, so exactly one stays
// live.
async::Task<void> switch_provider_service(WebSocketServiceSlot& slot, async::AsyncMutex& switching,
                                          ProviderSwitchRequest request);

}  // namespace quintavo::connect
