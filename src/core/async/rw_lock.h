#pragma once
// An asynchronous reader-writer lock around a value: many readers or one
// writer, held across co_await if need be, waited for without blocking a
// thread. Fair: waiters are served in arrival order; once a writer waits,
// readers that come later queue behind it (a writer is never starved), and
// readers waiting next to each other are let in together. A task aborted
// while waiting leaves the queue (possibly letting those behind it in) and
// unwinds with operation_aborted, never holding the lock. Guards may be
// released on any thread; the lock must outlive them.

#include <memory>
#include <optional>
#include <utility>

#include "core/async/detail/wait_queue.h"
#include "core/async/task.h"

namespace quintavo::async {

namespace detail {
inline constexpr int kReadTurn = 0;
inline constexpr int kWriteTurn = 1;
std::shared_ptr<WaitQueue> make_rw_queue();

// One held turn of a lock; gives it back when destroyed.
template <int Kind>
class Turn {
public:
    explicit Turn(WaitQueue* queue) : queue_(queue) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
        if (this != &other) {
            if (queue_) queue_->release(Kind);
            queue_ = std::exchange(other.queue_, nullptr);
        }
        return *this;
    }
    ~Turn() {
        if (queue_) queue_->release(Kind);
    }

private:
    WaitQueue* queue_;
};
}  // namespace detail

template <class T>
class AsyncRwLock;

// Shared access to the value; movable RAII.
template <class T>
class [[nodiscard]] ReadGuard {
public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

private:
    friend class AsyncRwLock<T>;
    ReadGuard(detail::WaitQueue* queue, const T* value) : turn_(queue), value_(value) {}
    detail::Turn<detail::kReadTurn> turn_;
    const T* value_;
};

// Exclusive access to the value; movable RAII.
template <class T>
class [[nodiscard]] WriteGuard {
public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    friend class AsyncRwLock<T>;
    WriteGuard(detail::WaitQueue* queue, T* value) : turn_(queue), value_(value) {}
    detail::Turn<detail::kWriteTurn> turn_;
    T* value_;
};

template <class T>
class AsyncRwLock {
public:
    AsyncRwLock() : queue_(detail::make_rw_queue()) {}
    explicit AsyncRwLock(T value) : queue_(detail::make_rw_queue()), value_(std::move(value)) {}
    ~AsyncRwLock() { queue_->abort_all(); }
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    [[nodiscard]] Task<ReadGuard<T>> read() {
        co_await queue_->wait(detail::kReadTurn);
        co_return ReadGuard<T>(queue_.get(), &value_);
    }

    [[nodiscard]] Task<WriteGuard<T>> write() {
        co_await queue_->wait(detail::kWriteTurn);
        co_return WriteGuard<T>(queue_.get(), &value_);
    }

    // Shared access if it needs no waiting: no writer holds or waits.
    [[nodiscard]] std::optional<ReadGuard<T>> try_read() {
        if (!queue_->try_wait(detail::kReadTurn)) return std::nullopt;
        return ReadGuard<T>(queue_.get(), &value_);
    }

    // Exclusive access if the lock is free and nobody waits.
    [[nodiscard]] std::optional<WriteGuard<T>> try_write() {
        if (!queue_->try_wait(detail::kWriteTurn)) return std::nullopt;
        return WriteGuard<T>(queue_.get(), &value_);
    }

private:
    std::shared_ptr<detail::WaitQueue> queue_;
    T value_{};
};

}  // namespace quintavo::async
