// The journal taken back: whatever order its files hold a key's rows in
// (a start killed while it journaled them again leaves a copy of a prefix
// behind the whole), the row with the highest number wins; lines that cannot
// be read are kept beside it, within a bound; and one store at a time owns
// the folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/trademanager/storage/storage_engine.h"
#include "storage/shard_reader.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::history {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quintavo::testing::LogCapture;
using quintavo::testing::ShardReader;
using quintavo::testing::TempHome;

// A journal line as the store writes it; `seq` 0 leaves the number out, as
// an older build did.
std::string line(const std::string& key, int value, std::uint64_t seq) {
    const std::string hex = fmt::format("{:02x}", value);
    if (seq == 0) return R"({"key":")" + key + R"(","data":")" + hex + "\"}\n";
    return R"({"key":")" + key + R"(","data":")" + hex + R"(","seq":)" + std::to_string(seq) + "}\n";
}

class HistoryReplay : public ::testing::Test {
protected:
    fs::path folder() const { return home.root() / "trademanager"; }
    fs::path journal() const { return folder() / kJournalName; }
    fs::path taken() const { return journal().string() + kTakenSuffix; }
    fs::path damaged() const { return journal().string() + kDamagedSuffix; }

    void write(const fs::path& file, const std::string& text) {
        fs::create_directories(folder());
        std::ofstream(file, std::ios::binary | std::ios::app) << text;
    }

    // What a start stores of the journal files as they are.
    std::map<std::string, int> stored_after_a_start() {
        auto engine = StorageEngine::open({.folder = folder()});
        EXPECT_TRUE(engine) << engine.error();
        if (!engine) return {};
        (*engine)->writer().take_journal();
        (*engine)->drain();
        std::map<std::string, int> out;
        for (std::size_t shard = 0; shard < kShardCount; ++shard)
            for (const auto& [key, row] : ShardReader(folder() / ("shard_" + std::to_string(shard) + ".db")).rows())
                out[key] = row.data.at(0);
        return out;
    }

    TempHome home;
};

TEST_F(HistoryReplay, TheRowWithTheHighestNumberWinsWhateverTheOrderOfTheFiles) {
    struct Case {
        const char* name;
        std::string taken, journal;
        std::map<std::string, int> stored;
    };
    const std::vector<Case> cases = {
        // Killed while journaling again: the journal holds a copy of the
        // taken file's first rows, the older ones.
        {"a prefix journaled again", line("history:1:1", 1, 10) + line("history:1:2", 2, 11) + line("history:1:1", 3, 12),
         line("history:1:1", 1, 10) + line("history:1:2", 2, 11), {{"history:1:1", 3}, {"history:1:2", 2}}},
        {"newer rows journaled behind a taken file", line("history:1:1", 1, 10),
         line("history:1:1", 4, 20) + line("history:2:1", 5, 21), {{"history:1:1", 4}, {"history:2:1", 5}}},
        {"numbers out of line order", line("history:1:1", 9, 30) + line("history:1:1", 8, 29), "",
         {{"history:1:1", 9}}},
        {"an older build's lines before numbered ones", line("history:1:1", 6, 0) + line("history:1:1", 7, 0),
         line("history:1:1", 1, 5), {{"history:1:1", 1}}},
        {"an older build's lines alone: the last wins", "", line("history:3:1", 6, 0) + line("history:3:1", 7, 0),
         {{"history:3:1", 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        if (!c.taken.empty()) write(taken(), c.taken);
        if (!c.journal.empty()) write(journal(), c.journal);
        EXPECT_EQ(stored_after_a_start(), c.stored);
        EXPECT_FALSE(fs::exists(journal()));
        EXPECT_FALSE(fs::exists(taken()));
    }
}

// A torn line, another layout, base64, a number that is not one, data that
// is not hex: each kept, byte for byte, beside the journal, and the line
// names where.
TEST_F(HistoryReplay, DamagedLinesAreKeptBesideTheJournal) {
    const std::vector<std::string> damage = {
        R"({"key":"history:1:7","da)", R"({"k":"history:2:3","v":"0a"})", "eyJrZXkiOiJoaXN0b3J5OjA6MSJ9",
        R"({"key":"history:1:8","data":"0a","seq":-3})", R"({"key":"history:1:9","data":"zz","seq":4})",
        R"({"key":"history:1:9","data":"0a","seq":4,"more":1})"};
    std::string text = line("history:1:1", 1, 1);
    for (const auto& d : damage) text += d + "\n";
    write(journal(), text + line("history:1:2", 2, 2));
    LogCapture log;
    EXPECT_EQ(stored_after_a_start(), (std::map<std::string, int>{{"history:1:1", 1}, {"history:1:2", 2}}));
    EXPECT_EQ(quintavo::testing::read_file(damaged()), [&] {
        std::string kept;
        for (const auto& d : damage) kept += d + "\n";
        return kept;
    }());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               fmt::format("⚠️ Skipped 6 damaged lines of {}: kept in {}", taken().string(),
                                           damaged().string()),
                               "📥 Storing 2 history rows an earlier exit kept in " + journal().string()}));
}

