#include "core/async/runtime.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "core/async/timer.h"

namespace quintavo::async {
namespace {

using testing::Ending;
using testing::ready;
using testing::spawn_tracked;

// Each task blocks its worker until the other has started: both can only
// finish if they run at the same time on different threads.
Task<void> meet(std::promise<void>& mine, std::shared_future<void> other, std::atomic<bool>& met) {
    mine.set_value();
    met = ready(other);
    co_return;
}

TEST(Runtime, SpawnedTasksRunAtTheSameTime) {
    Runtime rt(2);
    std::promise<void> a_started, b_started;
    std::atomic<bool> a_met{false}, b_met{false};
    auto a = spawn_tracked(rt, meet(a_started, b_started.get_future().share(), a_met));
    auto b = spawn_tracked(rt, meet(b_started, a_started.get_future().share(), b_met));
    ASSERT_EQ(a.result(), Ending::completed);
    ASSERT_EQ(b.result(), Ending::completed);
    EXPECT_TRUE(a_met);
    EXPECT_TRUE(b_met);
    a.handle.wait();
    EXPECT_TRUE(a.handle.is_finished());
}

TEST(Runtime, AbortEndsTheTaskAtItsAwaitPoint) {
    Runtime rt(2);
    std::atomic<bool> went_on{false};
    auto sleeper = spawn_tracked(rt, [](std::atomic<bool>& went_on) -> Task<void> {
        co_await sleep_for(std::chrono::hours(1));
        went_on = true;
    }(went_on));
    sleeper.handle.abort();
    EXPECT_EQ(sleeper.result(), Ending::aborted);
    EXPECT_FALSE(went_on);
    sleeper.handle.wait();
    EXPECT_TRUE(sleeper.handle.is_finished());
    sleeper.handle.abort();  // harmless once finished
}

TEST(Runtime, BlockOnReturnsTheResultOrRethrows) {
    Runtime rt(2);
    EXPECT_EQ(block_on(rt, []() -> Task<int> { co_return 42; }()), 42);
    EXPECT_THROW(block_on(rt, []() -> Task<void> {
                     throw std::runtime_error("boom");
                     co_return;
                 }()),
                 std::runtime_error);
}

// The pool's handler that drops the last owner of a service whose
// destructor waits for the service's task, just as the runtime stops: that
// task can no longer run, and the stop's join must still come back.
TEST(Runtime, AStopEndsAWaitOnOneOfItsTasksThatCanNoLongerFinish) {
    Runtime rt(2);
    const auto never = rt.spawn(sleep_for(std::chrono::hours(1)));
    std::promise<void> waiting;
    std::atomic<bool> waited{false};
    rt.spawn([](TaskHandle never, std::promise<void>& waiting, std::atomic<bool>& waited) -> Task<void> {
        waiting.set_value();
        never.wait();
        waited = true;
        co_return;
    }(never, waiting, waited));
    waiting.get_future().wait();
    rt.stop();
    EXPECT_TRUE(waited);
    EXPECT_FALSE(never.is_finished());
    never.wait();  // from outside the pool too
}

}  // namespace
}  // namespace quintavo::async
