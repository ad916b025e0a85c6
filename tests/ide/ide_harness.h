#pragma once
// An application on the headless backend with the workspace's commands
// registered, the events it emits and the diagnostic lines it writes (apart
// by stream).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "command/state.h"
#include "ide/commands.h"
#include "ide/ide_manager.h"
#include "ide/workspace_watcher.h"
#include "support/command_app.h"

namespace quintavo::ide::testing {

using Outcome = quintavo::testing::CommandApp::Outcome;

class IdeHarness {
public:
    IdeHarness() {
        command::AppServices services;
        services.editor = std::make_shared<IDEManager>(commands_.runtime());
        services.workspace_watcher = std::make_shared<WorkspaceWatcher>();
        commands_.build(std::make_shared<command::AppState>(command::AppStateMembers{}, std::move(services)));
        commands_.backend().on_event([this](std::string_view name, const Json& payload) {
            if (gate_) gate_();
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), payload});
            changed_.notify_all();
        });
        set_log_stream_observer([this](LogStream stream, std::string_view line) {
            std::lock_guard lock(mutex_);
            (stream == LogStream::Error ? error_lines_ : lines_).emplace_back(line);
        });
    }
    ~IdeHarness() {
        set_log_observer({});
        // The running watcher holds the application handle.
        call("fs_stop_watching");
        commands_.stop();
    }

    Outcome call(const std::string& name, Json args = Json::object()) { return commands_.call(name, std::move(args)); }

    // Runs on the emitting thread before each event is recorded; set it
    // before the events of interest start.
    void set_event_gate(std::function<void()> gate) { gate_ = std::move(gate); }

    struct Event {
        std::string name;
        Json payload;
    };

    // Waits (bounded) until `done` holds over the events seen so far.
    bool wait_for_events(const std::function<bool(const std::vector<Event>&)>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // The lines written to standard output, and those to standard error.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> error_lines() {
        std::lock_guard lock(mutex_);
        return error_lines_;
    }
    void clear_lines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        error_lines_.clear();
    }

private:
    quintavo::testing::CommandApp commands_{register_ide_commands};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> lines_;
    std::vector<std::string> error_lines_;
    std::function<void()> gate_;
};

}  // namespace quintavo::ide::testing
