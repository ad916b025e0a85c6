// The real executable's exit: what it received before it was told to quit
// (a termination request, or a hang-up of the terminal or session that
// started it) is in the history shards afterwards, or, while another
// program holds a shard locked, kept for the next start, which stores it.
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "account/connect/tcp/broker_server.h"
#include "account/trademanager/storage/history_storage.h"
#include "account/trademanager/storage/storage_engine.h"
#include "storage/chart_data_storage.h"
#include "core/json.h"
#include "support/eventually.h"
#include "support/history_program.h"
#include "support/history_shards.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"

namespace quintavo {
namespace {

using testing::account_shard;
using testing::IpcClient;
using testing::kReleaseLine;
using testing::output_has;
using testing::ProgramProcess;
using testing::ShardLock;
using testing::switch_to_broker;

class OrderlyExit : public ::testing::TestWithParam<int> {};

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

    // Each save is announced before it starts.
    const auto announced_saves = [&] {
        const auto out = program.output();
        std::size_t n = 0;
        for (auto at = out.find("attempting to save"); at != std::string::npos; at = out.find("attempting to save", at + 1))
            ++n;
        return n;
    };
    // Batches of older and older bars; the saves of one file take turns, so
    // most wait on the blocking pool when the signal comes. Each batch is
    // sent once the one before is taken (its save announced, not done): the
    // loader refuses an older page that does not reach its loaded bars, as
    // a later batch would while the one before it is still on its way in.
    constexpr std::size_t kBatches = 8;
    constexpr std::int64_t kPerBatch = 20'000, kMinute = 60'000, kNewest = 1'700'000'000'000 / kMinute * kMinute;
    for (std::size_t b = 0; b < kBatches; ++b) {
        Json candles = Json::array();
        for (std::int64_t i = 0; i < kPerBatch; ++i) {
            const auto t = kNewest - (static_cast<std::int64_t>(b) * kPerBatch + i) * kMinute;
            candles.push_back({{"timestamp", t}, {"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}, {"volume", 3}});
        }
        client->send({{"id", 100 + b},
                      {"cmd", "rust_chart_data_lazy_loader_on_fetch_complete"},
                      {"args", {{"instanceId", "chart"}, {"success", true}, {"symbol", "BTCUSDT"}, {"interval", "1m"},
                                {"candles", candles}}}});
        ASSERT_TRUE(testing::eventually([&] { return announced_saves() == b + 1; }, std::chrono::seconds(60)))
            << "batch " << b << "\n" << program.output();
    }

    program.terminate();
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    const auto out = program.output();
    EXPECT_EQ(out.find("was dropped unwritten"), std::string::npos) << out;
    auto file = storage::read_candle_file_sync("binance", "BTCUSDT", "1m");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size(), static_cast<std::size_t>(kBatches * kPerBatch));
}

// ---- signals during the exit, a hung-up terminal, file limits ----------------

constexpr std::uint64_t kBatches = 20, kPositions = 50;  // 1000 positions and 20 updates

std::set<std::string> all_keys() {
    std::set<std::string> keys;
    for (std::uint64_t b = 0; b < kBatches; ++b) {
        keys.insert("history_update:31:" + std::to_string(b));
        for (std::uint64_t i = 0; i < kPositions; ++i) keys.insert("history:31:" + std::to_string(b * kPositions + i));
    }
    return keys;
}

std::multiset<std::string> stored_rows(const std::filesystem::path& folder) {
    std::multiset<std::string> keys;
    for (const auto& [key, row] : testing::ShardReader(account_shard(folder)).rows()) keys.insert(key);
    return keys;
}

// The keys the journal (and a journal being stored) holds, each time it holds one.
std::multiset<std::string> journal_rows(const std::filesystem::path& folder) {
    std::multiset<std::string> keys;
    for (const auto* name : {"unstored.journal", "unstored.journal.storing"}) {
        std::ifstream in(folder / name);
        for (std::string line; std::getline(in, line);)
            if (auto parsed = parse_json(line); parsed && parsed->is_object() && (*parsed)["key"].is_string())
                keys.insert((*parsed)["key"].get<std::string>());
    }
    return keys;
}

// Sends the batches after the first and waits for their events.
void send_the_rest(IpcClient& client, testing::BrokerServer& broker, const std::function<std::string()>& output) {
    for (std::uint64_t b = 1; b < kBatches; ++b) broker.send(testing::closed_positions(b, kPositions));
    std::size_t seen = 0;
    for (const auto& event : client.events()) seen += event["event"] == "history_update";
    while (seen < kBatches) {
        auto message = client.receive();
        ASSERT_TRUE(message) << "history updates seen: " << seen << "\n" << output();
        seen += (*message)["event"] == "history_update";
    }
}

// The first batch, stored: the store is open.
void send_the_first(testing::BrokerServer& broker, const std::filesystem::path& folder,
                    const std::function<std::string()>& output) {
    broker.send(testing::closed_positions(0, kPositions));
    ASSERT_TRUE(testing::eventually([&] { return testing::stored_keys(folder) == kPositions + 1; },
                                    std::chrono::seconds(60)))
        << output();
}

// The next start stores what was kept, before anything else, and every
// row is in the shard once.
void next_start_stores_every_row_once(const testing::TempHome& home, const std::filesystem::path& folder) {
    const auto socket = home.root() / "next.sock";
    ProgramProcess next(testing::program_path(), {"--headless", "--ipc", socket.string()}, home.root());
    ASSERT_TRUE(IpcClient::connect(socket)) << next.output();
    EXPECT_TRUE(testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return testing::stored_keys(folder) == all_keys().size();
        },
        std::chrono::seconds(60)))
        << testing::stored_keys(folder) << "\n" << next.output();
    next.terminate();
    EXPECT_EQ(next.wait(std::chrono::seconds(60)), 0) << next.output();
    const auto stored = stored_rows(folder);
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), all_keys());
    EXPECT_EQ(stored.size(), all_keys().size());
    EXPECT_TRUE(journal_rows(folder).empty());
}

