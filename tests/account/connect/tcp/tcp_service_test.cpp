#include "account/connect/tcp/tcp_service.h"

#include <gtest/gtest.h>

#include "account/trademanager/trade_manager.h"
#include "support/network_lanes.h"
#include "tcp_service_access.h"

namespace quintavo::connect {
namespace {

std::shared_ptr<TcpService> make_service() {
    return TcpService::create(quintavo::testing::network_lanes()->broker(),
                              std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{}));
}

TEST(TcpServiceRecord, StartsWithTheDocumentedValues) {
    auto service = make_service();
    EXPECT_FALSE(service->is_authenticated());
    EXPECT_EQ(service->authenticated_account(), 0u);
    EXPECT_TRUE(service->should_reconnect());
    EXPECT_FALSE(service->auth_failed());
    EXPECT_FALSE(service->config());
    EXPECT_FALSE(service->last_ping_sent_at());
    EXPECT_EQ(service->get_ping_time(), 0u);
    EXPECT_TRUE(service->trade_manager());
    EXPECT_FALSE(service->app_handle());
    EXPECT_FALSE(service->connection_status_ref());
    EXPECT_LE(service->last_message_at(), std::chrono::steady_clock::now());
    EXPECT_FALSE(service->manager_running());
}

TEST(TcpServiceRecord, SendingGoesThroughTheConnectionsChannel) {
    auto service = make_service();

    EXPECT_EQ(service->send_to_server(Ping{1}), SendOutcome::NoSender);

    auto [tx, rx] = async::make_channel<Outbound>();
    TcpServiceTestAccess::install_outbound(*service, std::move(tx));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(service->send_to_server(Ping{7}), SendOutcome::Queued);
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->message, BinaryMessage(Ping{7}));
    EXPECT_GE(queued->put_at, before) << "the gathering window runs from the instant it was put";

    // The writer's end is gone: the channel is closed.
    { auto gone = std::move(rx); }
    EXPECT_EQ(service->send_to_server(Ping{8}), SendOutcome::Closed);
}

TEST(TcpServiceRecord, RetryNotificationsReachTheManagerWhenOneListens) {
    auto service = make_service();
    service->notify_retry();  // nobody listens: nothing happens

    auto [tx, rx] = async::make_channel<RetryNotice>();
    TcpServiceTestAccess::install_retry(*service, std::move(tx));
    service->notify_retry();
    service->notify_retry();
    EXPECT_TRUE(rx.try_recv());
    EXPECT_TRUE(rx.try_recv());
    EXPECT_FALSE(rx.try_recv());
}

TEST(TcpServiceRecord, StopWithoutAStartEndsAtOnce) {
    auto service = make_service();
    async::block_on(async::runtime(), service->stop());
    EXPECT_FALSE(service->should_reconnect());
    EXPECT_FALSE(service->manager_running());
}

}  // namespace
}  // namespace quintavo::connect
