#include "core/async/mutex.h"

#include "core/async/detail/wait_queue.h"

namespace quintavo::async {

namespace {

class MutexQueue final : public detail::WaitQueue {
protected:
    bool take(int) override { return !std::exchange(locked_, true); }
    void give_back(int) override { locked_ = false; }

private:
    bool locked_ = false;  // guarded by mutex_
};

}  // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->release(0);
        queue_ = std::exchange(other.queue_, nullptr);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    if (queue_) queue_->release(0);
}

AsyncMutex::AsyncMutex() : queue_(std::make_shared<MutexQueue>()) {}

AsyncMutex::~AsyncMutex() { queue_->abort_all(); }

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await queue_->wait(0);
    co_return Guard(queue_.get());
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!queue_->try_wait(0)) return std::nullopt;
    return Guard(queue_.get());
}

}  // namespace quintavo::async
