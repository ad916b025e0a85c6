#include "account/trademanager/storage/storage_engine.h"

#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "storage/child.h"
#include "support/log_capture.h"
#include "storage/shard_reader.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace quintavo::history {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quintavo::testing::Child;
using quintavo::testing::kHelper;
using quintavo::testing::LogCapture;
using quintavo::testing::ShardReader;
using quintavo::testing::TempHome;

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Every key the writer reports, in order, with the time it was committed.
class Written {
public:
    void add(const std::string& key) {
        std::lock_guard lock(mutex_);
        keys_.push_back(key);
        times_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return keys_.size() >= count; });
    }
    std::vector<std::string> keys() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> keys_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// True once another connection holds the write lock of `file`.
bool write_locked(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return rc == SQLITE_BUSY;
}

class StorageEngineTest : public ::testing::Test {
protected:
    fs::path folder() const { return home.root() / "trademanager"; }
    fs::path shard_file(std::size_t shard) const { return folder() / ("shard_" + std::to_string(shard) + ".db"); }

    std::shared_ptr<StorageEngine> open(StorageOptions options = {}, Written* sink = nullptr) {
        options.folder = folder();
        if (!sink) sink = &written;
        options.on_written = [sink](const std::string& key, std::size_t) { sink->add(key); };
        auto engine = StorageEngine::open(options);
        if (!engine) ADD_FAILURE() << engine.error();
        return engine ? *engine : nullptr;
    }

    std::map<std::string, testing::ShardRow> rows(std::size_t shard) { return ShardReader(shard_file(shard)).rows(); }

    // A sqlite3 shell holding `shard` in a write transaction until its input is closed.
    std::unique_ptr<Child> lock_shard(std::size_t shard) {
        auto shell = std::make_unique<Child>("sqlite3", std::vector<std::string>{shard_file(shard).string()});
        shell->write("BEGIN EXCLUSIVE;\n");
        for (int i = 0; i < 3000 && !write_locked(shard_file(shard)); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(write_locked(shard_file(shard)));
        return shell;
    }

    TempHome home;
    Written written;
};

TEST_F(StorageEngineTest, FirstRunCreatesTheShardsAndLaterRunsKeepTheirRows) {
    {
        auto engine = open();
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->shard_count(), 10u);
        for (std::size_t shard = 0; shard < 10; ++shard) {
            ShardReader reader(shard_file(shard));
            EXPECT_EQ(reader.texts("SELECT name FROM sqlite_master ORDER BY name"),
                      (std::vector<std::string>{"idx_storage_updated_at", "sqlite_autoindex_storage_1", "storage"}));
            EXPECT_EQ(reader.texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        }
        ASSERT_TRUE(engine->store("history:4:1", bytes({1, 2, 3})));
        EXPECT_EQ(engine->writer().write_cycle(), 1u);
    }
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(rows(4).at("history:4:1").data, bytes({1, 2, 3}));
}

TEST_F(StorageEngineTest, RowsLandInTheirShardAndALaterStoreWins) {
    auto engine = open();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->store("history:12345:678", bytes({1})));
    ASSERT_TRUE(engine->store("history_update:12345:42", bytes({})));
    ASSERT_TRUE(engine->store("history", bytes({6})));  // hashed: shard 6
    EXPECT_EQ(engine->writer().write_cycle(), 3u);
    const auto first = rows(5).at("history:12345:678");

    ASSERT_TRUE(engine->store("history:12345:678", bytes({2, 2})));
    EXPECT_EQ(engine->writer().write_cycle(), 1u);

    const auto five = rows(5);
    ASSERT_EQ(five.size(), 2u);
    const auto& row = five.at("history:12345:678");
    EXPECT_EQ(row.data, bytes({2, 2}));
    EXPECT_EQ(row.created_at, row.updated_at);
    EXPECT_GT(row.updated_at, first.updated_at);
    EXPECT_EQ(five.at("history_update:12345:42").data, Bytes{});  // an empty record is an empty blob
    EXPECT_EQ(rows(6).count("history"), 1u);
    for (std::size_t shard : {0, 1, 2, 3, 4, 7, 8, 9}) EXPECT_TRUE(rows(shard).empty()) << shard;
}

