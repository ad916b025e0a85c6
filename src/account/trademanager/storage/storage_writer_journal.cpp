// The writer's journal: appends, the take-back at start and while running,
// and the replay of what was taken back, piece by piece.
#include "account/trademanager/storage/storage_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "account/trademanager/storage/history_journal.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/os_text.h"
#include "platform/file_io.h"

namespace quintavo::history {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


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
                p->seq = std::max<std::uint64_t>(next_seq_, static_cast<std::uint64_t>(journal::now_unix_nanos()));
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

}  // namespace quintavo::history
