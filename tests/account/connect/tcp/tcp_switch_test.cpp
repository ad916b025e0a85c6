// Switching the broker connection without the dispatcher: a refused switch
// leaves the running service alone, an accepted one has retired the service
// it replaces before its own login.
#include "account/connect/tcp/tcp_switch.h"

#include <gtest/gtest.h>

#include "account/trademanager/trade_manager.h"
#include "tcp_fixture.h"

namespace quintavo::testing {
namespace {

using namespace connect;

class TcpSwitchTest : public ::testing::Test {
protected:
    TcpSwitchTest() { server.start(); }
    ~TcpSwitchTest() override {
        if (current) async::block_on(async::runtime(), current->stop());
    }

    tl::expected<std::shared_ptr<TcpService>, std::string> switch_to(Json credentials) {
        auto fresh = TcpService::create(quintavo::testing::network_lanes()->broker(),
                                        std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{}));
        fresh->set_app_handle(sink);
        fresh->set_connection_status_ref(status);
        TcpSwitchRequest request{"zephrel", server.address(), std::move(credentials)};
        TcpServiceRegistration registration{[this] { return std::exchange(current, nullptr); },
                                            [this](std::shared_ptr<TcpService> s) { current = std::move(s); }};
        return async::block_on(async::runtime(), switch_tcp_service(std::move(request), std::move(fresh), scaled_timings(),
                                                                     switching, std::move(registration)));
    }

    BrokerServer server;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    SharedFlag status = std::make_shared<Locked<bool>>(false);
    async::AsyncMutex switching;
    std::shared_ptr<TcpService> current;
};

TEST_F(TcpSwitchTest, ARefusedSwitchTakesNothingAndAnAcceptedOneRetiresWhatItReplaces) {
    ASSERT_TRUE(switch_to({{"account_number", "31"}, {"password", "secret"}}));
    ASSERT_TRUE(eventually([&] { return status->get(); }));
    const auto first = current;

    const auto refused = switch_to({{"account_number", "x"}, {"password", "p"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid account number 'x': invalid digit found in string");
    EXPECT_EQ(current, first) << "a refused switch replaces nothing";
    EXPECT_TRUE(first->manager_running());

    ASSERT_TRUE(switch_to({{"account_number", 32}, {"password", "other"}}));
    EXPECT_FALSE(first->manager_running()) << "retired before the switch completes";
    EXPECT_FALSE(first->app_handle());
    EXPECT_FALSE(first->connection_status_ref());
    ASSERT_TRUE(server.wait_until([](auto& frames) {
        std::size_t on_second = 0;
        for (auto& f : frames) on_second += f.connection == 2 ? 1 : 0;
        return on_second >= 2;
    }));
    const auto second = server.received_on(2);
    EXPECT_EQ(second[0], BinaryMessage(Login{32, "other"}));
    EXPECT_EQ(second[1], BinaryMessage(Subscribe{kDefaultSubscription}));
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 1; })) << "the replaced connection is closed";
    ASSERT_TRUE(eventually([&] { return status->get(); })) << "the flag is the new service's";
}

}  // namespace
}  // namespace quintavo::testing