TEST_F(StorageEngineTest, RecordThatCannotBeEncodedQueuesNothing) {
    auto engine = open();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->store("history:1:1", tl::make_unexpected(std::string("length overflow"))).error(),
              "Serialization error: length overflow");
    EXPECT_EQ(engine->writer().pending(), 0u);
}

TEST_F(StorageEngineTest, ShardThatCannotBeOpenedFailsTheBuild) {
    quintavo::testing::write_file(shard_file(3), "this is not a database file, not even close to one");
    auto engine = StorageEngine::open({.folder = folder()});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "Failed to create SQLite shard 3: Failed to create SQLite shard pool: file is not a database");

    quintavo::testing::write_file(home.root() / "blocked", "");
    engine = StorageEngine::open({.folder = home.root() / "blocked" / "trademanager"});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "Failed to create SQLite shard 0: Failed to create directory: Not a directory");
}

TEST_F(StorageEngineTest, CyclesTakeAtMostFiftyInQueueOrder) {
    auto engine = open();
    ASSERT_TRUE(engine);
    std::vector<std::string> queued;
    for (int i = 0; i < 120; ++i) {
        queued.push_back("history:" + std::to_string(i % 10) + ":" + std::to_string(i));
        engine->queue_storage_write(queued.back(), bytes({i}));
    }
    EXPECT_EQ(engine->writer().write_cycle(), 50u);
    EXPECT_EQ(engine->writer().write_cycle(), 50u);
    EXPECT_EQ(engine->writer().write_cycle(), 20u);
    EXPECT_EQ(engine->writer().write_cycle(), 0u);
    EXPECT_EQ(written.keys(), queued);
}

TEST_F(StorageEngineTest, WriterPausesAfterEveryCycle) {
    auto engine = open();
    ASSERT_TRUE(engine);
    for (int i = 0; i < 120; ++i) engine->queue_storage_write("k:" + std::to_string(i), bytes({i}));
    engine->start_storage_writer();
    ASSERT_TRUE(written.wait_for(120));
    const auto times = written.times();
    // 120 pairs go out as 50, 50 and 20, with 100 ms between the cycles.
    EXPECT_GE(times[50] - times[49], 99ms);
    EXPECT_GE(times[100] - times[99], 99ms);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(written.keys()[i], "k:" + std::to_string(i));
}

// A pair given up while the program runs is kept in the journal, with every
// later pair of its shard behind it, and the writer stores them in order
// once the shard is free; the other shards go on meanwhile.
TEST_F(StorageEngineTest, LockedShardGivesUpAPairToTheJournalAndStoresItOnceTheShardIsFree) {
    auto engine = open({.busy_timeout = 200ms, .flush_interval = 20ms});
    ASSERT_TRUE(engine);
    const auto shell = lock_shard(5);

    LogCapture log;
    ASSERT_TRUE(engine->store("history:5:1", bytes({1})));
    ASSERT_TRUE(engine->store("history:3:2", bytes({2})));
    engine->start_storage_writer();
    ASSERT_TRUE(written.wait_for(1));
    EXPECT_EQ(written.keys(), std::vector<std::string>{"history:3:2"});
    const fs::path journal = folder() / kJournalName;
    // One line for the pair, printed once when it is given up, after its retries.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "⚠️ Failed to store history:5:1 in SQLite shard 5: Failed to store in SQLite: database is locked",
                               "⚠️ History rows of SQLite shard 5 are kept in " + journal.string() +
                                   " until it can be written"}));
    // Appended once the cycle's writes are done.
    EXPECT_TRUE(quintavo::testing::eventually([&] { return fs::exists(journal); }, 5s));
    // Behind the kept pair, not before it: a later store under its key must still win.
    ASSERT_TRUE(engine->store("history:5:1", bytes({11})));
    ASSERT_TRUE(engine->store("history:4:3", bytes({3})));
    ASSERT_TRUE(written.wait_for(2));

    shell->close_stdin();  // the shell ends and its transaction with it
    EXPECT_EQ(shell->wait(), 0);
    ASSERT_TRUE(written.wait_for(3));
    // The journal's latest row under the key, once.
    EXPECT_EQ(written.keys(), (std::vector<std::string>{"history:3:2", "history:4:3", "history:5:1"}));
    EXPECT_EQ(rows(5).at("history:5:1").data, bytes({11}));
    // Done with once the last of its rows is written, just after the report.
    EXPECT_TRUE(quintavo::testing::eventually(
        [&] { return !fs::exists(journal) && !fs::exists(journal.string() + ".storing"); }, 5s));
    EXPECT_EQ(log.lines().back(), "📥 Storing 1 history rows kept in " + journal.string());
}

