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

std::function<void(std::string_view)>& observer() {
    static std::function<void(std::string_view)> o;
    return o;
}

void write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(log_mutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (observer()) observer()(line);
}

}  // namespace

void log_line(std::string_view line) { write_line(stdout, line); }

void log_error_line(std::string_view line) { write_line(stderr, line); }

void set_log_observer(std::function<void(std::string_view)> o) {
    std::lock_guard lock(log_mutex());
    observer() = std::move(o);
}

}  // namespace quintavo
