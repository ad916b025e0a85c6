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

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/async/timer.h"
#include "core/hex.h"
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

namespace {

std::int64_t now_unix_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- the journal's file ------------------------------------------------------

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The journal opened for appending under its lock. A start that takes the
// journal does so under the same lock and removes the name: a file found
// without its name after the lock is opened again.
tl::expected<int, std::string> open_locked(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    for (;;) {
        const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return tl::make_unexpected(os_text(errno));
        if (::flock(fd, LOCK_EX) != 0) {
            const std::string error = os_text(errno);
            ::close(fd);
            return tl::make_unexpected(error);
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            return fd;
        ::close(fd);
    }
}

// Appends `lines` (each a whole line with its '\n') to `file` and flushes
// it to the disk; returns how many of them, from the first, are kept, and
// the system's text when not all are. What the disk cannot take is cut back
// to the last whole line, so each line is kept whole or not at all; with
// `all_or_nothing`, back to where the append began. A line an interrupted
// append left unfinished is ended first, so it spoils only itself.
struct Appended {
    std::size_t kept = 0;
    std::string error;
};

Appended append_lines(const fs::path& file, const std::vector<std::string_view>& lines, bool all_or_nothing = false) {
    auto opened = open_locked(file);
    if (!opened) return {0, opened.error()};
    const platform::UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {0, os_text(errno)};
    const off_t start = st.st_size;
    char last = '\n';
    if (start > 0) (void)::pread(fd.get(), &last, 1, start - 1);
    Appended out;
    off_t end = start;
    if (last != '\n') {
        if (!platform::write_all(fd.get(), "\n")) out.error = os_text(errno);
        else ++end;
    }
    for (std::size_t i = 0; out.error.empty() && i < lines.size(); ++i) {
        if (!platform::write_all(fd.get(), lines[i])) {
            out.error = os_text(errno);
            break;
        }
        end += static_cast<off_t>(lines[i].size());
        ++out.kept;
    }
    if (!out.error.empty() && all_or_nothing) {
        out.kept = 0;
        end = start;
    }
    if (!out.error.empty()) (void)::ftruncate(fd.get(), end);
    if (::fsync(fd.get()) != 0) {
        // Nothing written since the start can be counted on.
        if (out.error.empty()) out.error = os_text(errno);
        out.kept = 0;
        (void)::ftruncate(fd.get(), start);
        (void)::fsync(fd.get());
    }
    if (out.kept > 0) sync_folder(file.parent_path());
    return out;
}

// The lines of `text`, each with its '\n' (the last may lack it).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

std::string journal_line(const std::string& key, const Bytes& data) {
    Json line = Json::object();
    line["key"] = key;
    line["data"] = to_hex(data);
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

// The journal's text; none when it is missing or cannot be read. It is only
// ever written by this store, so it is read whatever its size.
std::optional<std::string> read_whole(const fs::path& file) {
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    auto text = platform::read_bounded(fd.get(), platform::kNoReadBound);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}
}  // namespace

// ---- StorageWriter ---------------------------------------------------------

StorageWriter::StorageWriter(std::vector<std::shared_ptr<ShardPool>> shards, const StorageOptions& options,
                             fs::path journal)
    : shards_(std::move(shards)),
      flush_interval_(options.flush_interval),
      batch_size_(options.batch_size),
      write_attempts_(std::max(1, options.write_attempts)),
      retry_delay_(options.busy_timeout),
      on_written_(options.on_written),
      journaling_(shards_.size(), false),
      journal_(std::move(journal)),
      taken_(journal_.string() + ".storing"),
      sql_thread_(std::make_unique<asio::thread_pool>(1)) {}

StorageWriter::~StorageWriter() { sql_thread_->join(); }

void StorageWriter::queue_storage_write(std::string key, Bytes data) {
    {
        std::lock_guard lock(queue_mutex_);
        if (!closed_) {
            queue_.push_back(Pair{std::move(key), std::move(data)});
            return;
        }
    }
    const Pair late{std::move(key), std::move(data)};
    std::lock_guard lock(journal_mutex_);
    if (append_to_journal({&late}, true) == 0 || std::exchange(told_late_, true)) return;
    logf("⚠️ History rows handed over after the store closed are kept in {} for the next start", journal_.string());
}

// The caller holds journal_mutex_. Returns how many of `pairs`, from the
// first, are kept; a failure is told once until an append succeeds again,
// or every time with `always_tell`.
std::size_t StorageWriter::append_to_journal(const std::vector<const Pair*>& pairs, bool always_tell) {
    if (pairs.empty()) return 0;
    std::vector<std::string> text;
    text.reserve(pairs.size());
    for (const Pair* p : pairs) text.push_back(journal_line(p->key, p->data));
    const auto done = append_lines(journal_, std::vector<std::string_view>(text.begin(), text.end()));
    if (done.kept == pairs.size()) {
        journal_failing_ = false;
        return done.kept;
    }
    if (always_tell || !std::exchange(journal_failing_, true))
        logf("❌ Could not keep {} history rows in {}: {}", pairs.size() - done.kept, journal_.string(), done.error);
    return done.kept;
}

std::size_t StorageWriter::take_journal() {
    std::lock_guard writing(write_mutex_);
    return take_journal_locked(true);
}

// The caller holds write_mutex_, and no replayed row is pending.
std::size_t StorageWriter::take_journal_locked(bool at_start) {
    // Under the journal's lock its rows move to the taken file (which may
    // still hold rows of a start that ended before storing them), so an
    // exit appending at the same time either comes before or starts a new
    // journal.
    if (auto opened = open_locked(journal_)) {
        const platform::UniqueFd held(*opened);
        const auto text = read_whole(journal_);
        const bool moved = !text || text->empty() || append_lines(taken_, lines_of(*text), true).kept > 0;
        if (moved) {
            ::unlink(journal_.c_str());
            // Only now may their shards write again: a pair written while
            // older ones stay in the journal would lose to them when they
            // are stored.
            std::fill(journaling_.begin(), journaling_.end(), false);
        }
    }
    const auto text = read_whole(taken_);
    if (!text) return 0;
    std::vector<Pair> rows;
    std::size_t damaged = 0;
    for (std::string_view line : lines_of(*text)) {
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (line.empty()) continue;
        auto parsed = parse_json(line);
        std::optional<Bytes> data;
        if (parsed && parsed->is_object() && (*parsed)["key"].is_string() && (*parsed)["data"].is_string())
            data = from_hex((*parsed)["data"].get<std::string>());
        if (!data) {
            ++damaged;
            continue;
        }
        rows.push_back(Pair{(*parsed)["key"].get<std::string>(), std::move(*data)});
    }
    if (damaged > 0) logf("⚠️ Skipped {} damaged lines of {}", damaged, taken_.string());
    replayed_left_ = rows.size();
    if (rows.empty()) {
        ::unlink(taken_.c_str());
        return 0;
    }
    if (at_start) logf("📥 Storing {} history rows an earlier exit kept in {}", rows.size(), journal_.string());
    else logf("📥 Storing {} history rows kept in {}", rows.size(), journal_.string());
    std::lock_guard lock(queue_mutex_);
    queue_.insert(queue_.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return rows.size();
}

void StorageWriter::give_up_at(Clock::time_point when) {
    auto held = give_up_at_.load();
    const auto wanted = when.time_since_epoch().count();
    while (wanted < held && !give_up_at_.compare_exchange_weak(held, wanted)) {
    }
    for (const auto& shard : shards_) shard->give_up_waiting_at(when);
}

bool StorageWriter::past_give_up() const { return Clock::now().time_since_epoch().count() >= give_up_at_.load(); }

void StorageWriter::finished_one() {
    if (replayed_left_ == 0) return;
    if (--replayed_left_ == 0) ::unlink(taken_.c_str());
}

JournalOutcome StorageWriter::close_to_journal() {
    std::lock_guard writing(write_mutex_);
    // Held from the close on, so a pair handed over later is appended after
    // those queued before it.
    std::lock_guard journaling(journal_mutex_);
    std::vector<Pair> left;
    {
        std::lock_guard lock(queue_mutex_);
        closed_ = true;
        left.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
    }
    std::vector<const Pair*> rows;
    rows.reserve(left.size());
    for (const Pair& p : left) rows.push_back(&p);
    const std::size_t appended = append_to_journal(rows, true);
    // The rows the taken file still holds are the first of those left: they
    // stay kept there when the journal could not take them.
    JournalOutcome out{left.size(), std::max(appended, std::min(left.size(), replayed_left_))};
    if (appended == left.size()) {
        if (replayed_left_ > 0) ::unlink(taken_.c_str());
        replayed_left_ = 0;
    }
    return out;
}

std::size_t StorageWriter::pending() const {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
}

std::size_t StorageWriter::write_cycle() {
    std::lock_guard writing(write_mutex_);
    retry_journal();
    return write_taken(batch_size_);
}

void StorageWriter::drain() {
    std::lock_guard writing(write_mutex_);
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
    if (replayed_left_ > 0 || Clock::now() < retry_at_ || past_give_up()) return;
    {
        std::lock_guard lock(queue_mutex_);
        if (closed_) return;
    }
    // A journal that cannot be taken now is tried again after the same wait.
    retry_at_ = Clock::now() + retry_delay_;
    take_journal_locked(false);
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
    enum class Fate { Written, Journal, Back };
    std::vector<Fate> fates(batch.size(), Fate::Back);
    std::vector<const Pair*> to_journal;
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
    if (!back.empty()) {
        std::lock_guard lock(queue_mutex_);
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
        auto written = shards_[shard]->write(pair.key, pair.data, now_unix_nanos());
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
    auto writer = std::make_shared<StorageWriter>(shards, options, folder / kJournalName);
    return std::shared_ptr<StorageEngine>(new StorageEngine(std::move(shards), std::move(writer)));
}

std::shared_ptr<StorageEngine> StorageEngine::journal_only(const StorageOptions& options) {
    const auto folder = options.folder.empty() ? history_shard_folder() : options.folder;
    auto writer = std::make_shared<StorageWriter>(std::vector<std::shared_ptr<ShardPool>>{}, options, folder / kJournalName);
    writer->close_to_journal();
    return std::shared_ptr<StorageEngine>(new StorageEngine({}, std::move(writer)));
}

JournalOutcome StorageEngine::close(std::chrono::milliseconds limit) {
    // The give-up time first: it also ends a write the writer task is in.
    writer_->give_up_at(Clock::now() + limit);
    stop_storage_writer();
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
    auto built = StorageEngine::open(options_);
    if (!built) return tl::make_unexpected(built.error());
    (*built)->writer().take_journal();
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

void HistoryStore::store_kept_rows() {
    const auto folder = options_.folder.empty() ? history_shard_folder() : options_.folder;
    std::error_code ec;
    const auto journal = folder / kJournalName;
    if (!fs::exists(journal, ec) && !fs::exists(journal.string() + ".storing", ec)) return;
    if (auto opened = init_storage_cache(); !opened) logf("⚠️ Failed to open the history store: {}", opened.error());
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