// A journal that cannot be taken back when the shard is free again (the file
// it moves to cannot be written) keeps its shard's later pairs behind it, so
// the older row it holds never wins over a newer one.
TEST_F(StorageEngineTest, AJournalThatCannotBeTakenBackKeepsItsShardsLaterPairsBehindIt) {
    const fs::path journal = folder() / kJournalName;
    const fs::path taken = journal.string() + ".storing";
    {
        auto engine = open({.busy_timeout = 100ms, .flush_interval = 10ms, .write_attempts = 1});
        ASSERT_TRUE(engine);
        auto shell = lock_shard(5);
        ASSERT_TRUE(engine->store("history:5:1", bytes({1})));
        engine->writer().write_cycle();
        ASSERT_TRUE(fs::exists(journal));
        shell->close_stdin();
        EXPECT_EQ(shell->wait(), 0);

        ASSERT_TRUE(fs::create_directory(taken));
        std::this_thread::sleep_for(150ms);  // past the wait before the journal is taken back
        ASSERT_TRUE(engine->store("history:5:1", bytes({11})));
        engine->writer().write_cycle();
        EXPECT_TRUE(written.keys().empty());
        fs::remove(taken);
        engine->close(1s);
    }
    auto engine = open();
    ASSERT_TRUE(engine);
    engine->writer().take_journal();
    engine->drain();
    EXPECT_EQ(rows(5).at("history:5:1").data, bytes({11}));
}

