#pragma once
// A small pool of SQLite connections to one shard file. Each connection is
// opened with create-if-missing, journal mode WAL, synchronous NORMAL and the
// busy timeout (cut short by give_up_waiting_at); it is pinged before it is handed out, closed when it has
// been idle too long or has lived past its lifetime, and keeps the write
// statement prepared for reuse. Thread-safe; calls block on SQLite.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quintavo::history {

struct PoolSettings {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
    std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
    std::chrono::milliseconds busy_timeout{std::chrono::seconds(30)};
};

class ShardPool {
public:
    // Opens the first connection at once (creating the file when missing)
    // and keeps it in the pool; the error is SQLite's text.
    [[nodiscard]] static tl::expected<std::shared_ptr<ShardPool>, std::string> create(std::filesystem::path file,
                                                                                      PoolSettings settings);
    ~ShardPool();
    ShardPool(const ShardPool&) = delete;
    ShardPool& operator=(const ShardPool&) = delete;

    // Executes one statement text without parameters.
    [[nodiscard]] tl::expected<void, std::string> execute(const std::string& sql);

    // INSERT OR REPLACE of one row with `written_at` as both times.
    [[nodiscard]] tl::expected<void, std::string> write(std::string_view key, std::span<const std::uint8_t> data,
                                                        std::int64_t written_at);

    const std::filesystem::path& file() const { return file_; }

    // From `when` on, no call waits for a lock another connection holds: a
    // wait under way ends then with "database is locked". For an exit that
    // must end in time. A later time than one already set changes nothing.
    // Thread-safe.
    void give_up_waiting_at(std::chrono::steady_clock::time_point when);

    struct Connection;

private:
    ShardPool(std::filesystem::path file, PoolSettings settings);
    tl::expected<std::unique_ptr<Connection>, std::string> acquire();
    void release(std::unique_ptr<Connection> connection);

    const std::filesystem::path file_;
    const PoolSettings settings_;
    std::mutex mutex_;  // guards idle_ and open_
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
    std::atomic<std::chrono::steady_clock::rep> give_up_at_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

}  // namespace quintavo::history
