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

// Two SipHashes of the key under different keys: 128 bits, so that keys
// of a journal never share one.
std::pair<std::uint64_t, std::uint64_t> key_hash(std::string_view key) {
    return {sip_hash(key, 0x71756e74, 0x61766f31, 2, 4), sip_hash(key, 0x6a6f7572, 0x6e616c32, 2, 4)};
}

std::string shard_list(const std::vector<bool>& shards) {
    if (std::find(shards.begin(), shards.end(), false) == shards.end()) return "all SQLite shards";
    std::string out;
    for (std::size_t s = 0; s < shards.size(); ++s)
        if (shards[s]) out += (out.empty() ? "SQLite shard " : ", ") + std::to_string(s);
    return out;
}

}  // namespace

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

// The caller holds journal_mutex_. A store that appends to the journal
// before it took it back (one whose shards could not be opened, one that
// never opened) reads its files' numbers first: the clock alone may be
// behind the numbers an earlier run gave.
void StorageWriter::read_numbers() {
    if (numbers_read_) return;
    numbers_read_ = true;
    for (const fs::path& file : {journal_, taken_})
        (void)journal::for_each_line(file, 0, [&](std::string_view line, std::uint64_t) {
            if (auto row = journal::parse_line(line)) next_seq_ = std::max(next_seq_, row->seq + 1);
            return true;
        });
}

