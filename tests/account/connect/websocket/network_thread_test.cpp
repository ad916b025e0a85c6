// Tasks handed to the connections' I/O threads: results, failures and
// aborts reach the caller as if the task had run in it.
#include "account/connect/websocket/network_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "core/async/owned_task.h"
#include "core/async/runtime.h"
#include "core/async/timer.h"

namespace quintavo::connect {
namespace {

using namespace std::chrono_literals;

async::Task<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

TEST(NetworkThread, ResultsAndFailuresReachTheCallerAndEveryTaskRunsOnTheOneThread) {
    auto [first, second, caller] = async::block_on(async::runtime(), []() -> async::Task<std::tuple<std::thread::id, std::thread::id, std::thread::id>> {
        auto a = co_await on_network_thread(thread_of_task());
        auto b = co_await on_network_thread(thread_of_task());
        co_return std::tuple{a, b, std::this_thread::get_id()};
    }());
    EXPECT_EQ(first, second);
    EXPECT_NE(first, caller);

    // The broker's lane is a thread of its own.
    auto [broker, broker_again] = async::block_on(async::runtime(), []() -> async::Task<std::tuple<std::thread::id, std::thread::id>> {
        auto a = co_await on_network_thread(thread_of_task(), NetworkLane::Broker);
        auto b = co_await on_network_thread(thread_of_task(), NetworkLane::Broker);
        co_return std::tuple{a, b};
    }());
    EXPECT_EQ(broker, broker_again);
    EXPECT_NE(broker, first);
    EXPECT_NE(broker, caller);

    auto failing = []() -> async::Task<int> {
        throw std::runtime_error("broken");
        co_return 0;
    };
    EXPECT_THROW(async::block_on(async::runtime(), on_network_thread(failing())), std::runtime_error);
}

TEST(NetworkThread, AnAbortedCallerEndsItsTaskAndResumesOnlyAfterIt) {
    std::atomic<bool> task_ended{false};
    auto sleeper = [](std::atomic<bool>& ended) -> async::Task<void> {
        struct Mark {
            std::atomic<bool>& ended;
            ~Mark() { ended = true; }
        } mark{ended};
        co_await async::sleep_for(30s);
    };
    auto owned = async::OwnedTask::spawn([](async::Task<void> t) -> async::Task<void> {
        co_await on_network_thread(std::move(t));
    }(sleeper(task_ended)));
    std::this_thread::sleep_for(50ms);
    const auto started = std::chrono::steady_clock::now();
    async::block_on(async::runtime(), owned.abort_and_join());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(task_ended) << "the caller ended before its task";
}

// An abort that arrives while the task is ending by itself must neither
// reach a task that is gone nor be lost.
TEST(NetworkThread, AbortsThatMeetATaskEndingByItselfAreHarmless) {
    auto quick = []() -> async::Task<int> { co_return 1; };
    for (int i = 0; i < 300; ++i) {
        auto owned = async::OwnedTask::spawn([](async::Task<int> t) -> async::Task<void> {
            (void)co_await on_network_thread(std::move(t));
        }(quick()));
        if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(i));
        async::block_on(async::runtime(), owned.abort_and_join());
    }
    SUCCEED();
}

}  // namespace
}  // namespace quintavo::connect
