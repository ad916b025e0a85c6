// The history store: store() with 8 producers against a bare mutex-and-deque
// push, and the writer's rows per second against a plain batched SQLite
// insert of the same rows.

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "account/trademanager/storage/storage_engine.h"
#include "platform/known_folders.h"

namespace {

namespace fs = std::filesystem;
using namespace quintavo;

// Sets two paths of the engine against plain counterparts: eight threads calling store() beside
// eight pushing into one locked deque, then drain() over queued rows beside hand-written SQLite
// inserts. Both sides of each pair take keys from key_of() and payloads from record(), so they
// handle the same rows. Each run that touches the disk works in a fresh folder, whose X's mkdtemp
// fills in, and deletes it after letting go of what it opened there. Setup and removal stay
// outside the measured time.
fs::path fresh_folder(const char* name) {
    std::string pattern = (platform::temp_folder() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// The middle part repeats every 1000 while the full number keeps keys distinct: 12345 gives
// history:345:12345.
std::string key_of(std::size_t i) { return "history:" + std::to_string(i % 1000) + ":" + std::to_string(i); }

// A closed position's encoded size is about this.
history::Bytes record() { return history::Bytes(160, 0x5a); }

// Each producer thread stores this many records per run, so the queue (which
// no writer empties here) stays a bounded size.
constexpr std::int64_t kStoresPerThread = 50'000;

void BM_StoreEightProducers(benchmark::State& state) {
    static std::shared_ptr<history::StorageEngine> engine;
    static fs::path folder;
    // The loop's start and end are barriers for all threads, so the engine opened here is there
    // before the others' first store(), and the teardown below waits for the last one.
    if (state.thread_index() == 0) {
        folder = fresh_folder("quintavo-store-bench");
        auto opened = history::StorageEngine::open({.folder = folder});
        if (!opened) std::abort();
        engine = *opened;
    }
    // Each thread numbers from its own block of 2^32, so 50,000 steps never reach the next: thread
    // 1 starts at 4294967296, whose key is history:296:4294967296.
    std::size_t i = static_cast<std::size_t>(state.thread_index()) << 32;
    for (auto _ : state) {
        auto stored = engine->store(key_of(i++), record());
        benchmark::DoNotOptimize(stored);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        engine.reset();
        fs::remove_all(folder);
    }
}
BENCHMARK(BM_StoreEightProducers)->Threads(8)->Iterations(kStoresPerThread)->UseRealTime();

void BM_MutexDequePushBaseline(benchmark::State& state) {
    struct Pair {
        std::string key;
        history::Bytes data;
    };
    static std::mutex mutex;
    static std::deque<Pair> queue;
    std::size_t i = static_cast<std::size_t>(state.thread_index()) << 32;
    for (auto _ : state) {
        // Key and payload are built before the lock is taken, leaving just the move into the deque
        // inside the critical section.
        Pair pair{key_of(i++), record()};
        std::lock_guard lock(mutex);
        queue.push_back(std::move(pair));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        std::lock_guard lock(mutex);
        // The deque is static and outlives the run, so thread 0 empties it for a later one.
        queue.clear();
    }
}
BENCHMARK(BM_MutexDequePushBaseline)->Threads(8)->Iterations(kStoresPerThread)->UseRealTime();

constexpr std::size_t kRows = 20'000;

// The writer without its pacing: drain() writes each row as its own
// statement, one after another, as the cycles do.
void BM_WriterRows(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = fresh_folder("quintavo-writer-bench");
        auto opened = history::StorageEngine::open({.folder = folder});
        if (!opened) std::abort();
        // Queueing the 20,000 rows is untimed; the clock covers the drain() call below.
        for (std::size_t i = 0; i < kRows; ++i) (*opened)->queue_storage_write(key_of(i), record());
        state.ResumeTiming();
        (*opened)->drain();
        state.PauseTiming();
        opened->reset();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_WriterRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows into the same ten files, 50 rows to a transaction, one
// connection per file.
void BM_PlainBatchedInsertBaseline(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = fresh_folder("quintavo-insert-bench");
        std::vector<sqlite3*> dbs(history::kShardCount);
        std::vector<sqlite3_stmt*> inserts(history::kShardCount);
        for (std::size_t s = 0; s < dbs.size(); ++s) {
            const auto file = folder / ("shard_" + std::to_string(s) + ".db");
            sqlite3_open(file.c_str(), &dbs[s]);
            sqlite3_exec(dbs[s], "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                 "CREATE TABLE storage (key TEXT PRIMARY KEY, data BLOB NOT NULL,"
                                 " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                                 "CREATE INDEX idx_storage_updated_at ON storage(updated_at DESC);",
                         nullptr, nullptr, nullptr);
            sqlite3_prepare_v2(dbs[s], "INSERT OR REPLACE INTO storage VALUES (?, ?, ?, ?)", -1, &inserts[s], nullptr);
        }
        const auto data = record();
        // The tables and prepared statements exist by now, so the clock covers binding, stepping
        // and the transactions.
        state.ResumeTiming();
        for (std::size_t begin = 0; begin < kRows; begin += 50) {
            // Each file gets its own transaction per round, holding the share of the 50 rows that
            // shard_for_key() sends it; 20,000 rows make 400 rounds.
            for (auto* db : dbs) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (std::size_t i = begin; i < std::min(kRows, begin + 50); ++i) {
                const std::string key = key_of(i);
                sqlite3_stmt* s = inserts[history::shard_for_key(key)];
                // SQLITE_STATIC makes SQLite keep the pointer without copying, so key must live
                // until the step and reset below are done.
                sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
                sqlite3_bind_blob(s, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
                sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(i));
                sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(i));
                sqlite3_step(s);
                sqlite3_reset(s);
            }
            for (auto* db : dbs) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        for (std::size_t s = 0; s < dbs.size(); ++s) {
            // The statement goes before its connection, since sqlite3_close refuses with
            // SQLITE_BUSY while one is still open.
            sqlite3_finalize(inserts[s]);
            sqlite3_close(dbs[s]);
        }
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_PlainBatchedInsertBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
