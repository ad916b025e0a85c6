#include "account/connect/websocket/connection_supervisor.h"

#include "account/connect/websocket/market_data_connection.h"
#include "core/async/backoff.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {
async::Task<void> run_connection_loop(WebSocketService service, std::string connection_type) {
    const std::string_view tag = connection_type == "trading" ? "💼" : "🌐";
    const auto unit = service.timings().backoff_unit;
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

        tl::expected<void, std::string> attempt;
        if (connection_type == "market")
            attempt = co_await run_market_data_connection(service);
        else if (connection_type == "trading")
            attempt = co_await run_trading_connection(service);
        else
            attempt = tl::make_unexpected(std::string("Invalid connection type"));

        if (attempt)
            backoff.reset();
        else
            logf("{} ❌ {} connection failed: {}", tag, connection_type, attempt.error());
        logf("{} Waiting {}s before next {} connection attempt", tag, backoff.current() / unit, connection_type);
        co_await async::sleep_for(backoff.current());
        backoff.grow();
    }
}

}  // namespace quintavo::connect