// Beside the journal only up to the bound: what does not fit is lost, and
// the line says so.
TEST_F(HistoryReplay, DamagedLinesBeyondTheBoundAreCountedLost) {
    write(damaged(), "");
    const std::string torn = R"({"key":"history:1:7","da)";
    ASSERT_EQ(::truncate(damaged().c_str(), static_cast<off_t>(kDamagedLimit - torn.size())), 0);  // one byte short
    write(journal(), torn + "\n" + line("history:1:2", 2, 2));
    LogCapture log;
    EXPECT_EQ(stored_after_a_start(), (std::map<std::string, int>{{"history:1:2", 2}}));
    EXPECT_EQ(fs::file_size(damaged()), kDamagedLimit - torn.size());
    EXPECT_EQ(log.lines().at(0), fmt::format("⚠️ Skipped 1 damaged lines of {}: 0 kept in {}, 1 lost: it is at its bound of 64 MiB",
                                             taken().string(), damaged().string()));
}

// A line of the journal longer than the pieces it is read in, and many of
// them: read whole.
TEST_F(HistoryReplay, LinesLongerThanAReadPieceAreReadWhole) {
    constexpr std::size_t kBytes = 3 << 20;  // three pieces' worth of hex
    std::string text;
    for (int i = 0; i < 3; ++i)
        text += R"({"key":"history:4:)" + std::to_string(i) + R"(","data":")" + std::string(kBytes * 2, '5') +
                R"(","seq":)" + std::to_string(i + 1) + "}\n";
    write(journal(), text);
    auto engine = StorageEngine::open({.folder = folder()});
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)->writer().take_journal(), 3u);
    (*engine)->drain();
    const auto rows = ShardReader(folder() / "shard_4.db").rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at("history:4:2").data, Bytes(kBytes, 0x55));
}

