/*
 * Gathers log lines through an observer, under a mutex that lines() also takes to copy them out.
 */
#pragma once
// Collects the diagnostic lines written while it lives.

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace quintavo::testing {

class LogCapture {
public:
    LogCapture() {
        set_log_observer([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // The observer captures this, so it is cleared before the members are destroyed.
    ~LogCapture() { set_log_observer({}); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace quintavo::testing
