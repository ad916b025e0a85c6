/*
 * Checks when a wait on an owned task ends relative to the release of that task's frame. The frame
 * of hold() is the sole owner of a shared_ptr, so a weak_ptr kept by the test expires just when
 * the frame lets go. when_ended() runs the wait as a task of its own on runtime() and turns it
 * into a future the test can bound.
 */
#include "core/async/owned_task.h"

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "core/async/timer.h"

namespace quintavo::async {
namespace {

using namespace std::chrono_literals;
using testing::ready;

// Holds `held` in its frame until it is aborted or an hour has passed.
Task<void> hold(std::shared_ptr<int> held) {
    co_await sleep_for(1h);
    (void)held;
}

// Resolves `done` once `wait` completes; whether the frame of the awaited
// task is gone at that moment is recorded too.
Task<void> await_end(Task<void> wait, std::weak_ptr<int> held, std::shared_ptr<std::promise<bool>> done) {
    co_await std::move(wait);
    done->set_value(held.expired());
}

// The spawned task shares ownership of the promise, so it can still resolve it after this function
// has returned.
std::shared_future<bool> when_ended(Task<void> wait, std::weak_ptr<int> held) {
    auto done = std::make_shared<std::promise<bool>>();
    auto future = done->get_future().share();
    runtime().spawn(await_end(std::move(wait), std::move(held), done));
    return future;
}

TEST(OwnedTask, AbortAndJoinCompletesOnlyAfterTheFrameReleasedWhatItHeld) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    // The move leaves no owner in the test; a copy kept here would stop `watch` from ever
    // expiring.
    const auto task = OwnedTask::spawn(hold(std::move(held)));
    EXPECT_FALSE(task.is_finished());

    const auto joined = when_ended(task.abort_and_join(), watch);
    ASSERT_TRUE(ready(joined));
    EXPECT_TRUE(joined.get()) << "the join completed while the task's frame still held its state";
    EXPECT_TRUE(task.is_finished());
}

TEST(OwnedTask, EveryWaiterIsReleasedAndALateWaiterAtOnce) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    const auto task = OwnedTask::spawn(hold(std::move(held)));
    const auto first = when_ended(task.ended(), watch);
    const auto second = when_ended(task.ended(), watch);
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "a wait ended before the task did";

    task.abort();
    ASSERT_TRUE(ready(first));
    ASSERT_TRUE(ready(second));
    EXPECT_TRUE(first.get() && second.get());
    const auto late = when_ended(task.ended(), watch);
    ASSERT_TRUE(ready(late));
}

TEST(OwnedTask, ATaskThatReturnsEndsOnItsOwnAndANeverStartedOneIsFinished) {
    const auto task = OwnedTask::spawn([]() -> Task<void> { co_return; }());
    // An empty weak_ptr counts as expired; only the completion of the wait matters here.
    ASSERT_TRUE(ready(when_ended(task.ended(), {})));
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(OwnedTask{}.is_finished());
    ASSERT_TRUE(ready(when_ended(OwnedTask{}.ended(), {})));
}

}  // namespace
}  // namespace quintavo::async