// Another connection's write transaction on a shard, from `begin` to
// `end` (or its destruction), on whichever thread calls them.
class ShardWriteLock {
public:
    explicit ShardWriteLock(const fs::path& file) {
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~ShardWriteLock() {
        end();
        sqlite3_close_v2(db_);
    }
    ShardWriteLock(const ShardWriteLock&) = delete;
    ShardWriteLock& operator=(const ShardWriteLock&) = delete;

    void begin() { held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
    bool held() const { return held_; }
    void end() {
        if (held_.exchange(false)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    sqlite3* db_ = nullptr;
    std::atomic<bool> held_{false};
};

// One store owns the folder: a second cannot open it while the first
// lives, says why, and opens it once the first is gone.
TEST_F(HistoryReplay, ASecondStoreOnTheFolderWaitsForTheFirst) {
    auto first = StorageEngine::open({.folder = folder()});
    ASSERT_TRUE(first) << first.error();
    auto second = StorageEngine::open({.folder = folder()});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "The history folder " + folder().string() + " is in use by another program");

    // The program's store holds what it is handed and stores it, after the
    // first's journal, once the first has gone.
    ASSERT_TRUE((*first)->store("history:5:1", Bytes{1}));
    (*first)->close(0ms);  // the row goes to the journal
    LogCapture log;
    // Once the journal's row is written the shard is held a while, so the
    // newer row is still being written when the test looks.
    ShardWriteLock held(folder() / "shard_5.db");
    std::atomic<bool> first_write{true};
    HistoryStore waiting({.folder = folder(), .busy_timeout = 10s, .flush_interval = 5ms,
                          .on_written = [&](const std::string&, std::size_t) {
                              if (first_write.exchange(false)) held.begin();
                          }});
    auto engine = waiting.init_storage_cache();
    ASSERT_TRUE(engine);
    ASSERT_TRUE((*engine)->store("history:5:1", Bytes{2}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ((*engine)->writer().pending(), 1u);
    first->reset();
    ASSERT_TRUE(quintavo::testing::eventually([&] { return held.held(); }, 10s));
    std::this_thread::sleep_for(50ms);  // the writer takes the newer row and waits on the shard
    // Pending until it is committed: none pending means the shard has it.
    EXPECT_EQ((*engine)->writer().pending(), 1u);
    EXPECT_EQ(ShardReader(folder() / "shard_5.db").rows().at("history:5:1").data, Bytes{1});
    held.end();
    ASSERT_TRUE(quintavo::testing::eventually([&] { return (*engine)->writer().pending() == 0; }, 10s));
    EXPECT_EQ(ShardReader(folder() / "shard_5.db").rows().at("history:5:1").data, Bytes{2});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "⚠️ The history store cannot be opened yet: The history folder " + folder().string() +
                                   " is in use by another program: the rows handed over wait in memory",
                               "📂 The history store in " + folder().string() + " is open: storing the 1 rows that waited",
                               "📥 Storing 1 history rows an earlier exit kept in " + journal().string()}));
}

// A store whose shards cannot be opened never read the journal, yet its
// exit appends to it: its rows are still numbered above the journal's, also
// when those were numbered by a clock that has since been set back.
TEST_F(HistoryReplay, RowsAStoreThatNeverOpenedJournalsAtExitWinOverTheJournals) {
    const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                           .count();
    write(journal(), line("history:1:1", 1, static_cast<std::uint64_t>(ahead)));
    fs::create_directories(folder() / "shard_0.db");  // no shard can be opened
    {
        HistoryStore store({.folder = folder(), .close_limit = 0ms});
        auto engine = store.init_storage_cache();
        ASSERT_TRUE(engine);
        ASSERT_TRUE((*engine)->store("history:1:1", Bytes{2}));
        store.close();
    }
    fs::remove(folder() / "shard_0.db");
    EXPECT_EQ(stored_after_a_start(), (std::map<std::string, int>{{"history:1:1", 2}}));
}

// Memory is all a store that cannot be opened has: beyond its bound rows
// are lost, said once, and counted by the exit.
TEST_F(HistoryReplay, AStoreThatCannotBeOpenedHoldsRowsUpToItsBound) {
    quintavo::testing::write_file(home.root() / "blocked", "");
    LogCapture log;
    HistoryStore store({.folder = home.root() / "blocked" / "trademanager", .close_limit = 0ms, .held_limit = 3});
    auto engine = store.init_storage_cache();
    ASSERT_TRUE(engine);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*engine)->store("history:1:" + std::to_string(i), Bytes{1}));
    EXPECT_EQ((*engine)->writer().pending(), 3u);
    store.close();
    const auto lines = log.lines();
    const fs::path journal = home.root() / "blocked" / "trademanager" / kJournalName;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "⚠️ The history store cannot be opened yet: Failed to create SQLite shard 0: Failed to create "
                         "directory: Not a directory: the rows handed over wait in memory",
                         "❌ 3 history rows wait in memory for the store to open, as many as it keeps: later rows are "
                         "lost until it opens",
                         "❌ Could not keep 3 history rows in " + journal.string() +
                             ": Failed to create SQLite shard 0: Failed to create directory: Not a directory",
                         "⚠️ 5 history rows could not be stored within 0 s at exit: 0 kept for the next start, 5 lost"}));
}

}  // namespace
}  // namespace quintavo::history