// The program switched to the broker test server, its first batch stored.
struct StoringProgram {
    testing::TempHome home;
    testing::BrokerServer broker;
    const std::filesystem::path socket = home.root() / "quintavo.sock";
    const std::filesystem::path folder = history::history_shard_folder();
    std::optional<ProgramProcess> program;
    std::optional<IpcClient> client;

    void start() {
        broker.start();
        program.emplace(testing::program_path(), std::vector<std::string>{"--headless", "--ipc", socket.string()},
                        home.root());
        if (auto connected = IpcClient::connect(socket)) client.emplace(std::move(*connected));
        ASSERT_TRUE(client) << program->output();
        ASSERT_NO_FATAL_FAILURE(switch_to_broker(*client, broker, *program));
        ASSERT_NO_FATAL_FAILURE(send_the_first(broker, folder, [this] { return program->output(); }));
    }
    void send_the_rest() { ::quintavo::send_the_rest(*client, broker, [this] { return program->output(); }); }
};

struct TwoSignals {
    int first;
    int second;
    bool locked;  // another program holds the account's shard
    const char* name;
};

class OrderlyExitWithTwoSignals : public ::testing::TestWithParam<TwoSignals> {};

// The second signal comes once the exit is storing the history: it may cut
// the drain short, and what is not stored is kept, every row once.
TEST_P(OrderlyExitWithTwoSignals, EveryRowIsStoredOrKeptAndTheNextStartStoresItOnce) {
    const auto& p = GetParam();
    StoringProgram run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& program = *run.program;
    const auto& folder = run.folder;
    std::optional<ShardLock> lock;
    if (p.locked) {
        ASSERT_TRUE(lock.emplace(account_shard(folder)).held());
    }
    ASSERT_NO_FATAL_FAILURE(run.send_the_rest());

    program.terminate(p.first);
    ASSERT_TRUE(output_has(program, kReleaseLine, std::chrono::seconds(30))) << program.output();
    const auto second_at = std::chrono::steady_clock::now();
    program.terminate(p.second);
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    // The drain waits up to 10 s for the locked shard; the second signal ends it sooner.
    if (p.locked) {
        EXPECT_LT(std::chrono::steady_clock::now() - second_at, std::chrono::seconds(8)) << program.output();
    }

    // Every row stored or kept, none twice.
    lock.reset();
    std::multiset<std::string> everywhere = stored_rows(folder);
    for (const auto& key : journal_rows(folder)) everywhere.insert(key);
    EXPECT_EQ(std::set<std::string>(everywhere.begin(), everywhere.end()), all_keys()) << program.output();
    EXPECT_EQ(everywhere.size(), all_keys().size()) << program.output();
    ASSERT_NO_FATAL_FAILURE(next_start_stores_every_row_once(run.home, folder));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, OrderlyExitWithTwoSignals,
    ::testing::Values(TwoSignals{SIGTERM, SIGINT, false, "TermThenInt"}, TwoSignals{SIGINT, SIGTERM, false, "IntThenTerm"},
                      TwoSignals{SIGTERM, SIGHUP, true, "TermThenHupLocked"},
                      TwoSignals{SIGHUP, SIGTERM, true, "HupThenTermLocked"},
                      TwoSignals{SIGTERM, SIGINT, true, "TermThenIntLocked"},
                      TwoSignals{SIGHUP, SIGHUP, false, "HupTwice"}),
    [](const auto& info) { return std::string(info.param.name); });

