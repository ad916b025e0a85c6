#pragma once
// Every diagnostic line written while it lives, with the stream it went to.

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
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    std::vector<std::string> lines_on(LogStream stream) const;  // those of one stream
    bool contains(std::string_view text) const;  // some line contains it
    std::size_t count(std::string_view text) const;
    bool wait_for(std::string_view text, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quintavo::testing
