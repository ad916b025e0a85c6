#include "account/trademanager/storage/storage_engine.h"

#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/async/timer.h"
#include "core/log.h"

namespace quintavo::history {
namespace asio = boost::asio;

namespace {

std::int64_t now_unix_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- StorageWriter ---------------------------------------------------------

StorageWriter::StorageWriter(std::vector<std::shared_ptr<ShardPool>> shards, const StorageOptions& options)
    : shards_(std::move(shards)),
      flush_interval_(options.flush_interval),
      batch_size_(options.batch_size),
      write_attempts_(std::max(1, options.write_attempts)),
      on_written_(options.on_written),
      sql_thread_(std::make_unique<asio::thread_pool>(1)) {}

StorageWriter::~StorageWriter() { sql_thread_->join(); }

void StorageWriter::queue_storage_write(std::string key, Bytes data) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(Pair{std::move(key), std::move(data)});
}

std::size_t StorageWriter::pending() const {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
}

std::size_t StorageWriter::write_cycle() {
    std::lock_guard writing(write_mutex_);
    return write_taken(batch_size_);
}

void StorageWriter::drain() {
    std::lock_guard writing(write_mutex_);
    while (write_taken(batch_size_) > 0) {
    }
}

std::size_t StorageWriter::write_taken(std::size_t limit) {
    std::vector<Pair> batch;
    {
        std::lock_guard lock(queue_mutex_);
        const std::size_t n = std::min(limit, queue_.size());
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    for (const Pair& pair : batch) write_pair(pair);
    return batch.size();
}

void StorageWriter::write_pair(const Pair& pair) {
    const std::size_t shard = shard_for_key(pair.key);
    std::string error;
    for (int attempt = 0; attempt < write_attempts_; ++attempt) {
        // A brief pause before a retry; a locked database has already waited
        // out its busy timeout inside the attempt.
        if (attempt > 0) std::this_thread::sleep_for(flush_interval_);
        auto written = shards_[shard]->write(pair.key, pair.data, now_unix_nanos());
        if (written) {
            if (on_written_) on_written_(pair.key, shard);
            return;
        }
        error = std::move(written.error());
    }
    logf("⚠️ Failed to store {} in SQLite shard {}: {}", pair.key, shard, "Failed to store in SQLite: " + error);
}

async::Task<void> storage_writer_loop(std::shared_ptr<StorageWriter> writer) {
    StorageWriter* w = writer.get();
    for (;;) {
        // The cycle runs on the writer's own thread: a write may wait out a
        // 30 s busy timeout, which must not hold a runtime worker.
        co_await async::run_on(w->sql_thread().get_executor(), [w] { w->write_cycle(); });
        co_await async::sleep_for(w->flush_interval());
    }
}

// ---- StorageEngine ---------------------------------------------------------

StorageEngine::StorageEngine(std::vector<std::shared_ptr<ShardPool>> shards, std::shared_ptr<StorageWriter> writer)
    : shards_(std::move(shards)), writer_(std::move(writer)) {}

StorageEngine::~StorageEngine() { stop_storage_writer(); }

void StorageEngine::stop_storage_writer() {
    std::lock_guard lock(task_mutex_);
    task_.abort();
    task_.wait();
}

tl::expected<std::shared_ptr<StorageEngine>, std::string> StorageEngine::open(StorageOptions options) {
    const auto folder = options.folder.empty() ? history_shard_folder() : options.folder;
    PoolSettings settings;
    settings.busy_timeout = options.busy_timeout;
    std::vector<std::shared_ptr<ShardPool>> shards;
    shards.reserve(kShardCount);
    for (std::size_t shard = 0; shard < kShardCount; ++shard) {
        auto pool = open_storage_shard(shard, folder, settings);
        if (!pool) return tl::make_unexpected(fmt::format("Failed to create SQLite shard {}: {}", shard, pool.error()));
        shards.push_back(std::move(*pool));
    }
    auto writer = std::make_shared<StorageWriter>(shards, options);
    return std::shared_ptr<StorageEngine>(new StorageEngine(std::move(shards), std::move(writer)));
}

tl::expected<void, std::string> StorageEngine::store(std::string key, tl::expected<Bytes, std::string> encoded) {
    if (!encoded) return tl::make_unexpected("Serialization error: " + encoded.error());
    writer_->queue_storage_write(std::move(key), std::move(*encoded));
    return {};
}

void StorageEngine::start_storage_writer() {
    std::lock_guard lock(task_mutex_);
    if (task_) return;
    task_ = async::runtime().spawn(storage_writer_loop(writer_));
}

// ---- the program's store ------------------------------------------------------

tl::expected<std::shared_ptr<StorageEngine>, std::string> HistoryStore::init_storage_cache() {
    std::lock_guard lock(mutex_);
    if (engine_) return engine_;
    if (closed_) return tl::make_unexpected(std::string("the history store is closed"));
    auto built = StorageEngine::open(options_);
    if (!built) return tl::make_unexpected(built.error());
    (*built)->start_storage_writer();
    engine_ = *built;
    return *built;
}

void HistoryStore::drain_storage_queue() {
    std::shared_ptr<StorageEngine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    if (engine) engine->drain();
}

void HistoryStore::close() {
    std::shared_ptr<StorageEngine> engine;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        engine = engine_;
    }
    if (!engine) return;
    engine->stop_storage_writer();
    engine->drain();
}

}  // namespace quintavo::history