// The program on a pseudo-terminal, as a shell in a terminal window starts
// it: closing the window hangs the terminal up (the kernel's SIGHUP), and the
// shell sends another. Its output then goes nowhere.
TEST(OrderlyExitOfATerminal, ClosingTheTerminalKeepsEveryRowForTheNextStart) {
    StoringProgram run;  // started here on a terminal of its own
    run.broker.start();
    auto& broker = run.broker;
    const auto& socket = run.socket;
    const auto& folder = run.folder;
    int master = -1;
    const std::string program = testing::program_path().string();
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(run.home.root().c_str()) != 0) ::_exit(127);
        ::execl(program.c_str(), program.c_str(), "--headless", "--ipc", socket.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The terminal's side: read what the program prints until it is closed.
    std::string printed;
    std::mutex printed_mutex;
    std::atomic<bool> closing{false};
    std::thread reader([&] {
        while (!closing) {
            pollfd in{master, POLLIN, 0};
            if (::poll(&in, 1, 20) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            std::lock_guard lock(printed_mutex);
            printed.append(chunk, static_cast<std::size_t>(n));
        }
    });
    const auto output = [&] {
        std::lock_guard lock(printed_mutex);
        return printed;
    };
    auto client = IpcClient::connect(socket);
    ASSERT_TRUE(client) << output();
    const Json credentials = {{"account_number", "31"}, {"password", "secret"}};
    ASSERT_TRUE(client->invoke("rust_tcp_switch_provider",
                               {{"providerId", "zephrel"}, {"tcpAddress", broker.address()}, {"credentials", credentials}}));
    ASSERT_TRUE(broker.wait_until([](const auto& frames) { return testing::count_of<connect::Login>(frames) == 1; },
                                  std::chrono::seconds(60)))
        << output();
    ASSERT_NO_FATAL_FAILURE(send_the_first(broker, folder, output));
    ShardLock lock(account_shard(folder));  // so that the exit has rows to keep
    ASSERT_TRUE(lock.held());
    ASSERT_NO_FATAL_FAILURE(send_the_rest(*client, broker, output));

    closing = true;
    reader.join();
    ::close(master);  // the window closes: the kernel hangs the terminal up
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGHUP);  // and the shell passes the hang-up on
    int status = -1;
    ASSERT_TRUE(testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    lock.release();
    std::multiset<std::string> everywhere = stored_rows(folder);
    for (const auto& key : journal_rows(folder)) everywhere.insert(key);
    EXPECT_EQ(std::set<std::string>(everywhere.begin(), everywhere.end()), all_keys());
    EXPECT_EQ(everywhere.size(), all_keys().size());
    ASSERT_NO_FATAL_FAILURE(next_start_stores_every_row_once(run.home, folder));
}

// A file-size limit (ulimit -f) the shard's log runs into while the program
// runs: the writes fail instead of SIGXFSZ ending the program, the rows
// given up go to the journal, and the next start stores them.
TEST(HistoryWhileRunning, RowsAFileSizeLimitRefusesAreKeptAndStoredByTheNextStart) {
    StoringProgram run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& program = *run.program;
    const auto& folder = run.folder;

    // No file of the program may grow past the shard's log as it is now.
    const auto wal = account_shard(folder).string() + "-wal";
    const rlimit limit{std::filesystem::file_size(wal), std::filesystem::file_size(wal)};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(run.send_the_rest());
    EXPECT_TRUE(output_has(program, "⚠️ History rows of SQLite shard 1 are kept in ", std::chrono::seconds(30)))
        << program.output();
    EXPECT_TRUE(testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return stored_rows(folder).size() + journal_rows(folder).size() == all_keys().size();
        },
        std::chrono::seconds(30)))
        << program.output();
    EXPECT_TRUE(program.running());

    program.terminate();
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    EXPECT_EQ(program.output().find("could not be stored"), std::string::npos) << program.output();
    ASSERT_NO_FATAL_FAILURE(next_start_stores_every_row_once(run.home, folder));
}

