#include "platform/exit_signals.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace quintavo::platform {
namespace {

std::atomic<int> g_earlier_handler_calls{0};

// While it lives the exit signals reach the callback, counted and in order,
// and end nothing; a write past a file-size limit raises nothing either.
// Afterwards the earlier handling is back.
TEST(ExitSignals, EachSignalIsCountedUntilItGoesAndThenTheEarlierHandlingIsBack) {
    struct sigaction earlier {};
    earlier.sa_handler = [](int) { ++g_earlier_handler_calls; };
    sigemptyset(&earlier.sa_mask);
    struct sigaction saved[3] {};
    const int signals[] = {SIGHUP, SIGTERM, SIGINT};
    for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &earlier, &saved[i]);

    std::mutex mutex;
    std::vector<int> counts;
    {
        ExitSignals caught([&](int count) {
            std::lock_guard lock(mutex);
            counts.push_back(count);
        });
        for (const int s : {SIGHUP, SIGHUP, SIGTERM, SIGINT}) ::raise(s);
        ::raise(SIGXFSZ);  // ignored: the test goes on
        EXPECT_TRUE(testing::eventually([&] {
            std::lock_guard lock(mutex);
            return counts.size() == 4;
        }));
    }
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(g_earlier_handler_calls.load(), 0);
    ::raise(SIGHUP);
    EXPECT_EQ(g_earlier_handler_calls.load(), 1);
    for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

}  // namespace
}  // namespace quintavo::platform
