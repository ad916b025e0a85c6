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
    std::vector<LogStream> streams;  // one per line
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    set_log_stream_observer([state = state_](LogStream stream, std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(line);
        state->streams.push_back(stream);
        state->changed.notify_all();
    });
}

LogCapture::~LogCapture() { set_log_observer({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> LogCapture::lines_on(LogStream stream) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < state_->lines.size(); ++i)
        if (state_->streams[i] == stream) out.push_back(state_->lines[i]);
    return out;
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
