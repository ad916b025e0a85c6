#pragma once
// An application on the headless backend with the workspace's commands
// registered, the events it emits and the diagnostic lines it writes (apart
// by stream).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "command/state.h"
#include "ide/commands.h"
#include "ide/ide_manager.h"
#include "ide/workspace_watcher.h"
#include "support/command_app.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::ide::testing {

using Outcome = quintavo::testing::CommandApp::Outcome;

// The workspace folder the commands act on, under the home's documents.
inline std::filesystem::path root_of(const quintavo::testing::TempHome& home) {
    return home.documents() / "Quintavo" / "trading";
}

// The answer of a call sent without waiting for it.
class PendingAnswer {
public:
    void deliver(bool ok, Json value) {
        std::lock_guard lock(mutex_);
        outcome_ = Outcome{ok, std::move(value)};
        done_.notify_all();
    }
    // The answer; {false, "no answer"} after the bound.
    Outcome wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, limit, [&] { return outcome_.has_value(); })) return Outcome{false, "no answer"};
        return *outcome_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Outcome> outcome_;
};

class IdeHarness {
public:
    // `extend` adds the services and commands of another area that acts on
    // the workspace (the assistant's) before the application is built.
    using Extension = std::function<void(command::AppServices&, command::Dispatcher&)>;
    explicit IdeHarness(async::Duration auto_save_delay = kAutoSaveDelay, const Extension& extend = {}) {
        command::AppServices services;
        services.editor = std::make_shared<IDEManager>(commands_.runtime(), auto_save_delay);
        editor_ = services.editor.get();
        services.workspace_watcher = std::make_shared<WorkspaceWatcher>();
        if (extend) extend(services, commands_.dispatcher());
        commands_.build(std::make_shared<command::AppState>(std::move(services)));
        commands_.backend().on_event([this](std::string_view name, const Json& payload) {
            if (gate_) gate_();
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), payload});
            changed_.notify_all();
        });
        log_.emplace();
    }
    ~IdeHarness() {
        log_.reset();
        // The running watcher holds the application handle.
        call("fs_stop_watching");
        commands_.stop();
    }

    Outcome call(const std::string& name, Json args = Json::object()) { return commands_.call(name, std::move(args)); }

    // Sends a call as the page does, without waiting for the answers of the
    // calls before it: calls sent one after another arrive in that order.
    std::shared_ptr<PendingAnswer> send(const std::string& name, Json args = Json::object()) {
        auto answer = std::make_shared<PendingAnswer>();
        commands_.backend().invoke(name, std::move(args), [answer](bool ok, Json value) { answer->deliver(ok, std::move(value)); });
        return answer;
    }

    // The editor the commands act on.
    IDEManager& editor() { return *editor_; }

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
    std::vector<std::string> lines() { return log_->lines_on(LogStream::Out); }
    std::vector<std::string> error_lines() { return log_->lines_on(LogStream::Error); }
    void clear_lines() { log_->clear(); }

private:
    quintavo::testing::CommandApp commands_{register_ide_commands};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::optional<quintavo::testing::LogCapture> log_;  // from the end of the set-up on
    std::function<void()> gate_;
    IDEManager* editor_ = nullptr;
};

}  // namespace quintavo::ide::testing
