// Every diagnostic line written while it lives.
#include "support/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace quintavo::testing {

struct LogCapture::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Line> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    set_log_stream_observer([state = state_](LogStream stream, std::string_view line) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(state->mutex);
        state->lines.push_back({now, stream, std::string(line)});
        state->changed.notify_all();
    });
}

LogCapture::~LogCapture() { set_log_observer({}); }

std::vector<LogCapture::Line> LogCapture::entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<LogCapture::Line> LogCapture::starting_with(std::string_view prefix) const {
    auto out = entries();
    std::erase_if(out, [&](const Line& l) { return !l.text.starts_with(prefix); });
    return out;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (auto& l : entries()) out.push_back(std::move(l.text));
    return out;
}

std::vector<std::string> LogCapture::lines_on(LogStream stream) const {
    std::vector<std::string> out;
    for (auto& l : entries())
        if (l.stream == stream) out.push_back(std::move(l.text));
    return out;
}

std::vector<std::string> LogCapture::lines_with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : entries())
        if (l.text.find(text) != std::string::npos) out.push_back(std::move(l.text));
    return out;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

bool LogCapture::has_line(std::string_view text) const {
    const auto all = entries();
    return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.text == text; });
}

std::size_t LogCapture::count(std::string_view text) const { return lines_with(text).size(); }

bool LogCapture::wait_for(std::string_view text, std::size_t wanted, std::chrono::milliseconds limit) const {
    auto seen = [&] {
        std::size_t n = 0;
        for (const auto& line : state_->lines)
            if (line.text.find(text) != std::string::npos) ++n;
        return n;
    };
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return seen() >= wanted; });
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace quintavo::testing
