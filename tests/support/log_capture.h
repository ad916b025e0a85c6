#pragma once
// Every diagnostic line written while it lives, with the stream it went to
// and the moment it was written. One at a time: the diagnostics take one
// observer, and a capture's end stops observing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace quintavo::testing {

class LogCapture {
public:
    struct Line {
        std::chrono::steady_clock::time_point at;
        LogStream stream = LogStream::Out;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> entries() const;
    std::vector<Line> starting_with(std::string_view prefix) const;
    std::vector<std::string> lines() const;
    std::vector<std::string> lines_on(LogStream stream) const;  // those of one stream
    std::vector<std::string> lines_with(std::string_view text) const;  // those containing it
    bool contains(std::string_view text) const;  // some line contains it
    bool has_line(std::string_view text) const;  // some line is exactly it
    std::size_t count(std::string_view text) const;
    bool wait_for(std::string_view text, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Forgets the lines so far.
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quintavo::testing
