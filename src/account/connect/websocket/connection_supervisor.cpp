#include "account/connect/websocket/connection_supervisor.h"

#include "account/connect/websocket/market_data_connection.h"
#include "core/async/backoff.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {

// The refusal that ends this supervisor, told once. The page was told the
// refusal itself ("connection_error"); the application's status follows the
// market-data socket alone, so only its end reads as "disconnected": an
// account refused beside live prices leaves the prices connected.
bool stopped_by_refusal(const WebSocketService& service, Socket socket, std::string_view connection_type) {
    const auto refusal = service.final_refusal(socket);
    if (!refusal) return false;
    logf("🛑 Stopping {} connection attempts - refused by the service: {}", connection_type, *refusal);
    if (socket == Socket::Market) {
        service.set_connection_flag(false);
        service.emit("global_connection_status", "disconnected");
    }
    return true;
}

}  // namespace

async::Task<void> run_connection_loop(WebSocketService service, std::string connection_type) {
    const std::string_view tag = connection_type == "trading" ? "💼" : "🌐";
    const Socket socket = connection_type == "trading" ? Socket::Trading : Socket::Market;
    const auto timings = service.timings();
    const auto unit = timings.backoff_unit;
    async::Backoff backoff(unit, 30 * unit);
    for (;;) {
        const auto flags = service.status();
        if (flags.auth_failed) {
            log_line("🛑 Stopping connection attempts - authentication failed");
            co_return;
        }
        if (!flags.should_reconnect) {
            log_line("🛑 Stopping connection attempts - reconnect disabled");
            co_return;
        }

        const auto began = std::chrono::steady_clock::now();
        const auto delivered = service.deliveries(socket);
        tl::expected<void, std::string> attempt;
        if (connection_type == "market")
            attempt = co_await run_market_data_connection(service);
        else if (connection_type == "trading")
            attempt = co_await run_trading_connection(service);
        else
            attempt = tl::make_unexpected(std::string("Invalid connection type"));

        if (!attempt) logf("{} ❌ {} connection failed: {}", tag, connection_type, attempt.error());
        if (stopped_by_refusal(service, socket, connection_type)) co_return;
        // Only a socket that stayed up and delivered data starts the waits
        // over: the service limits connections and bans quick reconnects.
        const bool stable = attempt && std::chrono::steady_clock::now() - began >= timings.stable_after &&
                            service.deliveries(socket) != delivered;
        if (stable) backoff.reset();
        logf("{} Waiting {}s before next {} connection attempt", tag, backoff.current() / unit, connection_type);
        co_await async::sleep_for(backoff.current());
        backoff.grow();
    }
}

}  // namespace quintavo::connect
