/*
 * Lends SQLite connections to one database file, one borrower at a time, and runs statements on
 * them. Both execute and write borrow through acquire and hand back through release, also when the
 * statement fails. Acquire reuses an idle connection that is young enough and answers a ping,
 * opens another while the limit allows, or else waits for a return. The pool's give-up time is
 * shared by its connections, whose busy handler reads it during lock waits.
 */
#include "account/trademanager/storage/sqlite_pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace quintavo::history {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kWriteStatement =
    "INSERT OR REPLACE INTO storage (key, data, created_at, updated_at)\n"
    "            VALUES (?, ?, ?, ?)";

// SQLite leaves the handle null when it cannot allocate one, so there is no handle to ask for a
// message.
std::string error_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

struct ShardPool::Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* write = nullptr;
    Clock::time_point opened = Clock::now();
    Clock::time_point last_used = Clock::now();
    // The busy wait: SQLite's own timeout, but also ended by the pool's
    // give-up time.
    std::chrono::milliseconds busy_timeout{};
    // Points at the pool's own value, so a time set later also reaches connections already open; a
    // connection must therefore not outlive its pool.
    const std::atomic<Clock::rep>* give_up_at = nullptr;
    Clock::time_point busy_since{};

    ~Connection() {
        // The statement goes first: sqlite3_close_v2 would keep the database open until its last
        // statement is finalized. Both calls accept null, so a half-opened connection is cleaned
        // up here too.
        sqlite3_finalize(write);
        sqlite3_close_v2(db);
    }

    tl::expected<void, std::string> exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
        std::string text = message ? message : error_of(db);
        sqlite3_free(message);
        return tl::make_unexpected(std::move(text));
    }
};

namespace {

// Called by SQLite while a lock is held elsewhere, `attempt` counting from 0
// for each wait: nonzero to try again.
int on_busy(void* data, int attempt) {
    auto& c = *static_cast<ShardPool::Connection*>(data);
    const auto now = Clock::now();
    if (attempt == 0) c.busy_since = now;
    // The earlier limit wins: with a 30 s busy timeout and a give-up time 5 s after the wait
    // began, it ends after 5 s. Reading the atomic on each call lets a time set during the wait
    // take effect.
    const auto limit = std::min(c.busy_since + c.busy_timeout, Clock::time_point(Clock::duration(c.give_up_at->load())));
    if (now >= limit) return 0;
    // Sleeps at most 10 ms, so a newly set give-up time is noticed soon.
    std::this_thread::sleep_for(std::min<Clock::duration>(limit - now, std::chrono::milliseconds(10)));
    return 1;
}

tl::expected<std::unique_ptr<ShardPool::Connection>, std::string> open_connection(
    const fs::path& file, const PoolSettings& settings, const std::atomic<Clock::rep>& give_up_at) {
    auto connection = std::make_unique<ShardPool::Connection>();
    connection->busy_timeout = settings.busy_timeout;
    connection->give_up_at = &give_up_at;
    // Each connection is used by one thread at a time, handed over by the pool.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &connection->db, flags, nullptr) != SQLITE_OK)
        return tl::make_unexpected(error_of(connection->db));
    sqlite3_busy_handler(connection->db, on_busy, connection.get());
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
        auto done = connection->exec(pragma);
        if (!done) return tl::make_unexpected(done.error());
    }
    return connection;
}

}  // namespace

ShardPool::ShardPool(fs::path file, PoolSettings settings) : file_(std::move(file)), settings_(settings) {}

ShardPool::~ShardPool() = default;

tl::expected<std::shared_ptr<ShardPool>, std::string> ShardPool::create(fs::path file, PoolSettings settings) {
    std::shared_ptr<ShardPool> pool(new ShardPool(std::move(file), settings));
    auto first = open_connection(pool->file_, pool->settings_, pool->give_up_at_);
    if (!first) return tl::make_unexpected(first.error());
    // No lock is needed for the count yet, as no other thread knows this pool.
    pool->open_ = 1;
    pool->release(std::move(*first));
    return pool;
}

