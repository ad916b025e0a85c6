#include "account/trademanager/storage/storage_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <tuple>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "account/trademanager/storage/history_journal.h"
#include "core/async/blocking.h"
#include "core/async/timer.h"
#include "core/json.h"
#include "core/log.h"
#include "core/os_text.h"
#include "platform/file_io.h"

namespace quintavo::history {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

StorageOptions storage_options_from_settings() {
    StorageOptions options;
    const char* text = std::getenv(kBusyTimeoutVariable);
    if (!text || !*text) return options;
    std::int64_t millis = 0;
    const std::string_view value(text);
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), millis);
    if (ec != std::errc() || end != value.data() + value.size() || millis < 1 || millis > 3'600'000) {
        logf("⚠️ {} is not a number of milliseconds from 1 to 3600000: the history waits 30 s for a locked shard",
             kBusyTimeoutVariable);
        return options;
    }
    options.busy_timeout = std::chrono::milliseconds(millis);
    return options;
}

// ---- StorageWriter ---------------------------------------------------------

StorageWriter::StorageWriter(const StorageOptions& options, fs::path folder)
    : flush_interval_(options.flush_interval),
      batch_size_(options.batch_size),
      write_attempts_(std::max(1, options.write_attempts)),
      retry_delay_(options.busy_timeout),
      held_limit_(options.held_limit),
      pool_settings_{.busy_timeout = options.busy_timeout},
      on_written_(options.on_written),
      folder_(std::move(folder)),
      journal_(folder_ / kJournalName),
      taken_(journal_.string() + kTakenSuffix),
      damaged_(journal_.string() + kDamagedSuffix),
      journaling_(kShardCount, false),
      sql_thread_(std::make_unique<asio::thread_pool>(1)) {}

StorageWriter::~StorageWriter() {
    sql_thread_->join();
    // The shards are closed before the next owner may take the folder.
    {
        std::lock_guard lock(shards_mutex_);
        shards_.clear();
    }
    if (folder_lock_ >= 0) ::close(folder_lock_);
}

std::size_t StorageWriter::shard_count() const {
    std::lock_guard lock(shards_mutex_);
    return shards_.size();
}

// The caller holds write_mutex_. The lock is on the folder itself, so it
// needs no file of its own there (a read-only folder can be taken too), and
// the kernel lets go of it when the process ends, however it ends.
tl::expected<void, std::string> StorageWriter::take_folder() {
    if (has_folder_) return {};
    auto taken = lock_folder();
    if (!taken) {
        std::lock_guard journaling(journal_mutex_);
        folder_failure_ = taken.error();
    }
    return taken;
}

tl::expected<void, std::string> StorageWriter::lock_folder() {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    // The first shard's folder, in the text its opening would give.
    if (ec) return tl::make_unexpected("Failed to create SQLite shard 0: Failed to create directory: " + ec.message());
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tl::make_unexpected(os_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return tl::make_unexpected(fmt::format("The history folder {} is in use by another program", folder_.string()));
        return tl::make_unexpected(os_text(error));
    }
    folder_lock_ = fd;
    has_folder_ = true;
    return {};
}

tl::expected<void, std::string> StorageWriter::open_store(bool take) {
    std::lock_guard writing(write_mutex_);
    return open_shards(take);
}

// The caller holds write_mutex_.
tl::expected<void, std::string> StorageWriter::open_shards(bool take) {
    if (open_) return {};
    if (auto had = take_folder(); !had) return had;
    std::vector<std::shared_ptr<ShardPool>> shards;
    shards.reserve(kShardCount);
    for (std::size_t shard = 0; shard < kShardCount; ++shard) {
        auto pool = open_storage_shard(shard, folder_, pool_settings_);
        if (!pool) return tl::make_unexpected(fmt::format("Failed to create SQLite shard {}: {}", shard, pool.error()));
        shards.push_back(std::move(*pool));
    }
    {
        std::lock_guard lock(shards_mutex_);
        const Clock::time_point give_up{Clock::duration(give_up_at_.load())};
        for (const auto& pool : shards) pool->give_up_waiting_at(give_up);
        shards_ = std::move(shards);
    }
    open_ = true;
    if (!open_failure_.empty()) {
        logf("📂 The history store in {} is open: storing the {} rows that waited", folder_.string(), pending());
        open_failure_.clear();
    }
    if (take) take_journal_locked(true);
    return {};
}

