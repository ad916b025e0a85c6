// The history store over time, against a model: rows handed over in random
// order under keys that repeat, shards locked and let go by another
// connection, exits and restarts. After every step nothing is stored twice
// and nothing stored is older than the model's; whenever every shard is free
// and the writer has caught up, the shards hold exactly the model: every
// row handed over is written once, the latest under each key wins.
//
// Seeds and lengths: support/session_seeds.h.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "account/trademanager/storage/storage_engine.h"
#include "storage/shard_reader.h"
#include "support/session_seeds.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::history {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// What every write reported, across restarts.
struct Writes {
    std::mutex mutex;
    std::map<std::string, std::size_t> count;  // by key
};

class Session {
public:
    Session(const fs::path& folder, std::uint64_t seed) : folder_(folder), random_(seed) {}

    void run(std::size_t steps) {
        open();
        for (std::size_t step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int pick = static_cast<int>(random_() % 100);
            if (pick < 50) store();
            else if (pick < 62) std::this_thread::sleep_for(std::chrono::milliseconds(10 + random_() % 70));
            else if (pick < 74) lock(random_() % 3);
            else if (pick < 84) unlock();
            else if (pick < 92) restart();
            else settle();
            check_written_at_most_once();
        }
        settle();
        store_->close();
    }

private:
    StorageOptions options() {
        return {.folder = folder_,
                .busy_timeout = 20ms,
                .flush_interval = 2ms,
                .close_limit = 40ms,
                .on_written = [w = writes_](const std::string& key, std::size_t) {
                    std::lock_guard lock(w->mutex);
                    ++w->count[key];
                }};
    }

    void open() {
        store_ = std::make_unique<HistoryStore>(options());
        auto engine = store_->init_storage_cache();
        ASSERT_TRUE(engine) << engine.error();
        engine_ = *engine;
    }

    // Keys repeat, so a later row must win over a replayed earlier one; the
    // shards are those of accounts 0 to 2.
    void store() {
        const std::string key = "history:" + std::to_string(random_() % 3) + ":" + std::to_string(random_() % 40);
        const auto value = ++next_value_;
        ASSERT_TRUE(engine_->store(key, Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}));
        latest_[key] = value;
        ++handed_[key];
    }

    void lock(std::size_t shard) {
        if (locks_.count(shard)) return;
        auto held = std::make_unique<Lock>(folder_ / ("shard_" + std::to_string(shard) + ".db"));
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
        store_->close();
        engine_.reset();
        open();
    }

    // Every shard free and the writer caught up: the shards are the model.
    void settle() {
        locks_.clear();
        const bool caught_up = testing::eventually(
            [&] {
                std::this_thread::sleep_for(5ms);
                std::lock_guard lock(writes_->mutex);
                return writes_->count == handed_;
            },
            10s);
        {
            std::lock_guard lock(writes_->mutex);
            ASSERT_TRUE(caught_up) << "written " << writes_->count.size() << " keys of " << handed_.size();
        }
        std::map<std::string, std::uint64_t> stored;
        for (int shard = 0; shard < 10; ++shard)
            for (const auto& [key, row] : testing::ShardReader(folder_ / ("shard_" + std::to_string(shard) + ".db")).rows())
                stored[key] = row.data.at(0) | static_cast<std::uint64_t>(row.data.at(1)) << 8;
        std::map<std::string, std::uint64_t> expected;
        for (const auto& [key, value] : latest_) expected[key] = value & 0xffff;
        EXPECT_EQ(stored, expected);
    }

    void check_written_at_most_once() {
        std::lock_guard lock(writes_->mutex);
        for (const auto& [key, n] : writes_->count)
            ASSERT_LE(n, handed_[key]) << key << " written more often than handed over";
    }

    const fs::path folder_;
    std::mt19937_64 random_;
    std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
    std::unique_ptr<HistoryStore> store_;
    std::shared_ptr<StorageEngine> engine_;
    std::map<std::size_t, std::unique_ptr<Lock>> locks_;
    std::map<std::string, std::uint64_t> latest_;
    std::map<std::string, std::size_t> handed_;
    std::uint64_t next_value_ = 0;
};

TEST(HistorySession, EveryRowIsStoredOnceAndTheLatestWinsThroughLocksAndRestarts) {
    quintavo::testing::LogCapture log;
    for (const auto& run : quintavo::testing::session_runs(3, 120)) {
        if (::testing::Test::HasFailure()) break;
        SCOPED_TRACE(run.replay);
        quintavo::testing::TempHome home;
        Session(home.root() / "trademanager", run.seed).run(run.steps);
    }
    // The sessions reach what they are for: rows given up while running.
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find(" until it can be written") != std::string::npos; }));
}

}  // namespace
}  // namespace quintavo::history
