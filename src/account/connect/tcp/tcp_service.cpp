#include "account/connect/tcp/tcp_service.h"

#include <fmt/ranges.h>

#include "account/connect/tcp/connection_manager.h"
#include "account/connect/tcp/inbound.h"
#include "account/trademanager/trade_manager.h"
#include "core/log.h"

namespace quintavo::connect {

TcpService::TcpService(std::shared_ptr<trademanager::TradeManager> trades, manager::MarketManager market)
    : reader(std::make_shared<async::Mutex<std::shared_ptr<TcpReadHalf>>>()),
      writer(std::make_shared<async::Mutex<std::shared_ptr<TcpWriteHalf>>>()),
      is_authenticated(std::make_shared<std::atomic<bool>>(false)),
      authenticated_account(std::make_shared<std::atomic<std::uint64_t>>(0)),
      outbound_tx(std::make_shared<async::Mutex<std::optional<async::Sender<BinaryMessage>>>>()),
      reader_task(std::make_shared<Locked<std::optional<async::TaskHandle>>>()),
      writer_task(std::make_shared<Locked<std::optional<async::TaskHandle>>>()),
      trade_manager(std::make_shared<Locked<std::shared_ptr<trademanager::TradeManager>>>(std::move(trades))),
      market_manager(std::make_shared<Locked<manager::MarketManager>>(std::move(market))),
      app_handle(std::make_shared<Locked<EventSinkPtr>>()),
      should_reconnect(std::make_shared<Locked<bool>>(true)),
      auth_failed(std::make_shared<Locked<bool>>(false)),
      config(std::make_shared<Locked<std::optional<TcpConnectionConfig>>>()),
      manager_task(std::make_shared<Locked<std::optional<async::TaskHandle>>>()),
      last_message_at(std::make_shared<Locked<Instant>>(std::chrono::steady_clock::now())),
      retry_tx(std::make_shared<async::Mutex<std::optional<async::Sender<RetryNotice>>>>()),
      last_ping_sent_at(std::make_shared<Locked<std::optional<Instant>>>()),
      ping_time_ms(std::make_shared<Locked<std::uint64_t>>(0)),
      connection_status_ref(std::make_shared<Locked<SharedFlag>>()),
      account_data(std::make_shared<AccountDataQueue>(trade_manager)),
      subscription(std::make_shared<Locked<std::vector<std::string>>>()) {}

async::Task<SendOutcome> TcpService::send_to_server(BinaryMessage message) const {
    auto tx = co_await outbound_tx->lock();
    if (!*tx) co_return SendOutcome::NoSender;
    if (!(*tx)->send(std::move(message))) co_return SendOutcome::Closed;
    co_return SendOutcome::Queued;
}

async::Task<void> TcpService::notify_retry() const {
    auto tx = co_await retry_tx->lock();
    // A manager that has ended has nothing to wake.
    if (*tx) (void)(*tx)->send(RetryNotice{});
}

void TcpService::set_app_handle(EventSinkPtr handle, manager::ChartLoaderLookup chart_loaders) const {
    app_handle->set(handle);
    market_manager->lock()->set_app_handle(manager::MarketAppHandle{handle, std::move(chart_loaders)});
    auto trades = trade_manager->lock();
    if (*trades) (*trades)->set_app_handle(std::move(handle));
}

void TcpService::set_connection_status_ref(SharedFlag flag) const {
    connection_status_ref->set(std::move(flag));
    log_line("🌐 TCP: Global connection status reference set");
}

void TcpService::clear_auth_failed() const { auth_failed->set(false); }

void TcpService::start_with_credentials(std::string address, std::uint64_t account_number, std::string password,
                                        TcpTimings timings) const {
    config->set(TcpConnectionConfig{std::move(address), account_number, std::move(password)});
    should_reconnect->set(true);
    auth_failed->set(false);
    auto handle = async::runtime().spawn(run_tcp_connection_manager(*this, timings));
    manager_task->set(std::move(handle));
}

async::Task<tl::expected<void, std::string>> TcpService::subscribe(std::vector<std::string> symbols) const {
    if (!is_authenticated->load()) co_return tl::make_unexpected(std::string("Not authenticated"));
    logf("📡 ULTRA TCP: Sending subscription for {}", symbols);
    BinaryMessage message = Subscribe{std::move(symbols)};
    const auto sent = co_await send_to_server(std::move(message));
    switch (sent) {
        case SendOutcome::NoSender: co_return tl::make_unexpected(std::string("Outbound channel not available"));
        case SendOutcome::Closed:
            co_return tl::make_unexpected(fmt::format("Subscription send failed: {}", async::kChannelClosed));
        case SendOutcome::Queued: break;
    }
    log_line("✅ ULTRA TCP: Subscription sent");
    co_return tl::expected<void, std::string>{};
}

}  // namespace quintavo::connect
