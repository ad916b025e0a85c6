// Saves that must survive a crash or a concurrent save of the same file,
// and a history writer killed mid-write.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/runtime.h"

#include "account/trademanager/storage/history_storage.h"
#include "storage/candle_format.h"
#include "storage/chart_data_storage.h"
#include "storage/file_io.h"
#include "storage/child.h"
#include "storage/shard_reader.h"
#include "support/temp_home.h"

namespace quintavo::storage {
namespace {
namespace fs = std::filesystem;
using quintavo::testing::Child;
using quintavo::testing::kHelper;
using quintavo::testing::read_file;
using quintavo::testing::ShardReader;
using quintavo::testing::TempHome;

// Waits for the next change the kernel reports in a folder: a file made or
// written there. A save's first write is what the kill must interrupt.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY);
    }
    ~FolderWatch() { ::close(fd_); }
    bool next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        char buf[4096];
        return ::read(fd_, buf, sizeof buf) > 0;
    }

private:
    int fd_;
};

TEST(TornCandleFileTest, KilledSaveLeavesAWholeFile) {
    TempHome home;
    constexpr std::size_t kCount = 50000;
    const fs::path file = home.documents() / "Quintavo/cache/binance/History/BTCUSDT_M1.csv";
    std::vector<Candle> old(kCount);
    for (std::size_t i = 0; i < kCount; ++i) old[i] = {static_cast<std::int64_t>(i) * 60000, -1, -1, -1, -1, -1};
    FileLocks locks;
    ASSERT_TRUE(write_candle_file_sync(locks, "binance", "BTCUSDT", "1m", old));

    std::set<double> seen;
    const int delays_us[] = {0, 0, 100, 300, 1000, 3000};
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Child child(kHelper, {"save-loop", "BTCUSDT", "1m", std::to_string(kCount)});
        // Every other round lets one save through first, so the file does change.
        if (round % 2 == 1) {
            ASSERT_TRUE(child.read_line());
        }
        FolderWatch watch(file.parent_path());
        ASSERT_TRUE(watch.next());  // the save has begun writing
        std::this_thread::sleep_for(std::chrono::microseconds(delays_us[round % 6]));
        child.kill_hard();
        child.wait();

        const auto candles = parse_candles(read_file(file));
        ASSERT_EQ(candles.size(), kCount);
        // Every candle comes from the same save: the file is one whole version.
        for (const Candle& c : candles) ASSERT_EQ(c.open, candles.front().open);
        seen.insert(candles.front().open);
    }
    EXPECT_GE(seen.size(), 2u);  // some rounds did replace the file
}

TEST(TornCandleFileTest, ConcurrentSavesOfOneFileLoseNoCandle) {
    TempHome home;
    constexpr int kThreads = 8;
    constexpr int kSaves = 20;
    constexpr int kPerSave = 50;
    // One table for every saver, as the program shares the one start-up makes.
    const auto locks = std::make_shared<FileLocks>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, locks] {
            for (int s = 0; s < kSaves; ++s) {
                std::vector<Candle> candles;
                for (int i = 0; i < kPerSave; ++i) {
                    const std::int64_t ts = ((t * kSaves + s) * kPerSave + i) * 1000;
                    candles.push_back({ts, 1.0 * t, 1, 1, 1, 1});
                }
                // Half the savers go through the task form on the runtime.
                if (t % 2 == 0) {
                    ASSERT_TRUE(store_candles_sync(*locks, "binance", "ETHUSDT", "5m", candles, "recent"));
                } else {
                    ASSERT_TRUE(async::block_on(async::runtime(),
                                                store_candles(locks, "binance", "ETHUSDT", "5m", candles, "recent")));
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto candles = read_candle_file_sync("binance", "ETHUSDT", "5m");
    ASSERT_TRUE(candles);
    ASSERT_EQ(candles->size(), static_cast<std::size_t>(kThreads * kSaves * kPerSave));
    for (std::size_t i = 0; i < candles->size(); ++i) ASSERT_EQ((*candles)[i].timestamp, static_cast<std::int64_t>(i) * 1000);
}

TEST(KilledHistoryWriterTest, ReopenedShardsAreWholeAndKeepEveryAcknowledgedPair) {
    TempHome home;
    const fs::path folder = home.root() / "shards";
    // No pause between cycles, so the kill lands among the writes.
    Child child(kHelper, {"history", folder.string(), "20000", "0"});
    ASSERT_EQ(child.read_line(), "queued");
    std::vector<std::string> acknowledged;
    while (acknowledged.size() < 2000) {
        const auto line = child.read_line();
        ASSERT_TRUE(line);
        ASSERT_EQ(line->rfind("written ", 0), 0u) << *line;
        acknowledged.push_back(line->substr(8));
    }
    child.kill_hard();
    child.wait();

    std::map<std::string, testing::ShardRow> rows;
    for (std::size_t shard = 0; shard < history::kShardCount; ++shard) {
        ShardReader reader(folder / ("shard_" + std::to_string(shard) + ".db"));
        EXPECT_EQ(reader.texts("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << shard;
        for (auto& [key, row] : reader.rows()) {
            EXPECT_EQ(history::shard_for_key(key), shard) << key;
            rows.emplace(key, std::move(row));
        }
    }
    for (const auto& key : acknowledged) EXPECT_TRUE(rows.count(key)) << key;
    EXPECT_LT(rows.size(), 20000u);  // the kill did cut the writer short
}

}  // namespace
}  // namespace quintavo::storage
