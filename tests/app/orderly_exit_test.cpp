// The real executable's exit: what it received before it was told to quit
// (a termination request, or a hang-up of the terminal or session that
// started it) is in the history shards afterwards, or, while another
// program holds a shard locked, kept for the next start, which stores it.
#include <csignal>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "account/connect/tcp/broker_server.h"
#include "account/trademanager/storage/history_storage.h"
#include "account/trademanager/storage/storage_engine.h"
#include "storage/chart_data_storage.h"
#include "support/eventually.h"
#include "support/history_shards.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {

using testing::IpcClient;
using testing::ProgramProcess;

class OrderlyExit : public ::testing::TestWithParam<int> {};

// The program switched to the broker test server. The switch answers before
// the login; the broadcasts follow the server's acknowledgement on the same
// stream.
void switch_to_broker(IpcClient& client, const testing::BrokerServer& broker, ProgramProcess& program) {
    const Json credentials = {{"account_number", "31"}, {"password", "secret"}};
    auto reply = client.invoke("rust_tcp_switch_provider",
                               {{"providerId", "zephrel"}, {"tcpAddress", broker.address()}, {"credentials", credentials}});
    ASSERT_TRUE(reply && reply->contains("result")) << (reply ? reply->dump() : "no reply") << program.output();
    ASSERT_TRUE(broker.wait_until([](const auto& frames) { return testing::count_of<connect::Login>(frames) == 1; },
                                  std::chrono::seconds(60)))
        << program.output();
}

