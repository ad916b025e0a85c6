// Tasks handed to the connections' I/O threads: results, failures and
// aborts reach the caller as if the task had run in it; a stopped lane ends
// its thread.
#include "account/connect/websocket/network_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/owned_task.h"
#include "core/async/run_on.h"
#include "core/async/runtime.h"
#include "core/async/timer.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;

async::Task<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

using ThreadIds = std::tuple<std::thread::id, std::thread::id, std::thread::id>;

// The threads two tasks handed to `lane` ran on, then the caller's.
async::Task<ThreadIds> threads_of_two_tasks(NetworkLane& lane) {
    auto a = co_await async::run_on(lane.strand(), thread_of_task());
    auto b = co_await async::run_on(lane.strand(), thread_of_task());
    co_return ThreadIds{a, b, std::this_thread::get_id()};
}

TEST(NetworkThread, ResultsAndFailuresReachTheCallerAndEveryTaskRunsOnTheOneThread) {
    NetworkLanes lanes;
    auto [first, second, caller] = async::block_on(async::runtime(), threads_of_two_tasks(*lanes.websocket()));
    EXPECT_EQ(first, second);
    EXPECT_NE(first, caller);

    // The broker's lane is a thread of its own.
    auto [broker, broker_again, broker_caller] =
        async::block_on(async::runtime(), threads_of_two_tasks(*lanes.broker()));
    EXPECT_EQ(broker, broker_again);
    EXPECT_NE(broker, first);
    EXPECT_NE(broker, broker_caller);

    auto failing = []() -> async::Task<int> {
        throw std::runtime_error("broken");
        co_return 0;
    };
    EXPECT_THROW(async::block_on(async::runtime(), async::run_on(lanes.websocket()->strand(), failing())),
                 std::runtime_error);
}

TEST(NetworkThread, AnAbortedCallerEndsItsTaskAndResumesOnlyAfterIt) {
    NetworkLane lane;
    std::atomic<bool> task_ended{false};
    auto sleeper = [](std::atomic<bool>& ended) -> async::Task<void> {
        struct Mark {
            std::atomic<bool>& ended;
            ~Mark() { ended = true; }
        } mark{ended};
        co_await async::sleep_for(30s);
    };
    auto owned = async::OwnedTask::spawn([](NetworkLane& on, async::Task<void> t) -> async::Task<void> {
        co_await async::run_on(on.strand(), std::move(t));
    }(lane, sleeper(task_ended)));
    std::this_thread::sleep_for(50ms);
    const auto started = std::chrono::steady_clock::now();
    async::block_on(async::runtime(), owned.abort_and_join());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(task_ended) << "the caller ended before its task";
}

// An abort that arrives while the task is ending by itself must neither
// reach a task that is gone nor be lost.
TEST(NetworkThread, AbortsThatMeetATaskEndingByItselfAreHarmless) {
    NetworkLane lane;
    auto quick = []() -> async::Task<int> { co_return 1; };
    for (int i = 0; i < 300; ++i) {
        auto owned = async::OwnedTask::spawn([](NetworkLane& on, async::Task<int> t) -> async::Task<void> {
            (void)co_await async::run_on(on.strand(), std::move(t));
        }(lane, quick()));
        if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(i));
        async::block_on(async::runtime(), owned.abort_and_join());
    }
    SUCCEED();
}

TEST(NetworkThread, AStoppedLaneRunsNothingMoreAndStopsOnce) {
    NetworkLanes lanes;
    const auto lane = lanes.websocket();
    std::atomic<int> ran{0};
    boost::asio::post(lane->strand(), [&ran] { ++ran; });
    async::block_on(async::runtime(), async::run_on(lane->strand(), []() -> async::Task<void> { co_return; }()));
    lanes.stop();
    boost::asio::post(lane->strand(), [&ran] { ++ran; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran, 1);
    lanes.stop();
    lane->stop();
}

}  // namespace
}  // namespace quintavo::connect
