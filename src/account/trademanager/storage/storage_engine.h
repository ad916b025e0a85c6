#pragma once
// StorageEngine: the write-behind key-value store of the closed-position
// history on ten SQLite shards. `store` encodes nothing itself and never
// waits for SQLite: it appends (key, bytes) to a queue under a short lock.
// One writer task takes up to 50 pairs per cycle, writes them one at a time
// in queue order into the shard of each key, and pauses 100 ms after every
// cycle. A failed write is retried in place a few times before the next
// pair, so a later store under a key always wins. A pair given up (a shard
// locked by another program, a full disk) is reported with one line and
// goes to the journal, and so does every later pair of its shard, in order,
// until the writer takes the journal back once a busy timeout has passed;
// what the journal cannot take stays queued. `drain` writes out whatever is
// queued; `close`, for the orderly exit, does so within a bound and keeps
// what it could not write in the journal, which the next opening of the
// store queues before anything else.
//
// One store owns a shard folder at a time: it holds an exclusive lock on
// the folder from its opening until it is destroyed, so no other store (of
// this or another program) writes its shards or journal meanwhile. A store
// that cannot be opened yet (the folder held by another, or one it cannot
// write) keeps what it is handed in memory, up to a bound, and the writer
// tries again; the journal's rows and those kept in memory are stored, in
// that order, once it opens. Replaying the journal never puts an older row
// over a newer one: every journal line carries a number that only rises
// (history_journal.h), the latest per key wins, and no pair handed over
// after a replay began is written while the replayed file still exists.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "account/trademanager/storage/history_storage.h"
#include "account/trademanager/storage/sqlite_pool.h"
#include "core/async/runtime.h"

namespace boost::asio {
class thread_pool;
}

namespace quintavo::history {

using Bytes = std::vector<std::uint8_t>;

struct StorageOptions {
    std::filesystem::path folder;  // empty: history_shard_folder()
    std::chrono::milliseconds busy_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds flush_interval{100};
    std::size_t batch_size = 50;
    int write_attempts = 3;  // tries per pair before it is given up
    // How long the exit may spend writing out the queue before the rest
    // goes to the journal.
    std::chrono::milliseconds close_limit{std::chrono::seconds(10)};
    // The bytes of rows kept in memory while the store cannot be opened;
    // rows beyond them are lost, and counted by the exit's line.
    std::size_t held_limit = std::size_t{64} << 20;
    // Called on the writing thread after each pair is committed.
    std::function<void(const std::string& key, std::size_t shard)> on_written;
};

// How long a write waits for a shard another program holds locked, from
// QUINTAVO_HISTORY_BUSY_TIMEOUT_MS (whole milliseconds, 1 to 3,600,000);
// unset or anything else: 30 s. A store that cannot be opened tries its
// shards again after the same time.
inline constexpr const char* kBusyTimeoutVariable = "QUINTAVO_HISTORY_BUSY_TIMEOUT_MS";
[[nodiscard]] StorageOptions storage_options_from_settings();

// The rows the store could not write, in the shard folder (history_journal.h).
inline constexpr const char* kJournalName = "unstored.journal";
// Beside it: the journal while its rows are being stored, and the lines of
// a journal that could not be read (another build's, a torn one), kept
// there up to kDamagedLimit bytes.
inline constexpr const char* kTakenSuffix = ".storing";
inline constexpr const char* kDamagedSuffix = ".damaged";
inline constexpr std::size_t kDamagedLimit = std::size_t{64} << 20;
// The rows of the journal queued at a time while it is stored: what one
// piece holds in memory.
inline constexpr std::size_t kReplayPiece = std::size_t{8} << 20;

// Of the pairs an exit had left: how many, and how many of them are kept
// for the next start (the rest are lost: the journal could not take them,
// or memory could not while the store was not open).
struct JournalOutcome {
    std::size_t rows = 0;
    std::size_t kept = 0;
};

class StorageWriter {
public:
    // The store of the shard folder `folder`, not open yet.
    StorageWriter(const StorageOptions& options, std::filesystem::path folder);
    ~StorageWriter();
    StorageWriter(const StorageWriter&) = delete;
    StorageWriter& operator=(const StorageWriter&) = delete;

    // Takes the folder for this store alone (without waiting) and opens the
    // ten shards one after another; with `take`, then queues the journal's
    // rows in front of everything else. Does nothing once open. Fails with
    // "The history folder <folder> is in use by another program" or "Failed
    // to create SQLite shard <n>: <cause>"; the folder stays taken once had.
    [[nodiscard]] tl::expected<void, std::string> open_store(bool take);
    [[nodiscard]] bool is_open() const { return open_.load(); }
    // One line for why the store cannot be opened yet, unless the last one
    // said the same.
    void report_open_failure(const std::string& error);

