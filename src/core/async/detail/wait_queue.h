#pragma once
// What every waiting primitive here shares: the coroutines waiting for it, in
// arrival order, behind one std::mutex that also guards the primitive's own
// state. A waiter is suspended, never a blocked thread; it is resumed on its
// own executor. An aborted waiter leaves the queue at once and lets those
// behind it move up; a turn granted to it in the same instant is given back,
// so an aborted task never ends up holding anything.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/async/task.h"

namespace quintavo::async::detail {

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
public:
    WaitQueue();
    virtual ~WaitQueue();
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Waits for a turn of `kind`: taken at once when nobody is waiting and
    // take(kind) allows it, otherwise granted in arrival order. Throws
    // boost::system::system_error(operation_aborted) when the task is aborted.
    Task<void> wait(int kind);

    // As wait(), but only until `deadline` (on `timer`, which the caller
    // keeps for its waits): true when the turn was taken, false when the
    // deadline came first.
    Task<bool> wait_until(int kind, std::chrono::steady_clock::time_point deadline, asio::steady_timer& timer);

    // Takes a turn of `kind` only if that needs no waiting.
    [[nodiscard]] bool try_wait(int kind);

    // Gives back a turn of `kind` and admits whoever may go now. Any thread.
    void release(int kind);

    // Ends every wait with operation_aborted: the owner is going away.
    void abort_all();

protected:
    // Both called with mutex_ held. take() says whether a turn of `kind` may
    // start now and, when it does, records it; give_back() undoes one turn.
    virtual bool take(int kind) = 0;
    virtual void give_back(int kind) = 0;

    // Admits, front first, the waiters take() lets through, stopping at the
    // first it refuses; releases `lock` and then resumes them.
    void admit_and_unlock(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;

private:
    struct Waiter;
    struct Canceller;
    using WaiterList = std::list<std::shared_ptr<Waiter>>;

    void cancel(const std::weak_ptr<Waiter>& waiter);
    void expire(const std::weak_ptr<Waiter>& waiter);

    WaiterList waiters_;  // guarded by mutex_
};

}  // namespace quintavo::async::detail
