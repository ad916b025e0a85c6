// The real executable's history through restarts that overlap, kills and
// locks: each closed position carries a counter that only rises, read back
// from the stored bytes, and no start ever leaves an older value over a
// newer one. One store owns the shard folder at a time; a journal that
// cannot be taken back holds its shards back; a folder that cannot be
// written keeps the rows in memory until it can, or says at exit how many
// were lost.
#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/trademanager/storage/storage_engine.h"
#include "support/history_program.h"
#include "support/history_shards.h"
#include "support/temp_home.h"

namespace quintavo::history_owner_test {
namespace {

namespace fs = std::filesystem;
using testing::all_at;
using testing::IpcClient;
using testing::kReleaseLine;
using testing::output_has;
using testing::ProgramProcess;
using testing::ShardLock;
using testing::stored_values;
using testing::valued_positions;

constexpr std::uint64_t kPositions = 60;

// The wait for a locked shard, and for a store that cannot be opened,
// shortened for the programs a test starts.
struct BusyTimeout {
    explicit BusyTimeout(const char* millis) { ::setenv(history::kBusyTimeoutVariable, millis, 1); }
    ~BusyTimeout() { ::unsetenv(history::kBusyTimeoutVariable); }
};

// One start of the program on the home's data, switched to the broker.
struct Start {
    std::optional<ProgramProcess> program;
    std::optional<IpcClient> client;
    std::size_t updates = 0;  // "history_update" events seen

    void begin(const testing::TempHome& home, const std::string& socket_name) {
        const auto socket = home.root() / socket_name;
        program.emplace(testing::program_path(), std::vector<std::string>{"--headless", "--ipc", socket.string()},
                        home.root());
        if (auto connected = IpcClient::connect(socket)) client.emplace(std::move(*connected));
        ASSERT_TRUE(client) << program->output();
    }
    void connect(const testing::BrokerServer& broker, std::size_t logins) {
        ASSERT_NO_FATAL_FAILURE(testing::switch_to_broker(*client, broker, *program, logins));
    }
    // Waits until `total` batches have reached the page.
    void shown(std::size_t total) {
        for (const auto& event : client->events()) updates += event["event"] == "history_update";
        client->events().clear();
        while (updates < total) {
            auto message = client->receive();
            ASSERT_TRUE(message) << "history updates seen: " << updates << "\n" << program->output();
            updates += (*message)["event"] == "history_update";
        }
    }
    std::string output() { return program->output(); }
};

bool eventually_stored(const fs::path& folder, const std::map<std::string, std::uint64_t>& expected) {
    return testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return stored_values(folder) == expected;
        },
        std::chrono::seconds(60));
}

bool journal_gone(const fs::path& folder) {
    return !fs::exists(folder / history::kJournalName) &&
           !fs::exists(folder / (std::string(history::kJournalName) + history::kTakenSuffix));
}

// A start that stores what was kept, and ends; every position then holds `value`.
void next_start_leaves_all_at(const testing::TempHome& home, const fs::path& folder, std::uint64_t value) {
    Start next;
    ASSERT_NO_FATAL_FAILURE(next.begin(home, "next.sock"));
    EXPECT_TRUE(testing::eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return journal_gone(folder);
        },
        std::chrono::seconds(60)))
        << next.output();
    next.program->terminate();
    EXPECT_EQ(next.program->wait(std::chrono::seconds(60)), 0) << next.output();
    EXPECT_EQ(stored_values(folder), all_at(kPositions, value)) << next.output();
    EXPECT_TRUE(journal_gone(folder));
}

// A first start that stores value 1 of every position, then, with the
// account's shard locked by another program (`lock`, left held), receives
// the `newer` values, which go to the journal, and exits.
void first_start_journals(const testing::TempHome& home, testing::BrokerServer& broker, const fs::path& folder,
                          std::optional<ShardLock>& lock, std::initializer_list<std::uint64_t> newer) {
    Start first;
    ASSERT_NO_FATAL_FAILURE(first.begin(home, "first.sock"));
    ASSERT_NO_FATAL_FAILURE(first.connect(broker, 1));
    broker.send(valued_positions(kPositions, 1));
    ASSERT_TRUE(eventually_stored(folder, all_at(kPositions, 1))) << first.output();
    ASSERT_TRUE(lock.emplace(testing::account_shard(folder)).held());
    for (const auto value : newer) broker.send(valued_positions(kPositions, value));
    ASSERT_NO_FATAL_FAILURE(first.shown(1 + newer.size()));
    first.program->terminate();
    EXPECT_EQ(first.program->wait(std::chrono::seconds(60)), 0) << first.output();
}

