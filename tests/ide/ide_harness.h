#pragma once
// An application on the headless backend with the workspace's commands
// registered, the events it emits and the diagnostic lines it writes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/framework/app.h"
#include "app/framework/headless_backend.h"
#include "core/json.h"
#include "core/log.h"
#include "ide/commands.h"

namespace quintavo::ide::testing {

struct Outcome {
    bool ok = false;
    Json value;
};

class IdeHarness {
public:
    IdeHarness() : dispatcher_(std::make_shared<app::Dispatcher>(runtime_)) {
        register_ide_commands(*dispatcher_);
        auto b = std::make_unique<framework::HeadlessBackend>();
        backend_ = b.get();
        framework::Builder builder;
        builder.invoke_handler([d = dispatcher_](framework::Invocation call) { return (*d)(std::move(call)); });
        app_ = std::move(*builder.build(framework::AppContext{}, std::move(b)));
        backend_->on_event([this](std::string_view name, const Json& payload) {
            if (gate_) gate_();
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), payload});
            changed_.notify_all();
        });
        set_log_observer([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~IdeHarness() {
        set_log_observer({});
        // The process-wide watcher holds the application handle.
        call("fs_stop_watching");
        app_.reset();
        runtime_.stop();
    }

    Outcome call(const std::string& name, Json args = Json::object()) {
        auto r = backend_->invoke_and_wait(name, std::move(args), std::chrono::seconds(20));
        EXPECT_TRUE(r.has_value()) << name << " did not answer";
        if (!r) return {false, "no answer"};
        return {r->ok, r->value};
    }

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
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear_lines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    async::Runtime runtime_{4};
    std::shared_ptr<app::Dispatcher> dispatcher_;
    framework::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> lines_;
    std::function<void()> gate_;
};

}  // namespace quintavo::ide::testing