TEST_P(OrderlyExit, ClosedPositionsReceivedBeforeTheSignalAreAllInTheShards) {
    testing::TempHome home;
    testing::BrokerServer broker;
    broker.start();
    const auto socket = home.root() / "quintavo.sock";
    ProgramProcess program(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();

    ASSERT_NO_FATAL_FAILURE(switch_to_broker(*client, broker, program));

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

// Another program's write transaction on one shard file, as a database
// browser with unsaved edits holds it.
class ShardLock {
public:
    explicit ShardLock(const std::filesystem::path& file) {
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ShardLock() { release(); }
    bool held() const { return held_; }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

bool output_has(ProgramProcess& program, const std::string& text, std::chrono::seconds limit) {
    return testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return program.output().find(text) != std::string::npos;
        },
        limit);
}

TEST(OrderlyExitWithALockedShard, EndsInTimeAndTheNextStartStoresEveryRowOnce) {
    testing::TempHome home;
    testing::BrokerServer broker;
    broker.start();
    const auto socket = home.root() / "quintavo.sock";
    const auto folder = history::history_shard_folder();
    ProgramProcess program(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();
    ASSERT_NO_FATAL_FAILURE(switch_to_broker(*client, broker, program));

    // The first batch opens the store and is stored; then another program
    // locks the shard of account 31 and the rest arrive.
    constexpr std::uint64_t kBatches = 20, kPositions = 50;
    broker.send(testing::closed_positions(0, kPositions));
    ASSERT_TRUE(testing::eventually([&] { return testing::stored_keys(folder) == kPositions + 1; },
                                    std::chrono::seconds(60)))
        << program.output();
    ShardLock lock(folder / ("shard_" + std::to_string(history::shard_for_key("history:31:0")) + ".db"));
    ASSERT_TRUE(lock.held());
    for (std::uint64_t b = 1; b < kBatches; ++b) broker.send(testing::closed_positions(b, kPositions));
    std::size_t seen = 0;
    for (const auto& event : client->events()) seen += event["event"] == "history_update";
    while (seen < kBatches) {
        auto message = client->receive();
        ASSERT_TRUE(message) << "history updates seen: " << seen << "\n" << program.output();
        seen += (*message)["event"] == "history_update";
    }

    program.terminate();
    // The instance lock is let go before the wait for the shard: a new start
    // runs (it opens its socket) instead of handing over to this one.
    EXPECT_TRUE(output_has(program, "🔓 Releasing single instance mutex before storing the last history...\n",
                           std::chrono::seconds(30)))
        << program.output();
    {
        const auto second_socket = home.root() / "second.sock";
        ProgramProcess second(testing::program_path(), {"--headless", "--ipc", second_socket.string()}, home.root());
        EXPECT_TRUE(IpcClient::connect(second_socket)) << second.output();
        second.terminate();
        EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0) << second.output();
        EXPECT_EQ(second.output().find("Searching for existing Quintavo window"), std::string::npos) << second.output();
    }
    // Within the bound (10 s), with the shard still locked.
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    const std::string out = program.output();
    const std::string kept = "history rows could not be stored within 10 s at exit: kept for the next start\n";
    EXPECT_NE(out.find(kept), std::string::npos) << out;
    EXPECT_LT(out.find("🔓 Releasing single instance mutex"), out.find(kept));
    EXPECT_EQ(testing::stored_keys(folder), kPositions + 1);

    // Once the other program lets go, the next start stores what was kept
    // before anything else: no connection needed.
    lock.release();
    ProgramProcess next(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    ASSERT_TRUE(IpcClient::connect(socket)) << next.output();
    EXPECT_TRUE(testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return testing::stored_keys(folder) == kBatches * kPositions + kBatches;
        },
        std::chrono::seconds(60)))
        << testing::stored_keys(folder) << "\n" << next.output();
    next.terminate();
    EXPECT_EQ(next.wait(std::chrono::seconds(60)), 0) << next.output();

    // Every key once (a shard's key is unique), and the journal done with.
    std::set<std::string> expected;
    for (std::uint64_t b = 0; b < kBatches; ++b) {
        expected.insert("history_update:31:" + std::to_string(b));
        for (std::uint64_t i = 0; i < kPositions; ++i)
            expected.insert("history:31:" + std::to_string(b * kPositions + i));
    }
    std::set<std::string> stored;
    for (const auto& [key, row] :
         testing::ShardReader(folder / ("shard_" + std::to_string(history::shard_for_key("history:31:0")) + ".db")).rows())
        stored.insert(key);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(testing::stored_keys(folder), expected.size());
    EXPECT_FALSE(std::filesystem::exists(folder / history::kJournalName));
    EXPECT_FALSE(std::filesystem::exists(folder / (std::string(history::kJournalName) + ".storing")));
}

// A chart's candle-file saves under way when the signal arrives: each is in
// the file afterwards, none left to the stopping blocking pool.
TEST(OrderlyExitWithChartSaves, EveryCandleSaveUnderWayIsInTheCacheFile) {
    testing::TempHome home;
    const auto socket = home.root() / "quintavo.sock";
    ProgramProcess program(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << program.output();
    const Json config = {{"symbol", "BTCUSDT"}, {"interval", "1m"}, {"initial_load_count", 100},
                         {"page_size", 100},    {"trigger_threshold", 0.5}, {"max_cache_size", 5000},
                         {"enable_storage", true}};
    auto created = client->invoke("rust_chart_data_lazy_loader_create", {{"instanceId", "chart"}, {"config", config}});
    ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "no reply") << program.output();

    // Batches of older and older bars; the saves of one file take turns, so
    // most wait on the blocking pool when the signal comes.
    constexpr int kBatches = 8;
    constexpr std::int64_t kPerBatch = 20'000, kMinute = 60'000, kNewest = 1'700'000'000'000 / kMinute * kMinute;
    for (int b = 0; b < kBatches; ++b) {
        Json candles = Json::array();
        for (std::int64_t i = 0; i < kPerBatch; ++i) {
            const auto t = kNewest - (b * kPerBatch + i) * kMinute;
            candles.push_back({{"timestamp", t}, {"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}, {"volume", 3}});
        }
        client->send({{"id", 100 + b},
                      {"cmd", "rust_chart_data_lazy_loader_on_fetch_complete"},
                      {"args", {{"instanceId", "chart"}, {"success", true}, {"symbol", "BTCUSDT"}, {"interval", "1m"},
                                {"candles", candles}}}});
    }
    // Each save is announced before it starts.
    ASSERT_TRUE(testing::eventually(
        [&] {
            const auto out = program.output();
            std::size_t n = 0;
            for (auto at = out.find("attempting to save"); at != std::string::npos; at = out.find("attempting to save", at + 1))
                ++n;
            return n == kBatches;
        },
        std::chrono::seconds(60)))
        << program.output();

    program.terminate();
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    const auto out = program.output();
    EXPECT_EQ(out.find("was dropped unwritten"), std::string::npos) << out;
    auto file = storage::read_candle_file_sync("binance", "BTCUSDT", "1m");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size(), static_cast<std::size_t>(kBatches * kPerBatch));
}

}  // namespace
}  // namespace quintavo