void StorageWriter::report_open_failure(const std::string& error) {
    std::lock_guard writing(write_mutex_);
    tell_open_failure(error);
}

void StorageWriter::tell_open_failure(const std::string& error) {
    if (error == open_failure_) return;
    open_failure_ = error;
    logf("⚠️ The history store cannot be opened yet: {}: the rows handed over wait in memory", error);
}

// The caller holds write_mutex_. The folder at every call (another store's
// exit may let go at any moment), the shards once the retry time has come.
void StorageWriter::try_open() {
    if (open_) return;
    const bool had_folder = has_folder_;
    if (auto had = take_folder(); !had) return tell_open_failure(had.error());
    if (had_folder && Clock::now() < open_retry_at_) return;
    open_retry_at_ = Clock::now() + retry_delay_;
    if (auto opened = open_shards(true); !opened) tell_open_failure(opened.error());
}

void StorageWriter::open_before_give_up() {
    for (;;) {
        {
            std::lock_guard writing(write_mutex_);
            if (open_) return;
            // Holding the folder, one more try of the shards decides.
            if (has_folder_) open_retry_at_ = {};
            try_open();
            if (open_ || has_folder_) return;
        }
        if (past_give_up()) return;
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(flush_interval_, std::chrono::milliseconds(20)));
    }
}

void StorageWriter::queue_storage_write(std::string key, Bytes data) {
    {
        std::lock_guard lock(queue_mutex_);
        if (!closed_) {
            // Memory is all a store that is not open has: it keeps a bound.
            if (!open_ && queued_bytes_ + data.size() > held_limit_) {
                if (lost_++ == 0)
                    logf("❌ {} history rows wait in memory for the store to open, as many as it keeps: later rows "
                         "are lost until it opens",
                         queue_.size());
                return;
            }
            queued_bytes_ += data.size();
            queue_.push_back(Pair{std::move(key), std::move(data)});
            return;
        }
    }
    Pair late{std::move(key), std::move(data)};
    std::lock_guard lock(journal_mutex_);
    if (append_to_journal({&late}, true) == 0 || std::exchange(told_late_, true)) return;
    logf("⚠️ History rows handed over after the store closed are kept in {} for the next start", journal_.string());
}

void StorageWriter::give_up_at(Clock::time_point when) {
    auto held = give_up_at_.load();
    const auto wanted = when.time_since_epoch().count();
    while (wanted < held && !give_up_at_.compare_exchange_weak(held, wanted)) {
    }
    std::lock_guard lock(shards_mutex_);
    for (const auto& shard : shards_) shard->give_up_waiting_at(when);
}

bool StorageWriter::past_give_up() const { return Clock::now().time_since_epoch().count() >= give_up_at_.load(); }

void StorageWriter::finished_one() {
    if (replayed_left_ == 0) return;
    if (--replayed_left_ == 0 && !replay_more_) finish_replay();
}

JournalOutcome StorageWriter::close_to_journal() {
    std::lock_guard writing(write_mutex_);
    // A store never opened takes the folder now, for its journal.
    (void)take_folder();
    // Held from the close on, so a pair handed over later is appended after
    // those queued before it.
    std::lock_guard journaling(journal_mutex_);
    std::vector<Pair> left;
    std::size_t lost = 0;
    {
        std::lock_guard lock(queue_mutex_);
        closed_ = true;
        left.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        queued_bytes_ = 0;
        lost = std::exchange(lost_, 0);
    }
    std::vector<Pair*> rows;
    rows.reserve(left.size());
    for (Pair& p : left) rows.push_back(&p);
    const std::size_t appended = append_to_journal(rows, true);
    // The rows the taken file still holds are the first of those left: they
    // stay kept there when the journal could not take them.
    JournalOutcome out{left.size() + lost, std::max(appended, std::min(left.size(), replayed_left_))};
    // The taken file goes once all its rows are in the journal; with rows
    // not read yet it stays, and the journal's copies (of the same numbers)
    // are taken back with it.
    if (appended == left.size()) {
        if (replayed_left_ > 0 && !replay_more_) finish_replay();
        replayed_left_ = 0;
    }
    return out;
}

std::size_t StorageWriter::pending() const {
    std::lock_guard lock(queue_mutex_);
    return queue_.size() + writing_;
}

