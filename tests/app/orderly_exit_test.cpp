// The real executable's exit: what it received before it was told to quit
// (a termination request, or a hang-up of the terminal or session that
// started it) is in the history shards afterwards.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "account/connect/tcp/broker_server.h"
#include "account/trademanager/storage/history_storage.h"
#include "support/history_shards.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {

using testing::IpcClient;
using testing::ProgramProcess;

class OrderlyExit : public ::testing::TestWithParam<int> {};

TEST_P(OrderlyExit, ClosedPositionsReceivedBeforeTheSignalAreAllInTheShards) {
    testing::TempHome home;
    testing::BrokerServer broker;
    broker.start();
    const auto socket = home.root() / "quintavo.sock";
    ProgramProcess program(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();

    const Json credentials = {{"account_number", "31"}, {"password", "secret"}};
    auto reply = client->invoke("rust_tcp_switch_provider",
                                {{"providerId", "zephrel"}, {"tcpAddress", broker.address()}, {"credentials", credentials}});
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply") << program.output();

    // The switch answers before the login; the broadcasts follow the
    // server's acknowledgement on the same stream.
    ASSERT_TRUE(broker.wait_until([](const auto& frames) { return testing::count_of<connect::Login>(frames) == 1; },
                                  std::chrono::seconds(60)))
        << program.output();

    // Far more than the store writes in one of its cycles, so most are still
    // queued when the signal arrives.
    constexpr std::uint64_t kBatches = 20, kPositions = 50;
    for (std::uint64_t b = 0; b < kBatches; ++b) broker.send(testing::closed_positions(b, kPositions));
    std::size_t seen = 0;
    for (const auto& event : client->events()) seen += event["event"] == "history_update";
    while (seen < kBatches) {
        auto message = client->receive();
        ASSERT_TRUE(message) << "history updates seen: " << seen << "\n" << program.output();
        seen += (*message)["event"] == "history_update";
    }

    program.terminate(GetParam());
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    // Every record under its own key, and one key per batch.
    EXPECT_EQ(testing::stored_keys(history::history_shard_folder()), kBatches * kPositions + kBatches) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, OrderlyExit, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sighup"; });

}  // namespace
}  // namespace quintavo
