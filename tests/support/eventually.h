#pragma once
// A bounded wait for tests that watch another thread's work: polls `done`
// every millisecond and gives up after `limit`, so a fault fails the test
// instead of hanging it.

#include <chrono>
#include <functional>
#include <thread>

namespace quintavo::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quintavo::testing
