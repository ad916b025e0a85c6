/*
 * Runs each task to its end with block_on on a Runtime of the test's own, to check sleeps,
 * timeouts and aborts. Tasks meant to be cut off sleep for an hour and hold an Unwound, whose flag
 * proves that their locals were destroyed. Limits that must not fire are an hour too, so a slow
 * machine does not fail a test.
 */
#include "core/async/timer.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "core/async/channel.h"
#include "core/async/runtime.h"

namespace quintavo::async {
namespace {

using namespace std::chrono_literals;
using testing::Ending;
using testing::spawn_tracked;

// Sets its flag when the coroutine holding it unwinds or returns.
struct Unwound {
    std::atomic<bool>& flag;
    ~Unwound() { flag = true; }
};

Task<int> forever(std::atomic<bool>& unwound) {
    Unwound u{unwound};
    co_await sleep_for(1h);
    co_return 1;
}

TEST(Timer, SleepForWaitsAtLeastTheDuration) {
    Runtime rt(2);
    auto start = std::chrono::steady_clock::now();
    block_on(rt, sleep_for(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Timer, WithTimeoutGivesTheResultOfATaskThatFinishesInTime) {
    Runtime rt(2);
    auto result = block_on(rt, with_timeout(1h, []() -> Task<int> { co_return 7; }()));
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(block_on(rt, with_timeout(1h, []() -> Task<void> { co_return; }())));
}

TEST(Timer, WithTimeoutCancelsATaskThatTakesTooLong) {
    Runtime rt(2);
    std::atomic<bool> unwound{false};
    EXPECT_EQ(block_on(rt, with_timeout(10ms, forever(unwound))), std::nullopt);
    // The inner task has ended by the time with_timeout returns.
    EXPECT_TRUE(unwound);

    EXPECT_FALSE(block_on(rt, with_timeout(10ms, sleep_for(1h))));
}

TEST(Timer, WithTimeoutRethrowsTheTasksError) {
    Runtime rt(2);
    // The co_return after the throw is not reached, but it makes the lambda a coroutine, so the
    // error arises inside the task and not in the plain call failing().
    auto failing = []() -> Task<int> {
        throw std::runtime_error("inner failed");
        co_return 0;
    };
    EXPECT_THROW(block_on(rt, with_timeout(1h, failing())), std::runtime_error);
}

TEST(Timer, TimedOutReceiveLeavesTheItemForTheNextOne) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>();
    // Times out on an empty channel. The item sent afterwards must reach the second receive and
    // not be lost to the cancelled one.
    EXPECT_EQ(block_on(rt, with_timeout(5ms, rx.recv())), std::nullopt);
    ASSERT_TRUE(tx.send(3));
    auto next = block_on(rt, with_timeout(1h, rx.recv()));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, 3);
}

TEST(Timer, AbortEndsATaskWaitingInWithTimeout) {
    Runtime rt(2);
    std::atomic<bool> unwound{false};
    // The flag is a parameter, not a capture: the closure is a temporary that dies before the
    // coroutine ends, while parameters live in its frame.
    auto task = spawn_tracked(rt, [](std::atomic<bool>& unwound) -> Task<void> {
        co_await with_timeout(1h, forever(unwound));
    }(unwound));
    task.handle.abort();
    EXPECT_EQ(task.result(), Ending::aborted);
    EXPECT_TRUE(unwound);
}

}  // namespace
}  // namespace quintavo::async