// The exit waits (10 s) for a shard another program holds locked while the
// next start already receives newer positions: the new start's store waits
// for the folder, then stores the old exit's rows before its own.
TEST(HistoryOwner, ARestartDuringAnExitHeldUpByALockedShardKeepsTheNewerValues) {
    testing::TempHome home;
    testing::BrokerServer broker;
    broker.start();
    const fs::path folder = history::history_shard_folder();
    Start first;
    ASSERT_NO_FATAL_FAILURE(first.begin(home, "first.sock"));
    ASSERT_NO_FATAL_FAILURE(first.connect(broker, 1));
    broker.send(valued_positions(kPositions, 1));
    ASSERT_TRUE(eventually_stored(folder, all_at(kPositions, 1))) << first.output();
    ShardLock lock(testing::account_shard(folder));
    ASSERT_TRUE(lock.held());
    broker.send(valued_positions(kPositions, 2));
    ASSERT_NO_FATAL_FAILURE(first.shown(2));

    first.program->terminate();
    ASSERT_TRUE(output_has(*first.program, kReleaseLine, std::chrono::seconds(30))) << first.output();
    Start second;
    ASSERT_NO_FATAL_FAILURE(second.begin(home, "second.sock"));
    ASSERT_NO_FATAL_FAILURE(second.connect(broker, 2));
    broker.send(valued_positions(kPositions, 3));
    ASSERT_NO_FATAL_FAILURE(second.shown(1));
    EXPECT_TRUE(output_has(*second.program,
                           "⚠️ The history store cannot be opened yet: The history folder " + folder.string() +
                               " is in use by another program: the rows handed over wait in memory\n",
                           std::chrono::seconds(30)))
        << second.output();
    EXPECT_TRUE(first.program->running()) << "the exits did not overlap\n" << first.output();

    EXPECT_EQ(first.program->wait(std::chrono::seconds(60)), 0) << first.output();
    EXPECT_NE(first.output().find("history rows could not be stored within 10 s at exit: kept for the next start\n"),
              std::string::npos)
        << first.output();
    lock.release();
    EXPECT_TRUE(eventually_stored(folder, all_at(kPositions, 3))) << stored_values(folder).size() << "\n" << second.output();
    EXPECT_NE(second.output().find("📂 The history store in " + folder.string() + " is open: storing the "),
              std::string::npos)
        << second.output();
    second.program->terminate();
    EXPECT_EQ(second.program->wait(std::chrono::seconds(60)), 0) << second.output();
    ASSERT_NO_FATAL_FAILURE(next_start_leaves_all_at(home, folder, 3));
}

// A start takes back a journal whose shard is still locked and journals its
// rows again; SIGKILL at moments of that: the next start still stores the
// latest value of every position.
TEST(HistoryOwner, AKillWhileTheJournalIsJournaledAgainLeavesNoOlderValue) {
    BusyTimeout busy("200");
    for (const int delay_ms : {0, 20, 60, 150}) {
        SCOPED_TRACE("killed " + std::to_string(delay_ms) + " ms after the first row was given up");
        testing::TempHome home;
        testing::BrokerServer broker;
        broker.start();
        const fs::path folder = history::history_shard_folder();
        std::optional<ShardLock> lock;
        // Two newer values of every position, both journaled behind the lock.
        ASSERT_NO_FATAL_FAILURE(first_start_journals(home, broker, folder, lock, {2, 3}));
        {
            Start second;
            ASSERT_NO_FATAL_FAILURE(second.begin(home, "second.sock"));
            ASSERT_TRUE(output_has(*second.program, "⚠️ History rows of SQLite shard ", std::chrono::seconds(30)))
                << second.output();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            second.program->terminate(SIGKILL);
            (void)second.program->wait(std::chrono::seconds(30));
        }
        lock.reset();
        ASSERT_NO_FATAL_FAILURE(next_start_leaves_all_at(home, folder, 3));
    }
}

