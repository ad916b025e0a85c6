#include "account/connect/session/session.h"

#include "account/connect/tcp/tcp_service.h"
#include "account/connect/webrequest/webrequest_service.h"
#include "account/connect/websocket/network_lanes.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/trademanager/trade_manager.h"
#include "core/log.h"

namespace quintavo::connect {

// The session as the provider switch's slot. The fresh service is made,
// registered and installed under the session's lock, so no command sees it
// half wired.
class Session::WebSocketSlot final : public WebSocketServiceSlot {
public:
    WebSocketSlot(Session& session, EventSinkPtr app) : session_(session), app_(std::move(app)) {}

    std::shared_ptr<WebSocketService> current() const override { return session_.websocket(); }

    Replaced replace_with_fresh() override {
        auto members = session_.members_.lock();
        auto service = session_.make_websocket(app_, *members);
        auto replaced = std::exchange(members->websocket, service);
        return {std::move(service), std::move(replaced)};
    }

private:
    Session& session_;
    EventSinkPtr app_;
};

Session::Session(SessionParts parts) : parts_(std::move(parts)) {}

std::shared_ptr<WebSocketService> Session::websocket() const { return members_.lock()->websocket; }

std::shared_ptr<WebSocketService> Session::broker_adapter_websocket() const {
    return members_.lock()->broker_adapter_websocket.lock();
}

// Its provider text, handle, connection flag and the web-request client,
// made here when no command has made it yet (FXCM's subscriptions are
// posted through it).
std::shared_ptr<WebSocketService> Session::make_websocket(EventSinkPtr app, Members& members) {
    auto service = std::make_shared<WebSocketService>(parts_.lanes->websocket(), parts_.current_provider->get(),
                                                      parts_.history_store, parts_.send_times);
    service->set_app_handle(std::move(app), parts_.chart_loaders);
    service->set_connection_status_ref(parts_.connection_status);
    service->set_webrequest_service(webrequest_in(members).service);
    // The broker adapter's reference, which does not keep the service alive.
    members.broker_adapter_websocket = service;
    log_line("🌐 Global WebSocket service registered for ZephrelProvider");
    return service;
}

bool Session::initialize_websocket(EventSinkPtr app) {
    auto members = members_.lock();
    if (members->websocket) return false;
    logf("🔍 DEBUG: Initializing WebSocket service with provider: {}", parts_.current_provider->get());
    members->websocket = make_websocket(std::move(app), *members);
    return true;
}

async::Task<void> Session::switch_websocket(EventSinkPtr app, ProviderSwitchRequest request) {
    WebSocketSlot slot(*this, std::move(app));
    co_await switch_provider_service(slot, *provider_switches_, std::move(request));
}

std::shared_ptr<WebRequestService> Session::webrequest() const { return members_.lock()->webrequest; }

Session::Ensured Session::webrequest_in(Members& members) const {
    if (members.webrequest) return {members.webrequest, false};
    members.webrequest = std::make_shared<WebRequestService>(parts_.http);
    return {members.webrequest, true};
}

Session::Ensured Session::ensure_webrequest() {
    // Tested and set under one hold, so two callers make one service.
    return webrequest_in(*members_.lock());
}

std::shared_ptr<TcpService> Session::tcp() const { return members_.lock()->tcp; }

std::shared_ptr<TcpService> Session::make_tcp(EventSinkPtr app) const {
    auto service = TcpService::create(parts_.lanes->broker(),
                                      trademanager::create_trade_manager(parts_.history_store, parts_.send_times));
    service->set_app_handle(std::move(app), parts_.chart_loaders);
    service->set_connection_status_ref(parts_.connection_status);
    return service;
}

std::shared_ptr<TcpService> Session::take_tcp() { return std::exchange(members_.lock()->tcp, nullptr); }

async::Task<tl::expected<std::shared_ptr<TcpService>, std::string>> Session::switch_tcp(EventSinkPtr app,
                                                                                      TcpSwitchRequest request) {
    // Named, not temporaries of the awaited call: g++ 12 destroys those twice.
    auto fresh = make_tcp(std::move(app));
    const TcpTimings timings = parts_.tcp_timings;
    TcpServiceRegistration registration{[this] { return take_tcp(); },
                                        [this](std::shared_ptr<TcpService> service) { install(std::move(service)); }};
    auto switched = co_await switch_tcp_service(std::move(request), std::move(fresh), timings, *tcp_switches_,
                                                std::move(registration));
    co_return switched;
}

async::Task<std::shared_ptr<TcpService>> Session::stop_tcp() {
    // Named, not a temporary of the awaited call (g++ 12, as above).
    std::function<std::shared_ptr<TcpService>()> take = [this] { return take_tcp(); };
    auto stopped = co_await stop_tcp_service(*tcp_switches_, std::move(take));
    co_return stopped;
}

void Session::install(std::shared_ptr<WebSocketService> service) { members_.lock()->websocket = std::move(service); }
void Session::install(std::shared_ptr<WebRequestService> service) { members_.lock()->webrequest = std::move(service); }
void Session::install(std::shared_ptr<TcpService> service) { members_.lock()->tcp = std::move(service); }

std::vector<std::shared_ptr<trademanager::TradeManager>> Session::stop_all(const StopRunner& run) {
    std::vector<std::shared_ptr<WebSocketService>> sockets;
    {
        auto members = members_.lock();
        if (members->websocket) sockets.push_back(std::move(members->websocket));
        if (auto adapter = members->broker_adapter_websocket.lock(); adapter && (sockets.empty() || adapter != sockets[0]))
            sockets.push_back(std::move(adapter));
        members->broker_adapter_websocket.reset();
        members->webrequest.reset();
    }
    // Each connection's trade manager is taken before its stop lets go of it.
    std::vector<std::shared_ptr<trademanager::TradeManager>> trades;
    for (const auto& service : sockets) {
        if (auto held = service->trade_manager()) trades.push_back(std::move(held));
        run(service->stop_all(), "A WebSocket connection");
    }
    // Kept as soon as it is taken, even when its stop is given up.
    auto taken = std::make_shared<Locked<std::shared_ptr<TcpService>>>();
    std::function<std::shared_ptr<TcpService>()> take = [this, taken] {
        auto service = take_tcp();
        taken->set(service);
        return service;
    };
    run([](async::AsyncMutex& switching, std::function<std::shared_ptr<TcpService>()> take) -> async::Task<void> {
        (void)co_await stop_tcp_service(switching, std::move(take));
    }(*tcp_switches_, std::move(take)),
        "The broker connection");
    if (const auto broker = taken->get(); broker && broker->trade_manager()) trades.push_back(broker->trade_manager());
    return trades;
}

}  // namespace quintavo::connect
