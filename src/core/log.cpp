#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace quintavo {
namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(LogStream, std::string_view)>& observer() {
    static std::function<void(LogStream, std::string_view)> o;
    return o;
}

void write_line(LogStream which, std::string_view line) {
    std::FILE* stream = which == LogStream::Error ? stderr : stdout;
    std::lock_guard lock(log_mutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (observer()) observer()(which, line);
}

}  // namespace

void log_line(std::string_view line) { write_line(LogStream::Out, line); }

void log_error_line(std::string_view line) { write_line(LogStream::Error, line); }

void set_log_observer(std::function<void(std::string_view)> o) {
    if (!o) return set_log_stream_observer({});
    set_log_stream_observer([o = std::move(o)](LogStream, std::string_view line) { o(line); });
}

void set_log_stream_observer(std::function<void(LogStream, std::string_view)> o) {
    std::lock_guard lock(log_mutex());
    observer() = std::move(o);
}

}  // namespace quintavo
