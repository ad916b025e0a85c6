#include "account/connect/tcp/tcp_service.h"

#include "account/connect/tcp/inbound.h"
#include "account/trademanager/trade_manager.h"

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
      account_data(std::make_shared<AccountDataQueue>(trade_manager)) {}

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

}  // namespace quintavo::connect
