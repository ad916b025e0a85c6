#include "core/async/detail/wait_queue.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quintavo::async::detail {

using boost::system::error_code;

struct WaitQueue::Waiter {
    // Built in place: Boost 1.81's move assignment of any_completion_handler
    // recurses without end, so a handler is only ever move-constructed.
    Waiter(asio::any_completion_handler<void(error_code)> h, asio::any_io_executor ex, int k)
        : handler(std::move(h)), executor(std::move(ex)), kind(k) {}

    asio::any_completion_handler<void(error_code)> handler;
    // The waiting coroutine's executor, holding its io_context's work while
    // the wait lasts (as every pending Asio operation does).
    asio::any_io_executor executor;
    int kind;
    bool queued = false;
    // The deadline of wait_until() passed, possibly before it was queued.
    bool expired = false;
    WaiterList::iterator self;
};

// Installed in the waiting task's cancellation slot: TaskHandle::abort()
// emits on the task's strand, where the waiter is then taken out. Holds
// only weak references: a waiter resumed meanwhile is simply gone.
struct WaitQueue::Canceller {
    Canceller(std::weak_ptr<WaitQueue> q, std::weak_ptr<Waiter> w) : queue(std::move(q)), waiter(std::move(w)) {}

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto q = queue.lock()) q->cancel(waiter);
    }

    std::weak_ptr<WaitQueue> queue;
    std::weak_ptr<Waiter> waiter;
};

namespace {

// Resumes each waiter on its own executor, never inline: the caller may be
// inside a cancellation handler or another task's strand.
template <class List>
void resume(List& waiters, error_code ec) {
    for (auto& waiter : waiters) {
        auto executor = std::move(waiter->executor);
        asio::post(executor, [handler = std::move(waiter->handler), ec]() mutable { std::move(handler)(ec); });
    }
}

}  // namespace

WaitQueue::WaitQueue() = default;
WaitQueue::~WaitQueue() = default;

Task<void> WaitQueue::wait(int kind) {
    if (try_wait(kind)) co_return;
    auto keep_alive = shared_from_this();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this, kind](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::any_io_executor executor =
                asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto waiter = std::make_shared<Waiter>(std::move(handler), std::move(executor), kind);

            std::unique_lock lock(mutex_);
            // The turn may have become free since try_wait().
            if (waiters_.empty() && take(kind)) {
                lock.unlock();
                std::shared_ptr<Waiter> one[] = {waiter};
                resume(one, {});
                return;
            }
            waiter->queued = true;
            waiter->self = waiters_.insert(waiters_.end(), waiter);
            if (slot.is_connected()) slot.template emplace<Canceller>(weak_from_this(), waiter);
        },
        asio::use_awaitable);

    // An abort that came after the grant but before this resumption: the
    // task must not go on holding the turn it is about to unwind from.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        release(kind);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

Task<bool> WaitQueue::wait_until(int kind, std::chrono::steady_clock::time_point deadline, asio::steady_timer& timer) {
    if (try_wait(kind)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto keep_alive = shared_from_this();
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(error_code)>(
        [this, kind, deadline, &timer](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::any_io_executor executor =
                asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto waiter = std::make_shared<Waiter>(std::move(handler), std::move(executor), kind);
            // Armed first: on an executor that is not a strand the timer may
            // strike before the waiter is queued, which `expired` remembers.
            timer.expires_at(deadline);
            timer.async_wait([queue = weak_from_this(), weak = std::weak_ptr<Waiter>(waiter)](error_code timer_ec) {
                if (timer_ec == asio::error::operation_aborted) return;
                if (auto q = queue.lock()) q->expire(weak);
            });

            std::unique_lock lock(mutex_);
            const bool granted = waiters_.empty() && take(kind);
            if (granted || waiter->expired) {
                lock.unlock();
                std::shared_ptr<Waiter> one[] = {waiter};
                resume(one, granted ? error_code{} : error_code(asio::error::timed_out));
                return;
            }
            waiter->queued = true;
            waiter->self = waiters_.insert(waiters_.end(), waiter);
            if (slot.is_connected()) slot.template emplace<Canceller>(weak_from_this(), waiter);
        },
        token);

    if (ec != asio::error::timed_out) timer.cancel();
    auto state = co_await asio::this_coro::cancellation_state;
    if (ec == asio::error::operation_aborted || state.cancelled() != asio::cancellation_type::none) {
        if (!ec) release(kind);
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return !ec;
}

bool WaitQueue::try_wait(int kind) {
    std::lock_guard lock(mutex_);
    return waiters_.empty() && take(kind);
}

void WaitQueue::release(int kind) {
    std::unique_lock lock(mutex_);
    give_back(kind);
    admit_and_unlock(lock);
}

void WaitQueue::abort_all() {
    std::unique_lock lock(mutex_);
    WaiterList aborted;
    aborted.splice(aborted.end(), waiters_);
    for (auto& waiter : aborted) waiter->queued = false;
    lock.unlock();
    resume(aborted, asio::error::operation_aborted);
}

void WaitQueue::admit_and_unlock(std::unique_lock<std::mutex>& lock) {
    WaiterList admitted;
    while (!waiters_.empty() && take(waiters_.front()->kind)) {
        waiters_.front()->queued = false;
        admitted.splice(admitted.end(), waiters_, waiters_.begin());
    }
    lock.unlock();
    resume(admitted, {});
}

void WaitQueue::cancel(const std::weak_ptr<Waiter>& weak) {
    std::unique_lock lock(mutex_);
    auto waiter = weak.lock();
    if (!waiter || !waiter->queued) return;
    WaiterList aborted;
    aborted.splice(aborted.end(), waiters_, waiter->self);
    waiter->queued = false;
    // A writer that leaves may let the readers queued behind it in.
    admit_and_unlock(lock);
    resume(aborted, asio::error::operation_aborted);
}

// On the timer's executor, the waiter's own: its task is resumed right here.
void WaitQueue::expire(const std::weak_ptr<Waiter>& weak) {
    std::unique_lock lock(mutex_);
    auto waiter = weak.lock();
    if (!waiter) return;
    waiter->expired = true;
    if (!waiter->queued) return;
    waiters_.erase(waiter->self);
    waiter->queued = false;
    admit_and_unlock(lock);
    auto executor = std::move(waiter->executor);
    asio::dispatch(executor, [handler = std::move(waiter->handler)]() mutable {
        std::move(handler)(error_code(asio::error::timed_out));
    });
}

}  // namespace quintavo::async::detail
