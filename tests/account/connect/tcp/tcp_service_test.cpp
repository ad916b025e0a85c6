#include "account/connect/tcp/tcp_service.h"

#include <gtest/gtest.h>

#include "account/trademanager/trade_manager.h"

namespace quintavo::connect {
namespace {

TcpService make_service() { return TcpService(std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{})); }

TEST(TcpServiceRecord, StartsWithTheDocumentedValues) {
    auto service = make_service();
    EXPECT_FALSE(service.is_authenticated->load());
    EXPECT_EQ(service.authenticated_account->load(), 0u);
    EXPECT_TRUE(service.should_reconnect->get());
    EXPECT_FALSE(service.auth_failed->get());
    EXPECT_FALSE(service.config->get());
    EXPECT_FALSE(service.last_ping_sent_at->get());
    EXPECT_EQ(service.ping_time_ms->get(), 0u);
    EXPECT_TRUE(service.trade_manager->get());
    EXPECT_FALSE(service.app_handle->get());
    EXPECT_FALSE(service.connection_status_ref->get());
    EXPECT_LE(service.last_message_at->get(), std::chrono::steady_clock::now());
}

TEST(TcpServiceRecord, SendingGoesThroughTheConnectionsChannel) {
    auto service = make_service();
    const auto copy = service;  // made before any connection exists
    auto& rt = async::runtime();

    EXPECT_EQ(async::block_on(rt, copy.send_to_server(Ping{1})), SendOutcome::NoSender);

    auto [tx, rx] = async::make_channel<BinaryMessage>();
    async::block_on(rt, [](TcpService s, async::Sender<BinaryMessage> sender) -> async::Task<void> {
        auto slot = co_await s.outbound_tx->lock();
        *slot = std::move(sender);
    }(service, std::move(tx)));
    service.is_authenticated->store(true);

    EXPECT_TRUE(copy.is_authenticated->load()) << "copies share every member";
    EXPECT_EQ(async::block_on(rt, copy.send_to_server(Ping{7})), SendOutcome::Queued);
    EXPECT_EQ(rx.try_recv(), std::optional<BinaryMessage>(Ping{7}));

    // The writer's end is gone: the channel is closed.
    { auto gone = std::move(rx); }
    EXPECT_EQ(async::block_on(rt, copy.send_to_server(Ping{8})), SendOutcome::Closed);
}

TEST(TcpServiceRecord, RetryNotificationsReachTheManagerWhenOneListens) {
    auto service = make_service();
    auto& rt = async::runtime();
    async::block_on(rt, service.notify_retry());  // nobody listens: nothing happens

    auto [tx, rx] = async::make_channel<RetryNotice>();
    async::block_on(rt, [](TcpService s, async::Sender<RetryNotice> sender) -> async::Task<void> {
        *co_await s.retry_tx->lock() = std::move(sender);
    }(service, std::move(tx)));
    async::block_on(rt, service.notify_retry());
    async::block_on(rt, service.notify_retry());
    EXPECT_TRUE(rx.try_recv());
    EXPECT_TRUE(rx.try_recv());
    EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace quintavo::connect
