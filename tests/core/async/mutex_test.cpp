/*
 * Checks that the lock excludes, hands over in order and survives aborted waiters. Most tests take
 * the lock on the test thread with try_lock, let tasks queue up behind it, then reset the optional
 * guard to start the hand-over. A final try_lock shows that no task has kept the lock. Where the
 * queue order matters, InOrder starts the tasks and settle() must return before the guard is
 * released.
 */
#include "core/async/mutex.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "core/async/runtime.h"

namespace quintavo::async {
namespace {

using testing::Ending;
using testing::InOrder;
using testing::spawn_tracked;
using testing::yield;

// The counters are atomic so that a broken lock is counted reliably, while the plain `total`
// relies on the lock itself.
struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long total = 0;  // only touched under the lock
};

Task<void> hammer(AsyncMutex& mutex, Shared& shared, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        // fetch_add returns the value before the addition, so anything but 0 means another task is
        // inside.
        if (shared.inside.fetch_add(1) != 0) shared.overlaps.fetch_add(1);
        // Giving way with the guard held lets other tasks run into the taken lock, and this task
        // may resume on another thread.
        co_await yield();
        shared.total += 1;
        shared.inside.fetch_sub(1);
    }
}

TEST(AsyncMutex, ExcludesTasksOnSeveralThreads) {
    Runtime rt(4);
    AsyncMutex mutex;
    Shared shared;
    constexpr int kTasks = 8, kRounds = 500;
    std::vector<testing::Tracked> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn_tracked(rt, hammer(mutex, shared, kRounds)));
    for (auto& t : tasks) ASSERT_EQ(t.result(), Ending::completed);
    // Taking the lock proves it was released and also covers the read of `total`, which must be 8
    // * 500 = 4000.
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(shared.overlaps, 0);
    EXPECT_EQ(shared.total, kTasks * kRounds);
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
    // Destroys the moved-from guard; `moved` still owns the lock, so the next try must fail.
    again.reset();
    EXPECT_FALSE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
    Runtime rt(4);
    AsyncMutex mutex;
    std::vector<int> order;  // only touched under the lock
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    InOrder in_order(rt);
    std::vector<InOrder::Started> waiters;
    for (int id = 0; id < 6; ++id)
        waiters.push_back(in_order.spawn([](AsyncMutex& mutex, std::vector<int>& order, int id) -> Task<void> {
            auto guard = co_await mutex.lock();
            order.push_back(id);
        }(mutex, order, id)));
    // Without this wait the release could come before all six tasks have queued, and arrival order
    // would not be tested.
    ASSERT_TRUE(in_order.settle());
    // Released from a thread that is not a worker.
    held.reset();
    for (auto& w : waiters) ASSERT_EQ(w.result(), Ending::completed);
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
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
    // Waiting for the ending here puts the abort before the release, so the lock has to skip the
    // first waiter and go to the second.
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
        // A lock leaked in one round shows up here in the next; the check after the loop covers
        // the last round.
        ASSERT_TRUE(held) << "round " << round;
        auto waiter = spawn_tracked(rt, [](AsyncMutex& m) -> Task<void> {
            auto guard = co_await m.lock();
            co_await yield();
        }(mutex));
        // Even rounds abort first and odd rounds release first, to meet the hand-over from both
        // sides.
        if (round % 2 == 0) {
            waiter.handle.abort();
            held.reset();
        } else {
            held.reset();
            waiter.handle.abort();
        }
        // Completed and aborted are both valid outcomes of the race; failed also stands for a task
        // that never ended.
        ASSERT_NE(waiter.result(), Ending::failed) << "round " << round;
    }
    EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quintavo::async
