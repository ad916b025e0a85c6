#pragma once
// Asynchronous mutexes: a task that finds the lock taken is suspended, not
// its thread, and the lock may be held across co_await. Waiters get the lock
// in arrival order. A task aborted while waiting leaves the queue and unwinds
// (boost::system::system_error with operation_aborted); it never ends up
// holding the lock. Guards may be released on any thread. A mutex must
// outlive its guards; destroying it ends every wait with operation_aborted.

#include <memory>
#include <optional>
#include <utility>

#include "core/async/task.h"

namespace quintavo::async {

namespace detail {
class WaitQueue;
}

class AsyncMutex {
public:
    // Holds the lock until destroyed; movable, not copyable.
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class AsyncMutex;
        explicit Guard(detail::WaitQueue* queue) : queue_(queue) {}
        detail::WaitQueue* queue_;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock.
    [[nodiscard]] Task<Guard> lock();

    // The lock if it is free and nobody waits for it.
    [[nodiscard]] std::optional<Guard> try_lock();

private:
    std::shared_ptr<detail::WaitQueue> queue_;
};

}  // namespace quintavo::async
