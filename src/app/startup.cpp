#include "app/startup.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <pthread.h>

#include "account/connect/webrequest/http_client.h"
#include "account/connect/websocket/network_lanes.h"
#include "account/trademanager/market_send_times.h"
#include "account/trademanager/storage/storage_engine.h"
#include "ai/integration/orchestrator.h"
#include "app/context.h"
#include "app/shell_commands.h"
#include "app/shutdown.h"
#include "command/dispatcher.h"
#include "command/make_session.h"
#include "core/async/blocking.h"
#include "core/log.h"
#include "data/chart_loader_registry.h"
#include "dsl/runtime/candles.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/rustengine/service.h"
#include "framework/headless_backend.h"
#include "framework/plugins.h"
#include "framework/webkit_backend.h"
#include "ide/ide_manager.h"
#include "ide/workspace_watcher.h"
#include "platform/env_file.h"
#include "platform/exit_signals.h"
#include "platform/known_folders.h"
#include "platform/single_instance.h"
#include "platform/window_search.h"
#include "updater/commands.h"
#include "updater/startup_check.h"

namespace quintavo::app {
namespace fs = std::filesystem;
namespace {

async::Task<void> startup_update_check_task(framework::AppHandle app) {
    updater::UpdaterHost host = updater::updater_host(app);
    auto outcome = co_await updater::run_startup_update_check(std::move(host));
    if (outcome) logf("✅ Startup update check: {}", *outcome);
    else logf("❌ Startup update check failed: {}", outcome.error());
}

// The context is made on a thread with an 8 MiB stack; a failure there ends
// the program with 101.
struct ContextThread {
    framework::AppContext context;
    std::string failure;
};

void* make_context(void* arg) {
    auto* job = static_cast<ContextThread*>(arg);
    try {
        job->context = generate_context();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

tl::expected<framework::AppContext, int> context_on_big_stack() {
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    ContextThread job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, make_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_error_line(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
        return tl::make_unexpected(101);
    }
    pthread_join(thread, nullptr);
    if (!job.failure.empty()) {
        log_error_line(
            fmt::format("the generated application context failed during creation: {}", job.failure));
        return tl::make_unexpected(101);
    }
    return std::move(job.context);
}

}  // namespace

StartupOptions parse_options(int argc, char** argv) {
    StartupOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--headless") options.headless = true;
        else if (arg == "--ipc" && i + 1 < argc) options.ipc_path = fs::path(argv[++i]);
    }
    return options;
}

void select_private_webview2_runtime() {
    const auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!local) {
        log_line("⚠️ WebView2 DEBUG: Could not get local data directory");
        log_line("🌐 WebView2 DEBUG: No bundled WebView found at FIXED path, will use system WebView2");
        return;
    }
    const fs::path bundles = *local / "Programs" / "Halvoryn" / "app" / "bundles";
    const fs::path executable = bundles / "msedgewebview2.exe";
    std::error_code ec;
    if (!fs::exists(fs::status(executable, ec))) {
        logf("❌ WebView2 DEBUG: NOT FOUND at FIXED path: {}", executable.string());
        log_line("🌐 WebView2 DEBUG: No bundled WebView found at FIXED path, will use system WebView2");
        return;
    }
    const std::string user_data = "--user-data-dir=" + (bundles / "UserData").string();
    ::setenv("WEBVIEW_ADDITIONAL_BROWSER_ARGUMENTS", user_data.c_str(), 1);
    ::setenv("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", bundles.c_str(), 1);
}

std::shared_ptr<command::AppState> create_app_state() {
    auto compiler = rustengine::create_compiler_service();
    command::AppServices services;
    services.current_provider->set("binance");
    services.chart_loaders = std::make_shared<data::ChartLoaderRegistry>();
    services.editor = std::make_shared<ide::IDEManager>(async::runtime());
    services.workspace_watcher = std::make_shared<ide::WorkspaceWatcher>();
    services.dsl_service = std::make_shared<command::DslService>(
        rustengine::RustEngineService(std::move(compiler), tbc::tbc_keys_from_settings()));
    services.candle_cache = std::make_shared<runtime::GlobalCandleCache>();
    services.indicator_runtime = std::make_shared<runtime::IndicatorRuntime>();
    services.panel_sizes = std::make_shared<Locked<command::PanelSizes>>();
    services.http = std::make_shared<connect::HttpClient>();
    if (auto exe = updater::running_executable()) services.executable = *exe;
    services.ai_orchestrator = std::make_shared<ai::AIOrchestrator>(*services.http);
    services.history_store = std::make_shared<history::HistoryStore>(history::storage_options_from_settings());
    services.network_lanes = std::make_shared<connect::NetworkLanes>();
    services.market_send_times = std::make_shared<trademanager::MarketSendTimes>();
    command::make_session(services);
    return std::make_shared<command::AppState>(std::move(services));
}

tl::expected<void, std::string> run_startup_with_app_state(const framework::AppHandle& app) {
    auto state = app->state<command::AppState>();
    if (!state) return {};
    platform_init_once();
    state->is_ready = true;
    // Rows an earlier exit could not store go in before anything else.
    async::runtime().spawn(async::run_blocking([store = state->services->history_store] { store->store_kept_rows(); }));
    async::runtime().spawn(startup_update_check_task(app));
    return {};
}

tl::expected<std::unique_ptr<framework::App>, std::string> build_application(
    std::shared_ptr<command::AppState> state, std::shared_ptr<command::Dispatcher> dispatcher, framework::AppContext context,
    std::unique_ptr<framework::Backend> backend) {
    framework::Builder builder;
    builder.plugin(framework::shell_plugin())
        .plugin(framework::dialog_plugin())
        .plugin(framework::updater_plugin())
        .manage(std::move(state))
        .invoke_handler([dispatcher](framework::Invocation call) { return (*dispatcher)(std::move(call)); })
        .setup(run_startup_with_app_state);
    return builder.build(std::move(context), std::move(backend));
}

int run_program(const StartupOptions& options) {
    // Before anything of JavaScriptCore runs in this process.
    runtime::wasm::prepare_engine_process();
    switch (platform::ensure_single_instance()) {
        case platform::InstanceCheck::Failed:
            return 0;
        case platform::InstanceCheck::AnotherRunning:
            platform::search_and_activate_existing_window();
            return 0;
        case platform::InstanceCheck::Owner:
            break;
    }
    select_private_webview2_runtime();
    std::error_code ec;
    platform::load_env_file(fs::current_path(ec));

    auto state = create_app_state();
    auto dispatcher = std::make_shared<command::Dispatcher>(async::runtime());
    register_commands(*dispatcher);

    auto context = context_on_big_stack();
    if (!context) return context.error();

    std::unique_ptr<framework::Backend> backend;
    if (options.headless) backend = std::make_unique<framework::HeadlessBackend>(
        framework::HeadlessBackend::Options{options.ipc_path});
    else backend = std::make_unique<framework::WebKitBackend>();

    // Caught from before the page's socket or window exists until the orderly
    // exit has finished: one that comes while the application is being built
    // ends it as soon as it is; the first afterwards asks the loop to end as
    // closing the window does; one that comes once the loop has ended (a
    // terminal's second hang-up, a logout's SIGHUP after its SIGTERM) cuts the
    // history's drain short, and what is left goes to the journal.
    struct ExitRequest {
        std::mutex mutex;
        framework::AppHandle handle;
        bool asked = false;
    } request;
    std::atomic<bool> loop_ended{false};
    platform::ExitSignals signals([&loop_ended, &request, store = state->services->history_store](int) {
        if (loop_ended.load()) {
            if (store) store->cut_short();
            return;
        }
        std::lock_guard lock(request.mutex);
        if (request.handle) request.handle->exit(0);
        else request.asked = true;
    });
    auto app = build_application(state, std::move(dispatcher), std::move(*context), std::move(backend));
    if (!app) {
        log_error_line(fmt::format("error while running application: {}", app.error()));
        return 101;
    }
    {
        std::lock_guard lock(request.mutex);
        request.handle = (*app)->handle();
        if (request.asked) request.handle->exit(0);
    }
    const int code = (*app)->run();
    loop_ended.store(true);
    {
        std::lock_guard lock(request.mutex);
        request.handle.reset();
    }
    shut_down(*state);
    return code;
}

}  // namespace quintavo::app
