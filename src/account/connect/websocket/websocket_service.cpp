#include "account/connect/websocket/websocket_service.h"

#include "account/trademanager/trade_manager.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::connect {
namespace {

constexpr std::chrono::milliseconds kSubscriptionPause{100};

template <class T>
SharedLocked<T> make_member(T value = T{}) {
    return std::make_shared<Locked<T>>(std::move(value));
}

std::unique_ptr<providers::ProviderParser> first_parser(const SharedText& current_provider) {
    std::string provider = current_provider ? current_provider->get() : std::string();
    return providers::create_provider_parser(provider);
}

}  // namespace

WebSocketService::WebSocketService(SharedText provider)
    : market_config(make_member<std::optional<MarketDataConfig>>()),
      connection_state(make_member(ConnectionState::Disconnected)),
      app_handle(make_member<EventSinkPtr>()),
      should_reconnect(make_member(false)),
      auth_failed(make_member(false)),
      connection_status_ref(make_member<SharedFlag>()),
      market_data_sender(make_member<std::shared_ptr<WebSocketConnection>>()),
      market_data_task(make_member<std::optional<async::TaskHandle>>()),
      trading_sender(make_member<std::shared_ptr<WebSocketConnection>>()),
      trading_task(make_member<std::optional<async::TaskHandle>>()),
      trading_config(make_member<std::optional<TradingConfig>>()),
      subscribed_symbols(make_member<std::vector<std::string>>()),
      current_provider(std::move(provider)),
      parser(std::make_shared<Locked<std::unique_ptr<providers::ProviderParser>>>(first_parser(current_provider))),
      market_manager(std::make_shared<Locked<manager::MarketManager>>()),
      trade_manager(make_member<std::shared_ptr<trademanager::TradeManager>>()),
      webrequest_service(make_member<std::shared_ptr<WebRequestService>>()),
      timings(make_member(ConnectionTimings{})) {}

async::Task<tl::expected<void, std::string>> WebSocketService::send_message(std::string message) const {
    // The connection stays in its slot during the send: concurrent sends
    // queue on the connection instead of finding the slot empty.
    auto sender = market_data_sender->get();
    if (!sender) {
        log_line("❌ No market data WebSocket sender available");
        co_return tl::make_unexpected(std::string("Market data WebSocket not connected"));
    }
    auto sent = co_await sender->send_text(std::move(message));
    if (!sent) {
        logf("❌ Failed to send message: {}", sent.error());
        co_return tl::make_unexpected("Failed to send message: " + sent.error());
    }
    co_return tl::expected<void, std::string>{};
}

void WebSocketService::set_symbols(std::vector<std::string> symbols) const { subscribed_symbols->set(std::move(symbols)); }

async::Task<tl::expected<void, std::string>> WebSocketService::bulk_subscribe() const {
    const auto symbols = subscribed_symbols->get();
    if (symbols.empty()) co_return tl::expected<void, std::string>{};

    std::vector<std::string> frames;
    {
        auto p = parser->lock();
        frames = (*p)->build_subscription_messages(symbols);
    }
    for (auto& frame : frames) {
        auto sent = co_await send_message(std::move(frame));
        if (!sent) co_return sent;
        co_await async::sleep_for(kSubscriptionPause);
    }

    std::string provider;
    {
        auto p = parser->lock();
        provider = (*p)->name();
    }
    if (!frames.empty()) logf("📡 ✅ Subscribed to {} symbols for provider: {}", symbols.size(), provider);
    {
        auto manager = market_manager->lock();
        manager->emit_subscription_status(provider, symbols.size());
    }
    co_return tl::expected<void, std::string>{};
}

}  // namespace quintavo::connect
