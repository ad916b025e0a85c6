// Every diagnostic line written while it lives.
#include "support/log_capture.h"

#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace quintavo::testing {

struct LogCapture::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    set_log_observer([state = state_](std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(line);
        state->changed.notify_all();
    });
}

LogCapture::~LogCapture() { set_log_observer({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t LogCapture::count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

bool LogCapture::wait_for(std::string_view text, std::size_t wanted, std::chrono::milliseconds limit) const {
    auto seen = [&] {
        std::size_t n = 0;
        for (const auto& line : state_->lines)
            if (line.find(text) != std::string::npos) ++n;
        return n;
    };
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return seen() >= wanted; });
}

}  // namespace quintavo::testing