// A lock that ends within the retries costs the pair nothing, and the pair
// behind it waits its turn.
TEST_F(StorageEngineTest, WriteIsRetriedInPlaceBeforeTheNextPair) {
    auto engine = open({.busy_timeout = 200ms, .flush_interval = 20ms});
    ASSERT_TRUE(engine);
    const auto shell = lock_shard(5);

    LogCapture log;
    ASSERT_TRUE(engine->store("history:5:1", bytes({1})));
    ASSERT_TRUE(engine->store("history:3:2", bytes({2})));
    engine->start_storage_writer();
    std::this_thread::sleep_for(300ms);  // past the first attempt's busy timeout
    shell->close_stdin();
    EXPECT_EQ(shell->wait(), 0);
    ASSERT_TRUE(written.wait_for(2));
    EXPECT_EQ(written.keys(), (std::vector<std::string>{"history:5:1", "history:3:2"}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(rows(5).at("history:5:1").data, bytes({1}));
}

TEST_F(StorageEngineTest, DrainWritesEveryQueuedPairInOrder) {
    // A writer that is mid-cycle and one that is in a long pause: the drain
    // writes everything either way, and never interleaves with a cycle.
    for (auto pause : {0ms, 3600000ms}) {
        SCOPED_TRACE(pause.count());
        fs::remove_all(folder());
        Written seen;
        auto engine = open({.flush_interval = pause}, &seen);
        ASSERT_TRUE(engine);
        engine->start_storage_writer();
        std::this_thread::sleep_for(20ms);  // the first cycle has run
        std::vector<std::string> queued;
        for (int i = 0; i < 600; ++i) {
            queued.push_back("history_update:" + std::to_string(i % 10) + ":" + std::to_string(i));
            ASSERT_TRUE(engine->store(queued.back(), bytes({i})));
        }
        engine->drain();
        EXPECT_EQ(engine->writer().pending(), 0u);
        EXPECT_EQ(seen.keys(), queued);
        std::size_t total = 0;
        for (std::size_t shard = 0; shard < 10; ++shard) total += rows(shard).size();
        EXPECT_EQ(total, 600u);
    }
}

TEST_F(StorageEngineTest, OrderlyExitOfTheProcessLosesNoPair) {
    Child child(kHelper, {"store-and-drain", "3000"});
    EXPECT_EQ(child.read_line(), "drained");
    EXPECT_EQ(child.wait(), 0);
    std::size_t total = 0;
    const fs::path shards = home.documents() / "Quintavo" / "trademanager";
    for (std::size_t shard = 0; shard < 10; ++shard) {
        const auto found = ShardReader(shards / ("shard_" + std::to_string(shard) + ".db")).rows();
        for (const auto& [key, row] : found) EXPECT_EQ(shard_for_key(key), shard);
        total += found.size();
    }
    EXPECT_EQ(total, 3000u);
}

// A store that cannot be opened keeps what it is handed in memory and
// stores it once it can be opened, without another call.
TEST_F(StorageEngineTest, TheProgramsStoreIsBuiltOnceAndKeepsRowsUntilItCanBeOpened) {
    const fs::path file_in_the_way = home.documents() / "Quintavo";
    quintavo::testing::write_file(file_in_the_way, "a file where the folder should be");
    LogCapture log;
    HistoryStore store({.busy_timeout = 20ms, .flush_interval = 5ms});
    auto first = store.init_storage_cache();
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->store("history:2:9", bytes({9})));
    ASSERT_TRUE((*first)->store("history:2:9", bytes({10})));
    store.drain_storage_queue();  // cannot be written yet: returns
    EXPECT_EQ((*first)->writer().pending(), 2u);
    auto second = store.init_storage_cache();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());

    fs::remove(file_in_the_way);
    const fs::path shard = home.documents() / "Quintavo" / "trademanager" / "shard_2.db";
    ASSERT_TRUE(quintavo::testing::eventually([&] { return (*first)->writer().pending() == 0; }, 10s));
    EXPECT_EQ(ShardReader(shard).rows().at("history:2:9").data, bytes({10}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"⚠️ The history store cannot be opened yet: Failed to create SQLite shard 0: Failed "
                                        "to create directory: Not a directory: the rows handed over wait in memory",
                                        "📂 The history store in " + (home.documents() / "Quintavo" / "trademanager").string() +
                                            " is open: storing the 2 rows that waited"}));
}

}  // namespace
}  // namespace quintavo::history

namespace quintavo::history {
namespace {

// The exit with a shard another program holds locked: the close ends within
// its bound, what it could not write (and what is handed over after it)
// goes to the journal, and the next opening stores the journal first.
TEST_F(StorageEngineTest, ACloseHeldUpByALockKeepsTheRestForTheNextOpening) {
    const StorageOptions options{.folder = folder(), .close_limit = 500ms};
    const fs::path journal = folder() / kJournalName;
    {
        auto first_options = options;
        first_options.on_written = [this](const std::string& key, std::size_t) { written.add(key); };
        HistoryStore store(first_options);
        auto engine = store.init_storage_cache();
        ASSERT_TRUE(engine) << engine.error();
        const auto shell = lock_shard(5);

        LogCapture log;
        ASSERT_TRUE((*engine)->store("history:3:1", bytes({1})));
        ASSERT_TRUE(written.wait_for(1));
        // The writer is now held up in the first of these, for the 30 s busy timeout.
        for (int i = 2; i <= 4; ++i) ASSERT_TRUE((*engine)->store("history:5:" + std::to_string(i), bytes({i})));
        ASSERT_TRUE((*engine)->store("history:3:5", bytes({5})));
        std::this_thread::sleep_for(200ms);

        const auto start = std::chrono::steady_clock::now();
        store.close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // Handed over after the close: to the journal too, told once.
        ASSERT_TRUE((*engine)->store("history:3:6", bytes({6})));
        ASSERT_TRUE((*engine)->store("history:3:7", bytes({7})));
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "⚠️ 4 history rows could not be stored within 0.5 s at exit: kept for the next start",
                      "⚠️ History rows handed over after the store closed are kept in " + journal.string() +
                          " for the next start"}));
        shell->close_stdin();
        EXPECT_EQ(shell->wait(), 0);
    }
    EXPECT_EQ(written.keys(), std::vector<std::string>{"history:3:1"});
    // An append cut short by a crash spoils only its own line.
    {
        std::ofstream torn(journal, std::ios::app);
        torn << R"({"key":"history:3:8","da)";
    }
    {
        HistoryStore late(options);  // closed before it was ever opened
        late.close();
        ASSERT_TRUE(late.init_storage_cache().value()->store("history:3:9", bytes({9})));
    }

    Written again;
    auto replay_options = options;
    replay_options.on_written = [&again](const std::string& key, std::size_t) { again.add(key); };
    LogCapture log;
    HistoryStore next(replay_options);
    auto engine = next.init_storage_cache();
    ASSERT_TRUE(engine) << engine.error();
    ASSERT_TRUE((*engine)->store("history:3:10", bytes({10})));
    ASSERT_TRUE(again.wait_for(8));
    EXPECT_EQ(again.keys(), (std::vector<std::string>{"history:5:2", "history:5:3", "history:5:4", "history:3:5",
                                                      "history:3:6", "history:3:7", "history:3:9", "history:3:10"}));
    EXPECT_EQ(rows(5).at("history:5:4").data, bytes({4}));
    EXPECT_EQ(rows(3).size(), 6u);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(journal.string() + ".storing"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "⚠️ Skipped 1 damaged lines of " + journal.string() + ".storing: kept in " +
                                   journal.string() + ".damaged",
                               "📥 Storing 7 history rows an earlier exit kept in " + journal.string()}));
}