std::size_t StorageWriter::write_cycle() {
    std::lock_guard writing(write_mutex_);
    try_open();
    if (!open_) return 0;
    retry_journal();
    return write_taken(batch_size_);
}

void StorageWriter::drain() {
    std::lock_guard writing(write_mutex_);
    try_open();
    if (!open_) return;
    retry_journal();
    while (!past_give_up() && write_taken(batch_size_) > 0) {
    }
}

// The caller holds write_mutex_. Once the retry time of a shard given up
// has come, the journal's rows go back to the front of the queue: they are
// older than every pair queued, and every later pair of such a shard went
// to the journal behind them, so each shard's order holds.
void StorageWriter::retry_journal() {
    if (std::find(journaling_.begin(), journaling_.end(), true) == journaling_.end()) return;
    if (replayed_left_ > 0 || replay_more_ || Clock::now() < retry_at_ || past_give_up()) return;
    {
        std::lock_guard lock(queue_mutex_);
        if (closed_) return;
    }
    // A journal that cannot be taken now is tried again after the same wait.
    retry_at_ = Clock::now() + retry_delay_;
    take_journal_locked(false);
}

std::size_t StorageWriter::write_taken(std::size_t limit) {
    // Replayed rows and later ones never share a batch: the taken file is
    // gone before a later pair is written, so a start after a crash cannot
    // replay an older row over it.
    if (replayed_left_ == 0 && replay_more_) load_replay_piece();
    // Until the taken file is done with, nothing after it is written.
    if (replayed_left_ == 0 && replay_more_) return 0;
    if (replayed_left_ > 0) limit = std::min(limit, replayed_left_);
    std::vector<Pair> batch;
    {
        std::lock_guard lock(queue_mutex_);
        const std::size_t n = std::min(limit, queue_.size());
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            queued_bytes_ -= queue_.front().data.size();
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        // Still pending until committed or journaled: a caller that sees
        // none pending may read the shards.
        writing_ = n;
    }
    enum class Fate { Written, Journal, Back };
    std::vector<Fate> fates(batch.size(), Fate::Back);
    std::vector<Pair*> to_journal;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::size_t shard = shard_for_key(batch[i].key);
        // A shard with a pair in the journal sends its later pairs after it.
        if (journaling_[shard]) {
            fates[i] = Fate::Journal;
            to_journal.push_back(&batch[i]);
            continue;
        }
        const Outcome outcome = write_pair(batch[i]);
        // Past the give-up time: this pair and those after it go back to the
        // front, in order, for the journal.
        if (outcome == Outcome::Deferred) break;
        if (outcome == Outcome::Written) {
            fates[i] = Fate::Written;
            finished_one();
            continue;
        }
        fates[i] = Fate::Journal;
        to_journal.push_back(&batch[i]);
        journaling_[shard] = true;
        retry_at_ = Clock::now() + retry_delay_;
        logf("⚠️ History rows of SQLite shard {} are kept in {} until it can be written", shard, journal_.string());
    }
    std::size_t kept = 0;
    {
        std::lock_guard journaling(journal_mutex_);
        kept = append_to_journal(to_journal, false);
    }
    // What the journal could not take stays queued, in order, for the next
    // cycle or the exit.
    std::vector<Pair> back;
    std::size_t journal_index = 0, done = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const bool journaled = fates[i] == Fate::Journal && journal_index++ < kept;
        if (fates[i] == Fate::Written || journaled) {
            if (journaled) finished_one();
            ++done;
            continue;
        }
        back.push_back(std::move(batch[i]));
    }
    {
        std::lock_guard lock(queue_mutex_);
        writing_ = 0;
        for (const Pair& p : back) queued_bytes_ += p.data.size();
        queue_.insert(queue_.begin(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
    }
    return done;
}

StorageWriter::Outcome StorageWriter::write_pair(const Pair& pair) {
    const std::size_t shard = shard_for_key(pair.key);
    std::string error;
    for (int attempt = 0; attempt < write_attempts_; ++attempt) {
        // A brief pause before a retry; a locked database has already waited
        // out its busy timeout inside the attempt.
        if (attempt > 0) std::this_thread::sleep_for(flush_interval_);
        if (past_give_up()) return Outcome::Deferred;
        auto written = shards_[shard]->write(pair.key, pair.data, journal::now_unix_nanos());
        if (written) {
            if (on_written_) on_written_(pair.key, shard);
            return Outcome::Written;
        }
        error = std::move(written.error());
    }
    if (past_give_up()) return Outcome::Deferred;
    logf("⚠️ Failed to store {} in SQLite shard {}: {}", pair.key, shard, "Failed to store in SQLite: " + error);
    return Outcome::GivenUp;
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

StorageEngine::StorageEngine(std::shared_ptr<StorageWriter> writer) : writer_(std::move(writer)) {}

StorageEngine::~StorageEngine() { stop_storage_writer(); }

void StorageEngine::stop_storage_writer() {
    std::lock_guard lock(task_mutex_);
    task_.abort();
    task_.wait();
}

namespace {
fs::path folder_of(const StorageOptions& options) {
    return options.folder.empty() ? history_shard_folder() : options.folder;
}
}  // namespace

tl::expected<std::shared_ptr<StorageEngine>, std::string> StorageEngine::open(StorageOptions options) {
    auto writer = std::make_shared<StorageWriter>(options, folder_of(options));
    if (auto opened = writer->open_store(false); !opened) return tl::make_unexpected(opened.error());
    return std::shared_ptr<StorageEngine>(new StorageEngine(std::move(writer)));
}

std::shared_ptr<StorageEngine> StorageEngine::create(const StorageOptions& options) {
    auto writer = std::make_shared<StorageWriter>(options, folder_of(options));
    // Told at once; the writer keeps trying.
    if (auto opened = writer->open_store(true); !opened) writer->report_open_failure(opened.error());
    return std::shared_ptr<StorageEngine>(new StorageEngine(std::move(writer)));
}

std::shared_ptr<StorageEngine> StorageEngine::journal_only(const StorageOptions& options) {
    auto writer = std::make_shared<StorageWriter>(options, folder_of(options));
    writer->close_to_journal();
    return std::shared_ptr<StorageEngine>(new StorageEngine(std::move(writer)));
}

JournalOutcome StorageEngine::close(std::chrono::milliseconds limit) {
    // The give-up time first: it also ends a write the writer task is in.
    writer_->give_up_at(Clock::now() + limit);
    stop_storage_writer();
    // A store that waits for another to let go of the folder may still get
    // it within the bound.
    writer_->open_before_give_up();
    writer_->drain();
    return writer_->close_to_journal();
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
    engine_ = StorageEngine::create(options_);
    engine_->start_storage_writer();
    return engine_;
}

void HistoryStore::drain_storage_queue() {
    std::shared_ptr<StorageEngine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    if (engine) engine->drain();
}

void HistoryStore::store_kept_rows() {
    const auto folder = options_.folder.empty() ? history_shard_folder() : options_.folder;
    std::error_code ec;
    const auto journal = folder / kJournalName;
    if (!fs::exists(journal, ec) && !fs::exists(journal.string() + kTakenSuffix, ec)) return;
    (void)init_storage_cache();
}

void HistoryStore::cut_short() {
    std::shared_ptr<StorageEngine> engine;
    {
        std::lock_guard lock(mutex_);
        cut_short_ = true;
        engine = engine_;
    }
    if (engine) engine->writer().give_up_at(Clock::now());
}

void HistoryStore::close() {
    std::shared_ptr<StorageEngine> engine;
    bool cut = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        engine = engine_;
        cut = cut_short_;
        // Never opened: what is handed over from now on goes to the journal.
        if (!engine_) engine_ = StorageEngine::journal_only(options_);
    }
    if (!engine) return;
    const auto limit = cut ? std::chrono::milliseconds(0) : options_.close_limit;
    const JournalOutcome left = engine->close(limit);
    if (left.rows == 0) return;
    {
        std::lock_guard lock(mutex_);
        cut = cut_short_;
    }
    const std::string when = cut ? std::string("before a second signal")
                                 : fmt::format("within {:g} s", std::chrono::duration<double>(limit).count());
    if (left.kept == left.rows)
        logf("⚠️ {} history rows could not be stored {} at exit: kept for the next start", left.rows, when);
    else
        logf("⚠️ {} history rows could not be stored {} at exit: {} kept for the next start, {} lost", left.rows,
             when, left.kept, left.rows - left.kept);
}

}  // namespace quintavo::history
