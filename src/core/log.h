#pragma once
// Diagnostics: one line each on standard output, flushed as written, so a
// reader of a pipe or file sees every line at once. Lines from several
// threads never interleave. Never pass a secret here.

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace quintavo {

void log_line(std::string_view line);

// The few fatal start-up lines that belong on standard error.
void log_error_line(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Lets a test see every diagnostic line as it is written (pass {} to stop);
// the second form also tells which stream the line went to. One observer at
// a time: each call replaces the last.
void set_log_observer(std::function<void(std::string_view)> observer);
enum class LogStream { Out, Error };
void set_log_stream_observer(std::function<void(LogStream, std::string_view)> observer);

}  // namespace quintavo