// Another program holds the account's shard locked for longer than the
// writer waits (its wait shortened by the setting): the rows given up are
// kept in the journal while the program runs, and once the shard is free
// the writer stores each of them, once, before the program ends.
TEST(HistoryWhileRunning, AShardLockedPastTheGiveUpTimeKeepsItsRowsUntilItIsFree) {
    struct BusyTimeout {
        BusyTimeout() { ::setenv(history::kBusyTimeoutVariable, "200", 1); }
        ~BusyTimeout() { ::unsetenv(history::kBusyTimeoutVariable); }
    } busy_timeout;
    StoringProgram run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& program = *run.program;
    const auto& folder = run.folder;
    std::optional<ShardLock> lock;
    ASSERT_TRUE(lock.emplace(account_shard(folder)).held());
    ASSERT_NO_FATAL_FAILURE(run.send_the_rest());

    EXPECT_TRUE(output_has(program, "⚠️ History rows of SQLite shard ", std::chrono::seconds(30))) << program.output();
    // The writer takes the journal back after each wait and keeps what still
    // fails there again, so the file holds rows again and again.
    EXPECT_TRUE(testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return !journal_rows(folder).empty();
        },
        std::chrono::seconds(30)))
        << program.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // several rounds of waiting past the give-up time
    EXPECT_TRUE(program.running());
    EXPECT_LT(stored_rows(folder).size(), all_keys().size());

    lock.reset();
    EXPECT_TRUE(testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return stored_rows(folder).size() == all_keys().size() && journal_rows(folder).empty();
        },
        std::chrono::seconds(30)))
        << stored_rows(folder).size() << " stored, " << journal_rows(folder).size() << " kept\n"
        << program.output();
    EXPECT_NE(program.output().find("📥 Storing "), std::string::npos) << program.output();

    program.terminate();
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    const auto stored = stored_rows(folder);
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), all_keys());
    EXPECT_EQ(stored.size(), all_keys().size());
    EXPECT_TRUE(journal_rows(folder).empty());
}

// The shard folder on a small file system that is full at the exit: the
// line says how many rows were kept and how many lost, and the next start
// stores exactly those kept.
TEST(OrderlyExitWithAFullDisk, TheLineSaysHowManyRowsWereKeptAndHowManyLost) {
    StoringProgram run;
    const auto& folder = run.folder;
    std::filesystem::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "a small file system needs mounting rights: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder.string()};
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& program = *run.program;
    std::optional<ShardLock> lock;
    ASSERT_TRUE(lock.emplace(account_shard(folder)).held());
    ASSERT_NO_FATAL_FAILURE(run.send_the_rest());

    // Room for a few journal lines only.
    struct statvfs fs_info {};
    ASSERT_EQ(::statvfs(folder.c_str(), &fs_info), 0);
    const auto free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    constexpr std::uint64_t kRoom = 16 * 1024;
    ASSERT_GT(free_bytes, kRoom);
    const auto filler = folder / "filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'f');
        for (std::uint64_t n = 0; n + kRoom < free_bytes; n += block.size()) out.write(block.data(), block.size());
    }

    program.terminate(SIGTERM);
    ASSERT_TRUE(output_has(program, kReleaseLine, std::chrono::seconds(30))) << program.output();
    program.terminate(SIGINT);  // no need to wait out the lock
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    const std::string out = program.output();
    const auto left = all_keys().size() - (kPositions + 1);
    const std::size_t kept = journal_rows(folder).size();
    EXPECT_GT(kept, 0u) << out;
    EXPECT_LT(kept, left) << out;
    EXPECT_NE(out.find(fmt::format("⚠️ {} history rows could not be stored before a second signal at exit: {} kept for "
                                   "the next start, {} lost\n",
                                   left, kept, left - kept)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(fmt::format("❌ Could not keep {} history rows in {}: No space left on device\n", left - kept,
                                   (folder / history::kJournalName).string())),
              std::string::npos)
        << out;

    std::filesystem::remove(filler);
    lock.reset();
    const auto next_socket = run.home.root() / "next.sock";
    ProgramProcess next(testing::program_path(), {"--headless", "--ipc", next_socket.string()}, run.home.root());
    ASSERT_TRUE(IpcClient::connect(next_socket)) << next.output();
    EXPECT_TRUE(testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return testing::stored_keys(folder) == kPositions + 1 + kept;
        },
        std::chrono::seconds(60)))
        << testing::stored_keys(folder) << "\n" << next.output();
    next.terminate();
    EXPECT_EQ(next.wait(std::chrono::seconds(60)), 0) << next.output();
    EXPECT_EQ(testing::stored_keys(folder), kPositions + 1 + kept);
    EXPECT_TRUE(journal_rows(folder).empty());
}

}  // namespace
}  // namespace quintavo
