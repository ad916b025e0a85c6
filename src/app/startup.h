#pragma once
// Start-up: single instance, runtime selection, ".env", the shared objects,
// the framework with its plug-ins, dispatcher and setup hook, the context on
// a thread of its own, then the event loop.

#include <filesystem>
#include <memory>
#include <optional>

#include <tl/expected.hpp>

#include "command/state.h"
#include "core/async/runtime.h"
#include "framework/app.h"

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::app {

struct StartupOptions {
    bool headless = false;                             // no window (tests, scripts)
    std::optional<std::filesystem::path> ipc_path;     // headless socket transport
};

// Reads the few switches the platform layer adds; everything else on the
// command line is ignored.
[[nodiscard]] StartupOptions parse_options(int argc, char** argv);

// The whole program; returns the exit code.
int run_program(const StartupOptions& options);

// When a private web-view runtime is installed under LocalAppData, points the
// two selection variables at it; otherwise says that the system one is used.
void select_private_webview2_runtime();

// The shared objects and the application state, as at start-up.
[[nodiscard]] std::shared_ptr<command::AppState> create_app_state();

// The framework's setup hook.
tl::expected<void, std::string> run_startup_with_app_state(const framework::AppHandle& app);

// Registers every command body that this build has.
void register_commands(command::Dispatcher& dispatcher);

// Builds the framework application on `backend`, as start-up does: plug-ins
// (shell, dialog, updater), the state, the dispatcher and the setup hook.
[[nodiscard]] tl::expected<std::unique_ptr<framework::App>, std::string> build_application(
    std::shared_ptr<command::AppState> state, std::shared_ptr<command::Dispatcher> dispatcher, framework::AppContext context,
    std::unique_ptr<framework::Backend> backend);

}  // namespace quintavo::app
