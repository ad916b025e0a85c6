#pragma once
// Session makes every per-session connection service of the program, the
// same way, from the parts start-up made once, and holds the page's current
// ones behind one named lock: the WebSocket service (and the broker
// adapter's reference to it), the web-request service and the broker's TCP
// service. A command takes a service from here, uses it after the lock is
// released, and replaces it only through the session, so that exactly one
// of each is live. stop_all() ends everything the session made, in order.
// Thread-safe; made at start-up, it outlives every command.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "account/connect/tcp/tcp_switch.h"
#include "account/connect/websocket/provider_switch.h"
#include "account/manager/market_manager.h"
#include "core/async/mutex.h"
#include "core/async/task.h"
#include "core/events.h"
#include "core/locked.h"

namespace quintavo::history {
class HistoryStore;
}
namespace quintavo::trademanager {
class MarketSendTimes;
class TradeManager;
}  // namespace quintavo::trademanager

namespace quintavo::connect {

class HttpClient;
class NetworkLanes;
class WebRequestService;

// What every service of a session is made from; start-up makes each once.
struct SessionParts {
    std::shared_ptr<NetworkLanes> lanes;        // the connections' I/O threads
    manager::ChartLoaderLookup chart_loaders;   // where the market managers forward prices
    SharedFlag connection_status;               // the application's market connection flag
    std::shared_ptr<Locked<std::string>> current_provider;  // the page's provider id
    std::shared_ptr<history::HistoryStore> history_store;   // closed positions of every trade manager
    std::shared_ptr<trademanager::MarketSendTimes> send_times;
    std::shared_ptr<HttpClient> http;           // every HTTP request of the program
    TcpTimings tcp_timings{};                   // the broker sessions' durations; tests shorten them
};

class Session {
public:
    explicit Session(SessionParts parts);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- the page's WebSocket service

    [[nodiscard]] std::shared_ptr<WebSocketService> websocket() const;
    // The service the broker adapter registered last; not kept alive by it.
    [[nodiscard]] std::shared_ptr<WebSocketService> broker_adapter_websocket() const;
    // Makes the page's service, reporting to `app`, unless one is installed;
    // false when one was.
    bool initialize_websocket(EventSinkPtr app);
    // A provider switch from the page: a fresh service reporting to `app`
    // replaces the current one and connects as `request` asks (see
    // switch_provider_service), one switch at a time.
    async::Task<void> switch_websocket(EventSinkPtr app, ProviderSwitchRequest request);
    // Held by whatever must not overlap a provider switch.
    [[nodiscard]] async::AsyncMutex& provider_switches() { return *provider_switches_; }

    // ---- the web-request service

    [[nodiscard]] std::shared_ptr<WebRequestService> webrequest() const;
    // The service, made now when none is; `made` says which.
    struct Ensured {
        std::shared_ptr<WebRequestService> service;
        bool made = false;
    };
    Ensured ensure_webrequest();

    // ---- the broker's TCP service

    [[nodiscard]] std::shared_ptr<TcpService> tcp() const;
    // A fresh service reporting to `app` (with a trade manager of its own)
    // replaces the registered one as switch_tcp_service says; the new,
    // started service or the page's error text.
    [[nodiscard]] async::Task<tl::expected<std::shared_ptr<TcpService>, std::string>> switch_tcp(
        EventSinkPtr app, TcpSwitchRequest request);
    // Takes the registered service out and stops it, after a switch running
    // now has installed its own; the stopped one, empty when none was.
    [[nodiscard]] async::Task<std::shared_ptr<TcpService>> stop_tcp();

    // Services made elsewhere (a test's), put in place of the current ones.
    void install(std::shared_ptr<WebSocketService> service);
    void install(std::shared_ptr<WebRequestService> service);
    void install(std::shared_ptr<TcpService> service);

    // ---- the end

    // Runs one stop; `what` names it for a stop that does not end in time.
    using StopRunner = std::function<void(async::Task<void> stop, std::string_view what)>;
    // Takes every service out first, so no command still running reaches
    // one, then stops them through `run`, in order: the page's WebSocket
    // service, the broker adapter's when it is another, then the broker's TCP
    // service (after a switch running now has installed its own); the
    // web-request service is let go. Answers the trade managers of the
    // stopped connections, whose closed positions may still be being stored.
    [[nodiscard]] std::vector<std::shared_ptr<trademanager::TradeManager>> stop_all(const StopRunner& run);

private:
    struct Members {
        std::shared_ptr<WebSocketService> websocket;
        std::weak_ptr<WebSocketService> broker_adapter_websocket;
        std::shared_ptr<WebRequestService> webrequest;
        std::shared_ptr<TcpService> tcp;
    };
    class WebSocketSlot;

    // With members_ held: the page's service, made and registered for the
    // broker adapter, not yet installed.
    std::shared_ptr<WebSocketService> make_websocket(EventSinkPtr app, Members& members);
    // With members_ held: the web-request service, made now when none is.
    Ensured webrequest_in(Members& members) const;
    [[nodiscard]] std::shared_ptr<TcpService> make_tcp(EventSinkPtr app) const;
    std::shared_ptr<TcpService> take_tcp();

    const SessionParts parts_;
    // One provider switch at a time, so that exactly one WebSocket service stays live.
    const std::shared_ptr<async::AsyncMutex> provider_switches_ = std::make_shared<async::AsyncMutex>();
    // Likewise one TCP switch at a time, so that exactly one broker session stays logged in.
    const std::shared_ptr<async::AsyncMutex> tcp_switches_ = std::make_shared<async::AsyncMutex>();
    mutable Locked<Members> members_;  // the page's current services
};

}  // namespace quintavo::connect
