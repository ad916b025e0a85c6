// The pool's work beside a caller: what the series' digest relies on while
// the module runs.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "dsl/runtime/data_pool.h"

namespace quintavo::runtime {
namespace {

// Each piece counted where it ran, so that a piece run twice or never shows.
struct Counted {
    explicit Counted(std::size_t n) : runs(n) {}
    std::vector<std::atomic<int>> runs;
    [[nodiscard]] bool each_once() const {
        for (const auto& r : runs)
            if (r.load() != 1) return false;
        return true;
    }
};

TEST(RunBeside, WaitReturnsOnceEveryPieceRanExactlyOnce) {
    for (std::size_t count : {0u, 1u, 2u, 300u}) {
        SCOPED_TRACE(count);
        Counted counted(count);
        bool ended_at_wait = false;
        pool::run_beside(
            count, [&](std::size_t i) { counted.runs[i]++; },
            [&](const std::function<void()>& wait) {
                wait();
                ended_at_wait = counted.each_once();
                wait();  // a second wait finds nothing left
            });
        EXPECT_TRUE(ended_at_wait);
        EXPECT_TRUE(counted.each_once());
    }
}

TEST(RunBeside, PiecesEndBeforeAFailureReachesTheCaller) {
    constexpr std::size_t count = 300;
    struct Case {
        const char* what;
        bool piece_throws;
        bool main_throws;
        bool main_waits;
    };
    for (const Case c : {Case{"a piece throws, main waits", true, false, true},
                         Case{"a piece throws, main never waits", true, false, false},
                         Case{"main throws before waiting", false, true, false},
                         Case{"both throw: main's failure wins", true, true, false}}) {
        SCOPED_TRACE(c.what);
        Counted counted(count);
        bool ended_when_caught = false;
        try {
            pool::run_beside(
                count,
                [&](std::size_t i) {
                    counted.runs[i]++;
                    if (c.piece_throws && i == 7) throw std::runtime_error("piece");
                },
                [&](const std::function<void()>& wait) {
                    if (c.main_throws) throw std::logic_error("main");
                    if (c.main_waits) wait();
                });
            ADD_FAILURE() << "no failure reached the caller";
        } catch (const std::logic_error& e) {
            EXPECT_TRUE(c.main_throws) << e.what();
            ended_when_caught = counted.each_once();
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.piece_throws && !c.main_throws) << e.what();
            ended_when_caught = counted.each_once();
        }
        // The other pieces still ran, and none is left running on the
        // caller's state once the failure arrived.
        EXPECT_TRUE(ended_when_caught);
    }
}

}  // namespace
}  // namespace quintavo::runtime
