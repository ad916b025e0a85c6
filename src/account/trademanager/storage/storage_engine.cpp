#include "account/trademanager/storage/storage_engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/async/blocking.h"
#include "core/async/timer.h"
#include "core/json.h"
#include "core/log.h"

namespace quintavo::history {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t now_unix_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- the journal's file ------------------------------------------------------

std::string hex(const Bytes& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

std::optional<Bytes> unhex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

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
        if (fd < 0) return tl::make_unexpected(errno_text());
        if (::flock(fd, LOCK_EX) != 0) {
            const std::string error = errno_text();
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

// Appends `text` (whole lines) to `file` and flushes it to the disk. A line
// an interrupted append left unfinished is ended first, so it spoils only
// itself.
tl::expected<void, std::string> append_lines(const fs::path& file, std::string_view text) {
    auto fd = open_locked(file);
    if (!fd) return tl::make_unexpected(fd.error());
    struct stat st {};
    char last = '\n';
    if (::fstat(*fd, &st) == 0 && st.st_size > 0) (void)::pread(*fd, &last, 1, st.st_size - 1);
    const bool done = (last == '\n' || write_all(*fd, "\n")) && write_all(*fd, text) && ::fsync(*fd) == 0;
    const std::string error = done ? std::string() : errno_text();
    ::close(*fd);
    if (!done) return tl::make_unexpected(error);
    sync_folder(file.parent_path());
    return {};
}

std::string journal_lines(const std::vector<std::pair<std::string, Bytes>>& rows) {
    std::string text;
    for (const auto& [key, data] : rows) {
        Json line = Json::object();
        line["key"] = key;
        line["data"] = hex(data);
        text += line.dump(-1, ' ', false, Json::error_handler_t::replace);
        text += '\n';
    }
    return text;
}

std::optional<std::string> read_whole(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

// ---- StorageWriter ---------------------------------------------------------

StorageWriter::StorageWriter(std::vector<std::shared_ptr<ShardPool>> shards, const StorageOptions& options,
                             fs::path journal)
    : shards_(std::move(shards)),
      flush_interval_(options.flush_interval),
      batch_size_(options.batch_size),
      write_attempts_(std::max(1, options.write_attempts)),
      on_written_(options.on_written),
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
    std::vector<Pair> late;
    late.push_back(Pair{std::move(key), std::move(data)});
    std::lock_guard lock(journal_mutex_);
    if (!append_to_journal(late) || std::exchange(told_late_, true)) return;
    logf("⚠️ History rows handed over after the store closed are kept in {} for the next start", journal_.string());
}

// The caller holds journal_mutex_.
bool StorageWriter::append_to_journal(const std::vector<Pair>& pairs) {
    std::vector<std::pair<std::string, Bytes>> rows;
    rows.reserve(pairs.size());
    for (const Pair& p : pairs) rows.emplace_back(p.key, p.data);
    auto done = append_lines(journal_, journal_lines(rows));
    if (!done) logf("❌ Could not keep {} history rows in {}: {}", pairs.size(), journal_.string(), done.error());
    return static_cast<bool>(done);
}

std::size_t StorageWriter::take_journal() {
    // Under the journal's lock its rows move to the taken file (which may
    // still hold rows of a start that ended before storing them), so an
    // exit appending at the same time either comes before or starts a new
    // journal.
    if (auto fd = open_locked(journal_)) {
        const auto text = read_whole(journal_);
        const bool moved = !text || text->empty() || append_lines(taken_, *text).has_value();
        if (moved) ::unlink(journal_.c_str());
        ::close(*fd);
    }
    const auto text = read_whole(taken_);
    if (!text) return 0;
    std::vector<Pair> rows;
    std::size_t damaged = 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        auto parsed = parse_json(line);
        std::optional<Bytes> data;
        if (parsed && parsed->is_object() && (*parsed)["key"].is_string() && (*parsed)["data"].is_string())
            data = unhex((*parsed)["data"].get<std::string>());
        if (!data) {
            ++damaged;
            continue;
        }
        rows.push_back(Pair{(*parsed)["key"].get<std::string>(), std::move(*data)});
    }
    if (damaged > 0) logf("⚠️ Skipped {} damaged lines of {}", damaged, taken_.string());
    std::lock_guard writing(write_mutex_);
    replayed_left_ = rows.size();
    if (rows.empty()) {
        ::unlink(taken_.c_str());
        return 0;
    }
    logf("📥 Storing {} history rows an earlier exit kept in {}", rows.size(), journal_.string());
    std::lock_guard lock(queue_mutex_);
    queue_.insert(queue_.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return rows.size();
}

void StorageWriter::give_up_at(Clock::time_point when) {
    give_up_at_ = when.time_since_epoch().count();
    for (const auto& shard : shards_) shard->give_up_waiting_at(when);
}

bool StorageWriter::past_give_up() const { return Clock::now().time_since_epoch().count() >= give_up_at_.load(); }

void StorageWriter::finished_one() {
    if (replayed_left_ == 0) return;
    if (--replayed_left_ == 0) ::unlink(taken_.c_str());
}

std::size_t StorageWriter::close_to_journal() {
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
    // The rows still held by the taken file are among those left.
    if (left.empty() || append_to_journal(left)) {
        if (replayed_left_ > 0) ::unlink(taken_.c_str());
        replayed_left_ = 0;
    }
    return left.size();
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
    while (!past_give_up() && write_taken(batch_size_) > 0) {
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
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (write_pair(batch[i]) == Outcome::Deferred) {
            // Past the give-up time: this pair and those after it go back to
            // the front, in order, for the journal.
            std::lock_guard lock(queue_mutex_);
            queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i)),
                          std::make_move_iterator(batch.end()));
            return i;
        }
        finished_one();
    }
    return batch.size();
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

void StorageEngine::close(std::chrono::milliseconds limit) {
    // The give-up time first: it also ends a write the writer task is in.
    writer_->give_up_at(Clock::now() + limit);
    stop_storage_writer();
    writer_->drain();
    const std::size_t left = writer_->close_to_journal();
    if (left > 0)
        logf("⚠️ {} history rows could not be stored within {:g} s at exit: kept for the next start", left,
             std::chrono::duration<double>(limit).count());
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

void HistoryStore::close() {
    std::shared_ptr<StorageEngine> engine;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        engine = engine_;
        // Never opened: what is handed over from now on goes to the journal.
        if (!engine_) engine_ = StorageEngine::journal_only(options_);
    }
    if (engine) engine->close(options_.close_limit);
}

}  // namespace quintavo::history