    // Appends the pair at the back of the queue. Thread-safe, never blocks
    // on SQLite. Once closed, the pair goes to the journal instead.
    void queue_storage_write(std::string key, Bytes data);

    // Queues the journal's rows (and those of one an earlier start took and
    // did not finish), the latest of each key, in front of everything else;
    // the journal is done with once they are written, given up or journaled
    // again. A journal that cannot be taken holds back the shards of its
    // keys (all when it cannot be read) until it can. Before the writer
    // starts. Returns how many were queued.
    std::size_t take_journal();

    // From `when` on no write waits for a lock: a pair that cannot be
    // written then stays queued, and drain returns. A later time than one
    // already set changes nothing. Thread-safe.
    void give_up_at(std::chrono::steady_clock::time_point when);

    // Tries to open the store until it is open or the give-up time has
    // passed (the exit, whose store may wait for another to let go).
    void open_before_give_up();

    // Moves every pair still queued to the journal and sends later pairs
    // there too.
    JournalOutcome close_to_journal();

    // One cycle: opens the store when it is not open yet (the folder at
    // every cycle, the shards once a busy timeout has passed), then takes up
    // to batch_size pairs off the front and writes them in order. Blocks on
    // SQLite; returns how many were taken.
    std::size_t write_cycle();

    // Writes every queued pair, including those queued while it runs, and
    // returns once the queue is empty or the give-up time has passed.
    // Blocks on SQLite.
    void drain();

    // The pairs handed over that are neither committed nor journaled yet:
    // those queued and those of the batch being written.
    [[nodiscard]] std::size_t pending() const;
    [[nodiscard]] std::chrono::milliseconds flush_interval() const { return flush_interval_; }
    [[nodiscard]] std::size_t shard_count() const;

    // The thread the writer task runs its SQLite work on.
    boost::asio::thread_pool& sql_thread() { return *sql_thread_; }

private:
    struct Pair {
        std::string key;
        Bytes data;
        std::uint64_t seq = 0;  // its journal number once it has been journaled
    };
    enum class Outcome { Written, GivenUp, Deferred };
    std::size_t write_taken(std::size_t limit);
    Outcome write_pair(const Pair& pair);
    bool past_give_up() const;
    void finished_one();
    void retry_journal();
    void try_open();
    tl::expected<void, std::string> open_shards(bool take);
    void tell_open_failure(const std::string& error);
    tl::expected<void, std::string> take_folder();
    tl::expected<void, std::string> lock_folder();
    std::size_t take_journal_locked(bool at_start);
    void hold_back_for(const std::filesystem::path& file, const std::string& why);
    void load_replay_piece();
    void finish_replay();
    void read_numbers();
    std::size_t append_to_journal(const std::vector<Pair*>& pairs, bool always_tell);

    const std::chrono::milliseconds flush_interval_;
    const std::size_t batch_size_;
    const int write_attempts_;
    const std::chrono::milliseconds retry_delay_;  // from a give-up to taking the journal back
    const std::size_t held_limit_;
    const PoolSettings pool_settings_;
    const std::function<void(const std::string&, std::size_t)> on_written_;
    const std::filesystem::path folder_;
    const std::filesystem::path journal_;
    const std::filesystem::path taken_;    // the journal while its rows are being stored
    const std::filesystem::path damaged_;  // lines of a journal that could not be read

    mutable std::mutex queue_mutex_;  // guards queue_, queued_bytes_, writing_, lost_ and closed_, never held over a write
    std::deque<Pair> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t writing_ = 0;  // taken off the queue by the batch being written
    std::size_t lost_ = 0;  // handed over while not open, beyond held_limit_
    bool closed_ = false;
    std::atomic<bool> open_{false};

    std::mutex write_mutex_;  // one writer at a time (a cycle, a drain, an opening), in queue order; guards:
    std::vector<std::shared_ptr<ShardPool>> shards_;  // empty until open (also under shards_mutex_)
    int folder_lock_ = -1;  // the folder, open and locked (flock) while the store lives
    // A line of the taken file that is the latest of its key.
    struct Latest {
        std::pair<std::uint64_t, std::uint64_t> key;  // hash
        std::uint64_t seq = 0;
        std::uint64_t place = 0;  // line number
    };
    std::vector<Latest> latest_;     // sorted by key
    std::uint64_t replay_offset_ = 0, replay_place_ = 0;  // where the next piece starts
    bool replay_more_ = false;       // rows of the taken file are not queued yet
    std::size_t replayed_left_ = 0;  // journal rows at the queue's front
    std::vector<bool> journaling_;   // shards whose pairs go to the journal
    std::chrono::steady_clock::time_point retry_at_{};       // of taking the journal back
    std::chrono::steady_clock::time_point open_retry_at_{};  // of opening the shards
    std::string open_failure_;                               // told once until it changes or the store opens