tl::expected<std::unique_ptr<ShardPool::Connection>, std::string> ShardPool::acquire() {
    const auto deadline = Clock::now() + settings_.acquire_timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!idle_.empty()) {
            // Takes the connection returned last, so the others keep ageing; a stale one is closed
            // only when its turn comes here.
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            const auto now = Clock::now();
            const bool stale = now - connection->last_used > settings_.idle_timeout ||
                               now - connection->opened > settings_.max_lifetime;
            if (!stale) {
                lock.unlock();
                if (connection->exec("SELECT 1")) return connection;
                lock.lock();
            }
            --open_;
            // Closing may touch the file; not under the pool's lock.
            lock.unlock();
            connection.reset();
            lock.lock();
        }
        if (open_ < settings_.max_connections) {
            // The slot is counted before unlocking, so threads opening at the same time cannot
            // exceed max_connections. A failed open gives it back and wakes one waiter to use it.
            ++open_;
            lock.unlock();
            auto connection = open_connection(file_, settings_, give_up_at_);
            if (connection) return connection;
            lock.lock();
            --open_;
            returned_.notify_one();
            return tl::make_unexpected(connection.error());
        }
        // A timeout is final only if there is still nothing idle and no free slot; otherwise the
        // loop goes round once more. Spurious wakeups just check again.
        if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= settings_.max_connections)
            return tl::make_unexpected(std::string("timed out while waiting for an open connection"));
    }
}

void ShardPool::release(std::unique_ptr<Connection> connection) {
    connection->last_used = Clock::now();
    // Whether the connection is closed or kept, one waiter can now proceed, with a free slot or an
    // idle connection.
    if (connection->last_used - connection->opened > settings_.max_lifetime) {
        connection.reset();
        std::lock_guard lock(mutex_);
        --open_;
    } else {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    returned_.notify_one();
}

void ShardPool::give_up_waiting_at(Clock::time_point when) {
    auto held = give_up_at_.load();
    const auto wanted = when.time_since_epoch().count();
    // Only ever lowers the value: with 100 held, 80 is stored and a later 90 is ignored. A failed
    // exchange reloads held, so a race with an earlier time ends the loop.
    while (wanted < held && !give_up_at_.compare_exchange_weak(held, wanted)) {
    }
}

tl::expected<void, std::string> ShardPool::execute(const std::string& sql) {
    auto connection = acquire();
    if (!connection) return tl::make_unexpected(connection.error());
    auto done = (*connection)->exec(sql.c_str());
    release(std::move(*connection));
    return done;
}

tl::expected<void, std::string> ShardPool::write(std::string_view key, std::span<const std::uint8_t> data,
                                                 std::int64_t written_at) {
    auto acquired = acquire();
    if (!acquired) return tl::make_unexpected(acquired.error());
    auto& c = **acquired;
    tl::expected<void, std::string> result;
    // Prepared at the first write, so the table need not exist when the connection opens. After a
    // failure the pointer stays null and the next write prepares again.
    if (!c.write && sqlite3_prepare_v3(c.db, kWriteStatement, -1, SQLITE_PREPARE_PERSISTENT, &c.write, nullptr) !=
                        SQLITE_OK) {
        result = tl::make_unexpected(error_of(c.db));
    } else {
        // SQLITE_STATIC makes no copy: the caller's key and data must stay alive until the
        // bindings are cleared below.
        sqlite3_bind_text(c.write, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        // A null pointer would bind SQL NULL; an empty record is an empty blob.
        if (data.empty()) sqlite3_bind_zeroblob(c.write, 2, 0);
        else sqlite3_bind_blob(c.write, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
        sqlite3_bind_int64(c.write, 3, written_at);
        sqlite3_bind_int64(c.write, 4, written_at);
        if (sqlite3_step(c.write) != SQLITE_DONE) result = tl::make_unexpected(error_of(c.db));
        // Resetting ends the statement's run, even a failed one, so that it can be bound again;
        // the error text has been copied by then.
        sqlite3_reset(c.write);
        sqlite3_clear_bindings(c.write);
    }
    release(std::move(*acquired));
    return result;
}

}  // namespace quintavo::history
