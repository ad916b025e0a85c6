#pragma once
// The reconnect back-off every connection uses: the first wait, doubled after
// each failed attempt up to the longest (1, 2, 4, 8, 16, 30 s by default); a
// success starts over. Plain value, not thread-safe: one per retry loop.

#include <algorithm>
#include <chrono>

#include "core/async/timer.h"

namespace quintavo::async {

class Backoff {
public:
    explicit Backoff(Duration first = std::chrono::seconds(1), Duration longest = std::chrono::seconds(30))
        : first_(first), longest_(longest), current_(first) {}

    // The wait before the next attempt.
    [[nodiscard]] Duration current() const { return current_; }
    // After the wait: the next one is twice as long, never past the longest.
    void grow() { current_ = std::min(current_ * 2, longest_); }
    // After a success.
    void reset() { current_ = first_; }

private:
    Duration first_;
    Duration longest_;
    Duration current_;
};

}  // namespace quintavo::async
