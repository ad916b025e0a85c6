#pragma once
// An unbounded channel with many senders and one receiver. Sending never
// waits; it fails with "channel closed" once the receiver has been closed or
// destroyed. Items from one sender arrive in the order they were sent.
// Receiving waits without blocking a thread and ends (an empty result) once
// every sender is gone and the queue is drained. A task aborted while
// receiving unwinds with operation_aborted and takes nothing off the queue.
// The queue is a ring that grows and never shrinks: a steady stream of
// items costs no allocation per item.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/async/detail/wait_queue.h"
#include "core/async/task.h"

namespace quintavo::async {

inline constexpr std::string_view kChannelClosed = "channel closed";

namespace detail {

// First in, first out, in a ring of slots whose size is a power of two.
template <class T>
class Ring {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    void push_back(T item) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(item));
        ++size_;
    }

    T pop_front() {
        auto& slot = slots_[head_];
        T item(std::move(*slot));
        slot.reset();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --size_;
        return item;
    }

    void swap(Ring& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

private:
    void grow() {
        std::vector<std::optional<T>> bigger(std::max<std::size_t>(16, slots_.size() * 2));
        for (std::size_t i = 0; i < size_; ++i) bigger[i].emplace(std::move(*slots_[(head_ + i) & (slots_.size() - 1)]));
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The receiver is the queue's only waiter; its "turn" is there being
// something to report: an item, or the end of the channel.
template <class T>
class ChannelState final : public WaitQueue {
public:
    tl::expected<void, std::string> send(T item) {
        std::unique_lock lock(mutex_);
        if (closed_) return tl::make_unexpected(std::string(kChannelClosed));
        items_.push_back(std::move(item));
        admit_and_unlock(lock);
        return {};
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender() {
        std::unique_lock lock(mutex_);
        if (--senders_ == 0)
            admit_and_unlock(lock);
    }

    // Moves up to `max` queued items into `out`; true once the channel has
    // ended (nothing queued, and no sender left or the receiver closed).
    bool take_items(std::vector<T>& out, std::size_t max) {
        std::lock_guard lock(mutex_);
        out.reserve(std::min(max, items_.size()));
        while (out.size() < max && !items_.empty()) out.push_back(items_.pop_front());
        return items_.empty() && ended();
    }

    std::optional<T> take_one(bool& ended_now) {
        std::lock_guard lock(mutex_);
        ended_now = items_.empty() && ended();
        if (items_.empty()) return std::nullopt;
        return std::optional<T>(items_.pop_front());
    }

    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        admit_and_unlock(lock);
    }

    void drop_receiver() {
        Ring<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
        }
        abort_all();
    }

protected:
    // A turn of kind N comes once N items are queued (kind 0: one), or at
    // the end of the channel.
    bool take(int kind) override {
        return items_.size() >= static_cast<std::size_t>(std::max(kind, 1)) || ended();
    }
    void give_back(int) override {}

private:
    bool ended() const { return senders_ == 0 || closed_; }

    // Guarded by mutex_.
    Ring<T> items_;
    std::size_t senders_ = 1;
    bool closed_ = false;
};

}  // namespace detail

template <class T>
class Receiver;

// Copyable; the channel's sending side lasts while any copy exists.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) state_->drop_sender();
    }

    // Queues `item` without waiting; "channel closed" once the receiver is
    // closed or gone.
    [[nodiscard]] tl::expected<void, std::string> send(T item) const {
        if (!state_) return tl::make_unexpected(std::string(kChannelClosed));
        return state_->send(std::move(item));
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Move-only; one task receives at a time.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The next item, waiting for one; empty once the channel has ended.
    [[nodiscard]] Task<std::optional<T>> recv() {
        for (;;) {
            bool ended = false;
            if (auto item = state_->take_one(ended)) co_return item;
            if (ended) co_return std::nullopt;
            co_await state_->wait(0);
        }
    }

    // Between 1 and `max` queued items, waiting for the first; empty once
    // the channel has ended.
    [[nodiscard]] Task<std::vector<T>> recv_many(std::size_t max) {
        max = std::max<std::size_t>(max, 1);
        for (;;) {
            std::vector<T> items;
            bool ended = state_->take_items(items, max);
            if (!items.empty() || ended) co_return items;
            co_await state_->wait(0);
        }
    }

    // Waits until `count` items are queued or the channel has ended (true),
    // or until `deadline` (false), on `timer`. Takes nothing off the queue.
    [[nodiscard]] Task<bool> wait_queued(std::size_t count, std::chrono::steady_clock::time_point deadline,
                                         asio::steady_timer& timer) {
        const int kind = static_cast<int>(std::clamp<std::size_t>(count, 1, 1u << 30));
        return state_->wait_until(kind, deadline, timer);
    }

    // The next item if one is queued.
    [[nodiscard]] std::optional<T> try_recv() {
        bool ended = false;
        return state_->take_one(ended);
    }

    // Refuses further sends; what is queued can still be received.
    void close() { state_->close(); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    void reset() {
        if (state_) std::exchange(state_, nullptr)->drop_receiver();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quintavo::async
