// The history store over time, against a model: rows handed over in random
// order under keys that repeat, shards locked and let go by another
// connection, restarts, an exit that overlaps the next start (a second store
// on the folder), a store process killed at any point of its take-back, a
// journal that cannot be taken back at start or while running, damaged
// journal lines and a full disk. The witness is the shards' own: a trigger
// in every shard logs each row as it reaches it. After every step no key's
// logged values ever go down (no older row over a newer one) and, unless a
// process was killed since, no value reaches a shard twice; whenever every
// obstacle is gone and the writer has caught up, the shards hold exactly
// the model, the latest value handed over under each key.
//
// Seeds and lengths: support/session_seeds.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "account/trademanager/storage/storage_engine.h"
#include "storage/child.h"
#include "storage/shard_reader.h"
#include "support/session_seeds.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::history::history_session_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quintavo::testing::kHelper;

fs::path shard_file(const fs::path& folder, std::size_t shard) {
    return folder / ("shard_" + std::to_string(shard) + ".db");
}

// Another program's write transaction on one shard.
class Lock {
public:
    explicit Lock(const fs::path& file) {
        sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db_, 5000);
        held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Lock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
    bool held() const { return held_; }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

Bytes encode(std::uint64_t value) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

std::uint64_t decode(const void* blob, int size) {
    std::uint64_t value = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(blob);
    for (int i = 0; i < std::min(size, 8); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

// The shards made before the store first opens them, each with a log of
// every row that reaches it: the store's own statements leave both alone.
void make_witnessed_shards(const fs::path& folder) {
    fs::create_directories(folder);
    for (std::size_t shard = 0; shard < kShardCount; ++shard) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(shard_file(folder, shard).c_str(), &db), SQLITE_OK);
        const char* sql = R"(
            PRAGMA journal_mode = WAL;
            CREATE TABLE storage (key TEXT PRIMARY KEY, data BLOB NOT NULL,
                                  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
            CREATE TABLE witness (n INTEGER PRIMARY KEY, key TEXT NOT NULL, data BLOB NOT NULL);
            CREATE TRIGGER witness_insert AFTER INSERT ON storage
            BEGIN INSERT INTO witness (key, data) VALUES (new.key, new.data); END;)";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
}

// Each (key, value) the witness logged after `after`, in the order it was logged.
struct Logged {
    std::int64_t n;
    std::string key;
    std::uint64_t value;
};
std::vector<Logged> witnessed(const fs::path& file, std::int64_t after) {
    std::vector<Logged> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT n, key, data FROM witness WHERE n > ? ORDER BY n", -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, after);
        while (sqlite3_step(s) == SQLITE_ROW)
            out.push_back({sqlite3_column_int64(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                           decode(sqlite3_column_blob(s, 2), sqlite3_column_bytes(s, 2))});
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
    sqlite3_close_v2(db);
    return out;
}

// Lines another build, a torn append or another program left in the journal.
const std::vector<std::string> kDamage = {R"({"key":"history:1:7","da)", R"({"k":"history:2:3","v":"0a"})",
                                          "eyJrZXkiOiJoaXN0b3J5OjA6MSJ9"};

class Session {
public:
    Session(const fs::path& folder, std::uint64_t seed, bool small_disk, const testing::LogCapture& log)
        : folder_(folder), journal_(folder / kJournalName), random_(seed), small_disk_(small_disk), log_(log) {}

    void run(std::size_t steps) {
        ASSERT_NO_FATAL_FAILURE(make_witnessed_shards(folder_));
        open();
        for (std::size_t step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int pick = static_cast<int>(random_() % 100);
            if (pick < 40) store();
            else if (pick < 47) std::this_thread::sleep_for(std::chrono::milliseconds(5 + random_() % 40));
            else if (pick < 56) lock(random_() % 3);
            else if (pick < 63) unlock();
            else if (pick < 69) restart();
            else if (pick < 74) overlapping_restart();
            else if (pick < 79) kill_during_take_back();
            else if (pick < 83) obstruct();
            else if (pick < 85) clear_obstruction();
            else if (pick < 88) damage();
            else if (pick < 93) fill_disk();
            else settle();
            check_witness();
        }
        settle();
        // A last start takes every damaged line beside the journal.
        restart();
        settle();
        store_->close();
        check_damage_kept();
    }

private:
    StorageOptions options() { return {.folder = folder_, .busy_timeout = 20ms, .flush_interval = 2ms, .close_limit = 40ms}; }

    void open() {
        store_ = std::make_unique<HistoryStore>(options());
        auto engine = store_->init_storage_cache();
        ASSERT_TRUE(engine) << engine.error();
        engine_ = *engine;
    }

    void close() {
        // Rows the disk cannot take at the exit are lost, as the exit's line
        // says: the model keeps to exits with room.
        empty_disk();
        store_->close();
        engine_.reset();
        store_.reset();
    }

    // Keys repeat, so a later row must win over a replayed earlier one; the
    // shards are those of accounts 0 to 2.
    void store() {
        const std::string key = "history:" + std::to_string(random_() % 3) + ":" + std::to_string(random_() % 40);
        const auto value = ++next_value_;
        ASSERT_TRUE(engine_->store(key, encode(value)));
        latest_[key] = value;
    }

    void lock(std::size_t shard) {
        if (locks_.count(shard)) return;
        auto held = std::make_unique<Lock>(shard_file(folder_, shard));
        ASSERT_TRUE(held->held());
        locks_[shard] = std::move(held);
    }

    void unlock() {
        if (locks_.empty()) return;
        auto it = locks_.begin();
        std::advance(it, static_cast<long>(random_() % locks_.size()));
        locks_.erase(it);
    }

    void restart() {
        close();
        open();
    }

    // The next start comes up while the last exit still writes: it waits for
    // the folder, holding what it is handed meanwhile. As in the program,
    // where a start comes up only once the one before it has shown its
    // window, the running store has the folder by then: a store that exits
    // before it ever got the folder, while a newer one takes it first, loses
    // what it held, and its exit's line says so.
    void overlapping_restart() {
        ASSERT_TRUE(testing::eventually([&] { return engine_->writer().is_open(); }, 10s));
        empty_disk();
        auto old_store = std::move(store_);
        engine_.reset();
        std::thread exiting([&old_store] {
            old_store->close();
            old_store.reset();
        });
        open();
        const auto handed = random_() % 4;
        for (std::uint64_t i = 0; i < handed; ++i) store();
        exiting.join();
    }

    // Another process takes the journal back and is killed at a random
    // moment of it: before, while it stores or journals rows again, or after.
    void kill_during_take_back() {
        close();
        {
            testing::Child child(kHelper, {"take-back", folder_.string(), "20", "2"});
            EXPECT_EQ(child.read_line(), "opening");
            std::this_thread::sleep_for(std::chrono::microseconds(random_() % 30000));
            child.kill_hard();
            child.wait();
        }
        killed_below_ = next_value_ + 1;
        open();
    }

    // A folder where the journal is moved to take it back.
    void obstruct() {
        const fs::path taken = journal_.string() + kTakenSuffix;
        std::error_code ec;
        if (!fs::exists(taken, ec)) fs::create_directory(taken, ec);
    }

    void clear_obstruction() {
        const fs::path taken = journal_.string() + kTakenSuffix;
        std::error_code ec;
        if (fs::is_directory(taken, ec)) fs::remove(taken, ec);
    }

    // Appended under the journal's lock, as another writer of it would.
    void damage() {
        if (full_) return;
        const std::string& line = kDamage[random_() % kDamage.size()];
        const int fd = ::open(journal_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::flock(fd, LOCK_EX);
        char last = '\n';
        if (const off_t size = ::lseek(fd, 0, SEEK_END); size > 0) (void)::pread(fd, &last, 1, size - 1);
        const std::string text = (last == '\n' ? "" : "\n") + line + "\n";
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        damaged_.insert(line);
    }

    void fill_disk() {
        if (!small_disk_ || full_) return;
        struct statvfs info {};
        ASSERT_EQ(::statvfs(folder_.c_str(), &info), 0);
        std::ofstream out(folder_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (std::uint64_t n = 0; n < std::uint64_t{info.f_bavail} * info.f_frsize && out; n += block.size())
            out.write(block.data(), block.size());
        full_ = true;
    }

    void empty_disk() {
        if (!full_) return;
        fs::remove(folder_ / "filler");
        full_ = false;
    }

    // Every obstacle gone and the writer caught up: the shards are the model.
    void settle() {
        locks_.clear();
        clear_obstruction();
        empty_disk();
        std::map<std::string, std::uint64_t> stored;
        const bool caught_up = testing::eventually(
            [&] {
                std::this_thread::sleep_for(5ms);
                stored.clear();
                for (std::size_t shard = 0; shard < kShardCount; ++shard)
                    for (const auto& [key, row] : testing::ShardReader(shard_file(folder_, shard)).rows())
                        stored[key] = decode(row.data.data(), static_cast<int>(row.data.size()));
                return stored == latest_;
            },
            10s);
        EXPECT_TRUE(caught_up) << "stored " << stored.size() << " keys of " << latest_.size();
        EXPECT_EQ(stored, latest_);
    }

    void check_witness() {
        for (std::size_t shard = 0; shard < kShardCount; ++shard) {
            for (const Logged& row : witnessed(shard_file(folder_, shard), logged_up_to_[shard])) {
                logged_up_to_[shard] = row.n;
                auto& last = last_logged_[row.key];
                ASSERT_GE(row.value, last) << row.key << ": " << row.value << " reached the shard after " << last;
                last = row.value;
                if (++times_logged_[row.value] > 1) {
                    ASSERT_LT(row.value, killed_below_) << row.key << ": " << row.value << " reached the shard twice";
                }
            }
        }
    }

    // Unless a full disk kept the copy from being made, which its line says.
    void check_damage_kept() {
        const auto copy_lost = log_.lines_with(journal_.string() + kTakenSuffix + ": ");
        if (std::any_of(copy_lost.begin(), copy_lost.end(),
                        [](const std::string& line) { return line.ends_with(" lost: No space left on device"); }))
            return;
        std::ifstream in(journal_.string() + kDamagedSuffix);
        std::set<std::string> kept;
        for (std::string line; std::getline(in, line);) kept.insert(line);
        for (const auto& line : damaged_) EXPECT_TRUE(kept.count(line)) << line;
    }

    const fs::path folder_;
    const fs::path journal_;
    std::mt19937_64 random_;
    const bool small_disk_;
    const testing::LogCapture& log_;
    bool full_ = false;
    std::unique_ptr<HistoryStore> store_;
    std::shared_ptr<StorageEngine> engine_;
    std::map<std::size_t, std::unique_ptr<Lock>> locks_;
    std::map<std::string, std::uint64_t> latest_;
    std::uint64_t next_value_ = 0;
    std::uint64_t killed_below_ = 0;  // values handed over before the last kill may be stored twice
    std::map<std::size_t, std::int64_t> logged_up_to_;
    std::map<std::string, std::uint64_t> last_logged_;
    std::map<std::uint64_t, int> times_logged_;
    std::set<std::string> damaged_;
};

TEST(HistorySession, EveryRowIsStoredOnceAndTheLatestWinsThroughLocksAndRestarts) {
    quintavo::testing::LogCapture log;
    for (const auto& run : quintavo::testing::session_runs(3, 120)) {
        if (::testing::Test::HasFailure()) break;
        SCOPED_TRACE(run.replay);
        quintavo::testing::TempHome home;
        const fs::path folder = home.root() / "trademanager";
        fs::create_directories(folder);
        // A small file system of its own, where it can be had, for the full disk.
        const bool small_disk = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") == 0;
        Session(folder, run.seed, small_disk, log).run(run.steps);
        if (small_disk) ::umount2(folder.c_str(), MNT_DETACH);
    }
    // The sessions reach what they are for: rows given up while running.
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find(" until it can be written") != std::string::npos; }));
}

}  // namespace
}  // namespace quintavo::history::history_session_test