    mutable std::mutex shards_mutex_;  // guards shards_ for give_up_at
    std::atomic<bool> has_folder_{false};  // the folder is ours: the journal may be written
    std::atomic<std::chrono::steady_clock::rep> give_up_at_{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::mutex journal_mutex_;       // one append at a time; guards:
    bool told_late_ = false;
    bool journal_failing_ = false;   // told until an append succeeds
    std::uint64_t next_seq_ = 1;     // above every journal number seen
    bool numbers_read_ = false;      // every number in the journal's files is seen
    std::string folder_failure_;     // why the folder could not be taken, while it is not
    std::unique_ptr<boost::asio::thread_pool> sql_thread_;
};

// The writer: cycles of write_cycle on the writer's SQL thread, each
// followed by a pause of flush_interval, until the task is aborted.
async::Task<void> storage_writer_loop(std::shared_ptr<StorageWriter> writer);

class StorageEngine {
public:
    // Opens the ten shards one after another (blocking). On failure the
    // shards opened so far are closed and the error is "Failed to create
    // SQLite shard <n>: <cause>". The writer is not started yet.
    [[nodiscard]] static tl::expected<std::shared_ptr<StorageEngine>, std::string> open(StorageOptions options = {});
    // The program's store: opened at once when it can be (the journal's rows
    // queued first), else holding what it is handed until the writer opens
    // it. Never fails; the first failure is told with one line.
    [[nodiscard]] static std::shared_ptr<StorageEngine> create(const StorageOptions& options);
    // A store that is closed from the start: every pair goes to the journal.
    [[nodiscard]] static std::shared_ptr<StorageEngine> journal_only(const StorageOptions& options);

    // Stops the writer task; pairs still queued are not written (drain first).
    ~StorageEngine();
    StorageEngine(const StorageEngine&) = delete;
    StorageEngine& operator=(const StorageEngine&) = delete;

    // Queues `encoded` under `key`; fails with "Serialization error: " and
    // the encoder's text when the record could not be encoded, and then
    // queues nothing. Call as store(key, encode(record)).
    [[nodiscard]] tl::expected<void, std::string> store(std::string key, tl::expected<Bytes, std::string> encoded);

    void queue_storage_write(std::string key, Bytes data) { writer_->queue_storage_write(std::move(key), std::move(data)); }

    // Starts the writer task on the process-wide runtime (once).
    void start_storage_writer();
    // Ends the writer task and waits for it (the runtime must still run);
    // pairs queued stay queued for drain.
    void stop_storage_writer();

    // Writes out every queued pair now and returns when none is left; safe
    // while the writer task runs. Blocks the caller on SQLite.
    void drain() { writer_->drain(); }

    // The orderly exit: writes out the queue for at most `limit`, then
    // stops the writer and moves what is left, and every later pair, to the
    // journal.
    JournalOutcome close(std::chrono::milliseconds limit);

    [[nodiscard]] std::size_t shard_count() const { return writer_->shard_count(); }
    [[nodiscard]] StorageWriter& writer() { return *writer_; }

private:
    explicit StorageEngine(std::shared_ptr<StorageWriter> writer);

    const std::shared_ptr<StorageWriter> writer_;
    std::mutex task_mutex_;
    async::TaskHandle task_;
};

// The program's history store, made once by start-up and opened on first
// use: the first call makes the engine (StorageEngine::create) and starts
// the writer; later calls return the same engine (after close, one that
// sends every pair to the journal). Concurrent first callers wait for that
// one build, which never fails: a store that cannot be opened yet keeps
// what it is handed in memory until it can.
class HistoryStore {
public:
    explicit HistoryStore(StorageOptions options = {}) : options_(std::move(options)) {}
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    [[nodiscard]] tl::expected<std::shared_ptr<StorageEngine>, std::string> init_storage_cache();

    // Writes out every pair queued. Does nothing when the store was never
    // opened. Blocks the caller until the queue is empty.
    void drain_storage_queue();

    // Opens the store when an earlier exit left rows in the journal, so they
    // are stored before anything else. Blocks like init_storage_cache.
    void store_kept_rows();

    // The orderly exit, before the runtime stops: ends the writer task and
    // writes out the queue within the options' close_limit; what is left
    // goes to the journal, told with one line that says how many rows were
    // kept and how many lost. The store cannot be opened again afterwards: a
    // pair stored later goes to the journal.
    void close();

    // Ends the exit's writing now (a second request to end the program):
    // what is not written yet goes to the journal. Thread-safe; also before
    // or while close runs.
    void cut_short();

private:
    std::mutex mutex_;  // guards engine_, closed_ and cut_short_, and serialises the build
    const StorageOptions options_;
    std::shared_ptr<StorageEngine> engine_;
    bool closed_ = false;
    bool cut_short_ = false;
};

}  // namespace quintavo::history
