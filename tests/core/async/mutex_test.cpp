#include "core/async/mutex.h"

#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_test_support.h"
#include "core/async/runtime.h"

namespace quintavo::async {
namespace {

using testing::Ending;
using testing::InOrder;
using testing::spawn_tracked;

// Lets other tasks run while the caller holds whatever it holds.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long total = 0;  // only touched under the lock
};

Task<void> hammer(Mutex<Shared>& mutex, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        if (guard->inside.fetch_add(1) != 0) guard->overlaps.fetch_add(1);
        co_await yield();
        guard->total += 1;
        guard->inside.fetch_sub(1);
    }
}

TEST(AsyncMutex, ExcludesTasksOnSeveralThreads) {
    Runtime rt(4);
    Mutex<Shared> mutex;
    constexpr int kTasks = 8, kRounds = 500;
    std::vector<testing::Tracked> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn_tracked(rt, hammer(mutex, kRounds)));
    for (auto& t : tasks) ASSERT_EQ(t.result(), Ending::completed);
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->overlaps, 0);
    EXPECT_EQ((*guard)->total, kTasks * kRounds);
}

TEST(AsyncMutex, TryLockFailsWhileHeld) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(mutex.try_lock());
    first.reset();
    auto again = mutex.try_lock();
    EXPECT_TRUE(again);
    // Moving a guard moves the lock, it does not release it.
    auto moved = std::move(*again);
    again.reset();
    EXPECT_FALSE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
    Runtime rt(4);
    Mutex<std::vector<int>> order;
    auto held = order.try_lock();
    ASSERT_TRUE(held);
    InOrder in_order(rt);
    std::vector<InOrder::Started> waiters;
    for (int id = 0; id < 6; ++id)
        waiters.push_back(in_order.spawn([](Mutex<std::vector<int>>& order, int id) -> Task<void> {
            auto guard = co_await order.lock();
            guard->push_back(id);
        }(order, id)));
    ASSERT_TRUE(in_order.settle());
    // Released from a thread that is not a worker.
    held.reset();
    for (auto& w : waiters) ASSERT_EQ(w.result(), Ending::completed);
    auto guard = order.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueue) {
    Runtime rt(4);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    InOrder in_order(rt);
    std::atomic<bool> aborted_one_locked{false};
    auto first = in_order.spawn([](AsyncMutex& m, std::atomic<bool>& locked) -> Task<void> {
        auto guard = co_await m.lock();
        locked = true;
    }(mutex, aborted_one_locked));
    auto second = in_order.spawn([](AsyncMutex& m) -> Task<void> { auto guard = co_await m.lock(); }(mutex));
    ASSERT_TRUE(in_order.settle());

    in_order.abort(first);
    ASSERT_EQ(first.result(), Ending::aborted);
    held.reset();
    EXPECT_EQ(second.result(), Ending::completed);
    EXPECT_FALSE(aborted_one_locked);
    EXPECT_TRUE(mutex.try_lock());
}

// An abort that meets the hand-over of the lock must never leave the lock
// taken by a task that is gone.
TEST(AsyncMutex, AbortRacingWithReleaseNeverLeaksTheLock) {
    Runtime rt(4);
    AsyncMutex mutex;
    for (int round = 0; round < 300; ++round) {
        auto held = mutex.try_lock();
        ASSERT_TRUE(held) << "round " << round;
        auto waiter = spawn_tracked(rt, [](AsyncMutex& m) -> Task<void> {
            auto guard = co_await m.lock();
            co_await yield();
        }(mutex));
        if (round % 2 == 0) {
            waiter.handle.abort();
            held.reset();
        } else {
            held.reset();
            waiter.handle.abort();
        }
        ASSERT_NE(waiter.result(), Ending::failed) << "round " << round;
    }
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quintavo::async
