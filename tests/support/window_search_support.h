#pragma once
// For tests that need real windows: an X server of the test's own, so that
// windows of other tests (or of a developer's desktop) never show up in what
// the test enumerates, and a child process whose output lines are read with
// a deadline.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quintavo::testing {

// Xvfb on a free display number; gone with the object.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    [[nodiscard]] bool ok() const { return !name_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const std::string& name() const { return name_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

// A child with standard input and output on pipes (standard error is
// inherited). Closing its input is its cue to end; it is killed if it
// does not within a second.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

    // Reads until a line equal to `line` arrives; false at the deadline or
    // when the child's output ends. Every line read is kept in lines().
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout);
    [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

private:
    std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

}  // namespace quintavo::testing
