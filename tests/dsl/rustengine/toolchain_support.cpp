/*
 * Collects log lines for tests by registering an observer that appends to a heap-allocated state,
 * with a mutex guarding both writes and reads.
 */
#include "toolchain_support.h"

#include <mutex>

#include "core/log.h"

namespace quintavo::rustengine::test {

struct LogCapture::State {
    std::mutex mutex;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(new State) {
    set_log_observer([s = state_](std::string_view line) {
        std::lock_guard lock(s->mutex);
        s->lines.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    // The observer holds a raw pointer to the state, so it is removed before the delete.
    set_log_observer({});
    delete state_;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

}  // namespace quintavo::rustengine::test