// A second request to end the program during the exit: the close stops
// waiting for the locked shard at once, and what is left is kept.
TEST_F(StorageEngineTest, ACloseCutShortKeepsWhatIsLeftAtOnce) {
    const StorageOptions options{.folder = folder(), .close_limit = 20s};
    {
        HistoryStore store(options);
        auto engine = store.init_storage_cache();
        ASSERT_TRUE(engine) << engine.error();
        const auto shell = lock_shard(5);
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE((*engine)->store("history:5:" + std::to_string(i), bytes({i})));
        std::this_thread::sleep_for(100ms);

        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        std::thread second([&] {
            std::this_thread::sleep_for(300ms);
            store.cut_short();
        });
        store.close();
        second.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "⚠️ 3 history rows could not be stored before a second signal at exit: kept for the next start"});
        shell->close_stdin();
        EXPECT_EQ(shell->wait(), 0);
    }  // the folder is the next store's once this one is gone

    HistoryStore next({.folder = folder(), .on_written = [this](const std::string& key, std::size_t) { written.add(key); }});
    ASSERT_TRUE(next.init_storage_cache());
    ASSERT_TRUE(written.wait_for(3));
    EXPECT_EQ(written.keys(), (std::vector<std::string>{"history:5:1", "history:5:2", "history:5:3"}));
}

// The wait for a locked shard from the setting: whole milliseconds within
// its bounds; anything else keeps 30 s with one line.
TEST(StorageSettings, TheBusyTimeoutIsTakenOnlyWithinItsBounds) {
    struct Case {
        const char* text;  // null: unset
        std::chrono::milliseconds expected;
        bool told;
    };
    const std::chrono::milliseconds fallback = std::chrono::seconds(30);
    for (const Case& c : {Case{nullptr, fallback, false}, Case{"", fallback, false}, Case{"1", std::chrono::milliseconds(1), false},
                          Case{"200", std::chrono::milliseconds(200), false},
                          Case{"3600000", std::chrono::milliseconds(3'600'000), false}, Case{"0", fallback, true},
                          Case{"3600001", fallback, true}, Case{"-5", fallback, true}, Case{"2s", fallback, true},
                          Case{"99999999999999999999", fallback, true}}) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        if (c.text) ::setenv(kBusyTimeoutVariable, c.text, 1);
        else ::unsetenv(kBusyTimeoutVariable);
        testing::LogCapture log;
        EXPECT_EQ(storage_options_from_settings().busy_timeout, c.expected);
        EXPECT_EQ(log.contains(kBusyTimeoutVariable), c.told);
    }
    ::unsetenv(kBusyTimeoutVariable);
}

}  // namespace
}  // namespace quintavo::history
