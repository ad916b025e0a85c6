#pragma once
// An application on the headless backend whose calls go to a dispatcher on a
// runtime of its own: commands as the page calls them, in-process.
//
// Header-only: a test binary that uses it already links the dispatcher and
// the framework through its area's commands library.
//
//   CommandApp commands{register_tcp_commands};
//   state = commands.build(std::move(members));   // or build() without a state
//   commands.call("rust_tcp_stop");
//
// stop() resets the application before it stops the runtime, so nothing a
// command started outlives the application it reports to; the destructor
// calls it. A fixture with steps that must come first (stopping a service
// that still reports to the application) takes them in its own destructor
// and then calls stop() itself.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "command/dispatcher.h"
#include "command/state.h"
#include "core/async/runtime.h"
#include "core/json.h"
#include "framework/app.h"
#include "framework/headless_backend.h"

namespace quintavo::testing {

class CommandApp {
public:
    using Outcome = framework::HeadlessBackend::Outcome;
    using Registration = std::function<void(command::Dispatcher&)>;

    // Registers the area's commands at once; more can be registered on
    // dispatcher() before or after build().
    explicit CommandApp(const Registration& register_commands = {}, std::size_t threads = 4)
        : runtime_(threads), dispatcher_(std::make_shared<command::Dispatcher>(runtime_)) {
        if (register_commands) register_commands(*dispatcher_);
    }
    ~CommandApp() { stop(); }
    CommandApp(const CommandApp&) = delete;
    CommandApp& operator=(const CommandApp&) = delete;

    // Builds the application once, managing `state` when there is one.
    std::shared_ptr<command::AppState> build(std::shared_ptr<command::AppState> state = nullptr,
                                             framework::AppContext context = {}) {
        state_ = std::move(state);
        auto backend = std::make_unique<framework::HeadlessBackend>();
        auto* raw = backend.get();
        framework::Builder builder;
        if (state_) builder.manage(state_);
        builder.invoke_handler([d = dispatcher_](framework::Invocation call) { return (*d)(std::move(call)); });
        auto built = builder.build(std::move(context), std::move(backend));
        EXPECT_TRUE(built.has_value()) << "the headless application did not build: " << built.error();
        if (!built) return state_;
        app_ = std::move(*built);
        backend_ = raw;
        return state_;
    }

    // Calls `name` and waits for its answer; a call left unanswered fails the
    // test and reads as {false, "no answer"}.
    Outcome call(const std::string& name, Json args = Json::object(),
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::optional<Outcome> answer;
        if (backend_) answer = backend_->invoke_and_wait(name, std::move(args), timeout);
        EXPECT_TRUE(answer.has_value()) << name << " did not answer";
        return answer.value_or(Outcome{false, "no answer"});
    }

    // The application first, then the state it managed, then the runtime's
    // threads. Safe to call more than once.
    void stop() {
        app_.reset();
        backend_ = nullptr;
        state_.reset();
        runtime_.stop();
    }

    [[nodiscard]] framework::HeadlessBackend& backend() { return *backend_; }
    [[nodiscard]] framework::App& app() { return *app_; }
    [[nodiscard]] command::Dispatcher& dispatcher() { return *dispatcher_; }
    [[nodiscard]] async::Runtime& runtime() { return runtime_; }
    [[nodiscard]] const std::shared_ptr<command::AppState>& state() const { return state_; }

private:
    async::Runtime runtime_;
    std::shared_ptr<command::Dispatcher> dispatcher_;
    std::shared_ptr<command::AppState> state_;
    framework::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
};

}  // namespace quintavo::testing
