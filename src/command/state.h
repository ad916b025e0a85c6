#pragma once
// The one application state: the ready flag and the services start-up made
// once, which every command reads without a lock. What changes while the
// program runs lives inside those services, each behind its own lock: the
// connection services made per session are the session's
// (AppServices::session).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "core/async/mutex.h"
#include "core/async/rw_lock.h"
#include "core/locked.h"
#include "storage/file_io.h"
#include "updater/download_gate.h"

namespace quintavo {
namespace connect {
class HttpClient;
class NetworkLanes;
class Session;
}  // namespace connect
namespace trademanager {
class MarketSendTimes;
}
namespace rustengine {
class RustEngineService;
}
namespace runtime {
class GlobalCandleCache;
class IndicatorRuntime;
}  // namespace runtime
namespace history {
class HistoryStore;
}
namespace data {
class ChartLoaderRegistry;
class ChartClock;
}  // namespace data
namespace ide {
class IDEManager;
class WorkspaceWatcher;
}  // namespace ide
namespace ai {
class AIOrchestrator;
}
}  // namespace quintavo

namespace quintavo::command {

using SharedText = std::shared_ptr<Locked<std::string>>;

// The strategy service's lock orders compiles (writers) against executions
// (readers); only a compile changes it (a toolchain detection that failed at
// start-up is tried again).
using DslService = async::AsyncRwLock<rustengine::RustEngineService>;

// The front end's three resizable panels; not saved, reset at every start.
struct PanelSizes {
    float left_width = 200.0f;
    float right_width = 300.0f;
    float bottom_height = 150.0f;
};

// The services start-up makes once and never replaces: read without the
// state's lock. A test fixture fills in those its commands use.
struct AppServices {
    std::shared_ptr<ide::IDEManager> editor;
    std::shared_ptr<ide::WorkspaceWatcher> workspace_watcher;
    std::shared_ptr<DslService> dsl_service;                   // always present
    std::shared_ptr<runtime::GlobalCandleCache> candle_cache;  // the indicators' candles
    std::shared_ptr<runtime::IndicatorRuntime> indicator_runtime;  // runs compiled indicators
    std::shared_ptr<Locked<PanelSizes>> panel_sizes;
    std::shared_ptr<connect::HttpClient> http;  // every HTTP request of the program
    std::filesystem::path executable;  // the running executable, as the updater sees it; empty: not known
    std::shared_ptr<const data::ChartClock> chart_clock;  // the chart loaders' time; null: the system's
    std::shared_ptr<history::HistoryStore> history_store;  // closed-position history, opened on first use
    std::shared_ptr<ai::AIOrchestrator> ai_orchestrator;   // the assistant, not ready until ai_initialize
    std::shared_ptr<data::ChartLoaderRegistry> chart_loaders;  // the page's chart loaders
    // The cells every connection and chart loader shares: their values change,
    // the cells never do.
    SharedFlag connection_status = std::make_shared<Locked<bool>>(false);  // the market connection
    SharedText current_provider = std::make_shared<Locked<std::string>>();  // the page's provider id
    // The connections' I/O threads; the orderly exit stops them after the services on them.
    std::shared_ptr<connect::NetworkLanes> network_lanes;
    // The sends of market orders awaiting their execution report, shared by every trade manager.
    std::shared_ptr<trademanager::MarketSendTimes> market_send_times;
    // The maker and holder of the page's connection services, made from the
    // members above (make_session); the orderly exit stops what it made.
    std::shared_ptr<connect::Session> session;
    // One installer download at a time.
    std::shared_ptr<updater::DownloadGate> update_downloads = std::make_shared<updater::DownloadGate>();
    // The per-file locks of every storage write, so two writers of one file take one lock.
    std::shared_ptr<storage::FileLocks> file_locks = std::make_shared<storage::FileLocks>();
};

struct AppState {
    explicit AppState(AppServices made = {}) : services(std::make_shared<const AppServices>(std::move(made))) {}

    // Set by the setup hook before the first command, and never cleared. The
    // one-time initialisation it records is guarded by its own once-flag.
    std::atomic<bool> is_ready = false;
    const std::shared_ptr<const AppServices> services;
};

}  // namespace quintavo::command