// The journal cannot be taken back at start (a folder stands where it is
// moved to): its shard writes nothing, newer rows go to the journal behind
// it, and once the way is free the latest value of each position is stored.
TEST(HistoryOwner, AJournalThatCannotBeTakenBackAtStartHoldsItsShardBack) {
    BusyTimeout busy("200");
    testing::TempHome home;
    testing::BrokerServer broker;
    broker.start();
    const fs::path folder = history::history_shard_folder();
    {
        std::optional<ShardLock> lock;
        ASSERT_NO_FATAL_FAILURE(first_start_journals(home, broker, folder, lock, {2}));
    }
    const fs::path journal = folder / history::kJournalName;
    ASSERT_TRUE(fs::exists(journal));
    const fs::path in_the_way = journal.string() + history::kTakenSuffix;
    ASSERT_TRUE(fs::create_directory(in_the_way));

    Start second;
    ASSERT_NO_FATAL_FAILURE(second.begin(home, "second.sock"));
    EXPECT_TRUE(output_has(*second.program,
                           fmt::format("⚠️ The history journal {} could not be taken back (Is a directory): SQLite "
                                       "shard {} write nothing until it can\n",
                                       journal.string(), history::shard_for_key("history:31:0")),
                           std::chrono::seconds(30)))
        << second.output();
    ASSERT_NO_FATAL_FAILURE(second.connect(broker, 2));
    broker.send(valued_positions(kPositions, 3));
    ASSERT_NO_FATAL_FAILURE(second.shown(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three waits past the retry time
    EXPECT_EQ(stored_values(folder), all_at(kPositions, 1)) << second.output();

    fs::remove(in_the_way);
    EXPECT_TRUE(eventually_stored(folder, all_at(kPositions, 3))) << second.output();
    second.program->terminate();
    EXPECT_EQ(second.program->wait(std::chrono::seconds(60)), 0) << second.output();
    EXPECT_EQ(stored_values(folder), all_at(kPositions, 3));
    EXPECT_TRUE(journal_gone(folder));
}

// The shard folder on a read-only file system from the start: the rows wait
// in memory, and are stored once it can be written; or, when it never can,
// the exit's line says they are lost.
TEST(HistoryOwner, RowsOfAReadOnlyFolderWaitInMemoryAndTheExitCountsThem) {
    BusyTimeout busy("200");
    for (const bool made_writable : {true, false}) {
        SCOPED_TRACE(made_writable ? "made writable while running" : "read-only to the end");
        testing::TempHome home;
        testing::BrokerServer broker;
        broker.start();
        const fs::path folder = history::history_shard_folder();
        fs::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=4m") != 0)
            GTEST_SKIP() << "a read-only file system needs mounting rights: " << std::strerror(errno);
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{folder.string()};

        Start run;
        ASSERT_NO_FATAL_FAILURE(run.begin(home, "q.sock"));
        ASSERT_NO_FATAL_FAILURE(run.connect(broker, 1));
        constexpr std::uint64_t kRecords = 49;  // and the batch: 50 rows
        broker.send(valued_positions(kRecords, 7));
        ASSERT_NO_FATAL_FAILURE(run.shown(1));
        EXPECT_TRUE(output_has(*run.program, "⚠️ The history store cannot be opened yet: ", std::chrono::seconds(30)))
            << run.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few tries to open it
        EXPECT_EQ(run.output().find("Failed to store history update"), std::string::npos) << run.output();

        if (made_writable) {
            ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
            EXPECT_TRUE(eventually_stored(folder, all_at(kRecords, 7))) << run.output();
            EXPECT_EQ(testing::stored_keys(folder), kRecords + 1);
            EXPECT_NE(run.output().find("📂 The history store in " + folder.string() +
                                        " is open: storing the 50 rows that waited\n"),
                      std::string::npos)
                << run.output();
        }
        run.program->terminate();
        EXPECT_EQ(run.program->wait(std::chrono::seconds(60)), 0) << run.output();
        const std::string lost =
            "⚠️ 50 history rows could not be stored within 10 s at exit: 0 kept for the next start, 50 lost\n";
        EXPECT_EQ(run.output().find(lost) != std::string::npos, !made_writable) << run.output();
        if (made_writable) {
            EXPECT_EQ(run.output().find("could not be stored"), std::string::npos) << run.output();
        }
    }
}

}  // namespace
}  // namespace quintavo::history_owner_test