// The caller holds journal_mutex_. Returns how many of `pairs`, from the
// first, are kept; a failure is told once until an append succeeds again,
// or every time with `always_tell`. A pair journaled for the first time
// takes its number here: above every number seen, and no lower than the
// clock, so a journal this store could not read is still older.
std::size_t StorageWriter::append_to_journal(const std::vector<Pair*>& pairs, bool always_tell) {
    if (pairs.empty()) return 0;
    journal::Appended done;
    if (!has_folder_) {
        done.error = folder_failure_;
    } else {
        read_numbers();
        std::vector<std::string> text;
        text.reserve(pairs.size());
        for (Pair* p : pairs) {
            if (p->seq == 0) {
                p->seq = std::max<std::uint64_t>(next_seq_, static_cast<std::uint64_t>(now_unix_nanos()));
                next_seq_ = p->seq + 1;
            }
            text.push_back(journal::line_of({p->key, p->data, p->seq}));
        }
        done = journal::append_lines(journal_, std::vector<std::string_view>(text.begin(), text.end()));
    }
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

// The caller holds write_mutex_. Until the journal can be taken, the shards
// of its keys write nothing: a row written while an older one of its key
// waits in the journal would lose to it when that one is stored.
void StorageWriter::hold_back_for(const fs::path& file, const std::string& why) {
    std::vector<bool> held(kShardCount, false);
    const auto read = journal::for_each_line(file, 0, [&](std::string_view line, std::uint64_t) {
        if (auto row = journal::parse_line(line)) {
            held[shard_for_key(row->key)] = true;
            next_seq_ = std::max(next_seq_, row->seq + 1);
        }
        return true;
    });
    if (!read) std::fill(held.begin(), held.end(), true);
    bool more = false;
    for (std::size_t s = 0; s < kShardCount; ++s) {
        more = more || (held[s] && !journaling_[s]);
        journaling_[s] = journaling_[s] || held[s];
    }
    if (!more) return;
    retry_at_ = Clock::now() + retry_delay_;
    logf("⚠️ The history journal {} could not be taken back ({}): {} write nothing until it can", file.string(), why,
         shard_list(held));
}

// The caller holds write_mutex_, and no replayed row is pending.
std::size_t StorageWriter::take_journal_locked(bool at_start) {
    std::lock_guard journaling(journal_mutex_);
    // Under the journal's lock its rows move to the taken file: renamed
    // there, or appended to what a start that ended before storing them
    // left in it.
    std::string why;
    struct stat st {};
    if (::lstat(journal_.c_str(), &st) != 0 && errno == ENOENT) {
        std::fill(journaling_.begin(), journaling_.end(), false);
    } else if (auto opened = journal::open_locked(journal_); !opened) {
        why = opened.error();
    } else {
        const platform::UniqueFd held(*opened);
        struct stat taken {};
        const bool no_taken = ::lstat(taken_.c_str(), &taken) != 0 && errno == ENOENT;
        if (no_taken) {
            if (::rename(journal_.c_str(), taken_.c_str()) != 0) why = os_text(errno);
            else journal::sync_folder(folder_);
        } else if (auto appended = journal::append_file(held.get(), taken_); !appended) {
            why = appended.error();
        } else {
            ::unlink(journal_.c_str());
        }
        // Only now may their shards write again.
        if (why.empty()) std::fill(journaling_.begin(), journaling_.end(), false);
    }
    if (!why.empty()) hold_back_for(journal_, why);

    // The taken file, read twice in pieces: first for the latest line of
    // each key (kept as a 128-bit hash of the key, its number and its place)
    // and to keep what cannot be read beside it; then, a piece of rows at a
    // time as the writer gets to them, for those lines.
    std::vector<Latest> lines;
    std::size_t damaged = 0, damaged_kept = 0;
    std::string damaged_text, damaged_error;
    std::uintmax_t damaged_room = 0;
    {
        std::error_code ec;
        const auto size = fs::file_size(damaged_, ec);
        damaged_room = kDamagedLimit - std::min<std::uintmax_t>(ec ? 0 : size, kDamagedLimit);
    }
    const auto keep_damaged = [&] {
        if (damaged_text.empty()) return;
        const std::size_t count = static_cast<std::size_t>(std::count(damaged_text.begin(), damaged_text.end(), '\n'));
        if (damaged_text.size() > damaged_room) {
            if (damaged_error.empty()) damaged_error = fmt::format("it is at its bound of {} MiB", kDamagedLimit >> 20);
        } else if (const auto done = journal::append_lines(damaged_, {damaged_text}, true); done.kept == 0) {
            if (damaged_error.empty()) damaged_error = done.error;
        } else {
            damaged_room -= damaged_text.size();
            damaged_kept += count;
        }
        damaged_text.clear();
    };
    // The latest of each key: the highest number, then the last place. Kept
    // compact as the lines come, so a journal that repeats its keys costs
    // memory by its keys, not its lines.
    const auto compact = [&lines] {
        std::sort(lines.begin(), lines.end(), [](const Latest& a, const Latest& b) {
            return std::tie(a.key, a.seq, a.place) < std::tie(b.key, b.seq, b.place);
        });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (i + 1 == lines.size() || lines[i + 1].key != lines[i].key) lines[kept++] = lines[i];
        lines.resize(kept);
    };
    std::size_t compact_at = std::size_t{1} << 16;
    std::uint64_t place = 0;
    const auto read = journal::for_each_line(taken_, 0, [&](std::string_view line, std::uint64_t) {
        const std::uint64_t here = place++;
        if (line.empty()) return true;
        auto row = journal::parse_line(line);
        if (!row) {
            ++damaged;
            damaged_text.append(line).push_back('\n');
            if (damaged_text.size() >= (std::size_t{1} << 20)) keep_damaged();
            return true;
        }
        next_seq_ = std::max(next_seq_, row->seq + 1);
        lines.push_back(Latest{key_hash(row->key), row->seq, here});
        if (lines.size() >= compact_at) {
            compact();
            compact_at = std::max(compact_at, 2 * lines.size());
        }
        return true;
    });
    keep_damaged();
    if (damaged > 0 && damaged_kept == damaged)
        logf("⚠️ Skipped {} damaged lines of {}: kept in {}", damaged, taken_.string(), damaged_.string());
    else if (damaged > 0)
        logf("⚠️ Skipped {} damaged lines of {}: {} kept in {}, {} lost: {}", damaged, taken_.string(), damaged_kept,
             damaged_.string(), damaged - damaged_kept, damaged_error);
    replayed_left_ = 0;
    replay_more_ = false;
    // The journal's lines are all in the taken file now, and were read.
    if (why.empty() && (read || read.error().missing)) numbers_read_ = true;
    if (!read) {
        // Nothing there, or not a file to take rows from: nothing to store.
        // A file that could not be read may hold older rows of any key.
        if (!read.error().missing && fs::is_regular_file(taken_)) hold_back_for(taken_, read.error().message);
        return 0;
    }
    compact();
    latest_.assign(lines.begin(), lines.end());
    std::vector<Latest>().swap(lines);
    const std::size_t rows = latest_.size();
    if (rows == 0) {
        ::unlink(taken_.c_str());
        return 0;
    }
    if (at_start) logf("📥 Storing {} history rows an earlier exit kept in {}", rows, journal_.string());
    else logf("📥 Storing {} history rows kept in {}", rows, journal_.string());
    replay_offset_ = 0;
    replay_place_ = 0;
    replay_more_ = true;
    load_replay_piece();
    return rows;
}

// The caller holds write_mutex_ and no row of the last piece is pending.
// Queues, in front of everything, the next rows of the taken file that are
// the latest of their keys, up to kReplayPiece bytes of them.
void StorageWriter::load_replay_piece() {
    std::vector<Pair> rows;
    std::size_t bytes = 0;
    std::uint64_t offset = replay_offset_, place = replay_place_;
    bool done = true;
    const auto read = journal::for_each_line(taken_, replay_offset_, [&](std::string_view line, std::uint64_t end) {
        if (bytes >= kReplayPiece) {
            done = false;
            return false;
        }
        const std::uint64_t here = place++;
        offset = end;
        if (line.empty()) return true;
        auto row = journal::parse_line(line);
        if (!row) return true;
        const Latest wanted{key_hash(row->key), row->seq, here};
        const auto found = std::lower_bound(latest_.begin(), latest_.end(), wanted,
                                            [](const Latest& a, const Latest& b) { return a.key < b.key; });
        if (found == latest_.end() || found->key != wanted.key || found->seq != wanted.seq || found->place != here)
            return true;
        bytes += row->data.size() + row->key.size();
        rows.push_back(Pair{std::move(row->key), std::move(row->data), row->seq});
        return true;
    });
    if (!read) {
        // Later rows wait behind it, as they wait behind an unwritten piece.
        logf("❌ Could not read {}: {}; later history rows wait until it can be read", taken_.string(), read.error().message);
        return;
    }
    replay_offset_ = offset;
    replay_place_ = place;
    replay_more_ = !done;
    replayed_left_ = rows.size();
    if (rows.empty()) {
        if (!replay_more_) finish_replay();
        return;
    }
    std::lock_guard lock(queue_mutex_);
    for (const Pair& p : rows) queued_bytes_ += p.data.size();
    queue_.insert(queue_.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// The caller holds write_mutex_: every row of the taken file is written,
// given up or journaled again.
void StorageWriter::finish_replay() {
    ::unlink(taken_.c_str());
    replay_more_ = false;
    std::vector<Latest>().swap(latest_);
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
    return queue_.size();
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
    if (!back.empty()) {
        std::lock_guard lock(queue_mutex_);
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
