#include "app/shutdown.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "account/connect/session/session.h"
#include "account/connect/websocket/network_lanes.h"
#include "account/trademanager/storage/storage_engine.h"
#include "account/trademanager/trade_manager.h"
#include "core/async/blocking.h"
#include "core/async/runtime.h"
#include "core/log.h"
#include "data/chart_loader.h"
#include "data/chart_loader_registry.h"
#include "ide/ide_manager.h"
#include "ide/workspace_watcher.h"
#include "platform/single_instance.h"

namespace quintavo::app {
namespace {

using namespace std::chrono_literals;

// A stop that never completes (a peer that does not let go) must not keep
// the program from exiting; what it held is given up with one line.
constexpr std::chrono::milliseconds kStopLimit = 10s;

void stop_within(async::Task<void> stop, std::string_view what) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto task = async::runtime().spawn([](async::Task<void> work, std::shared_ptr<std::promise<void>> done) -> async::Task<void> {
        try {
            co_await std::move(work);
        } catch (const std::exception& e) {
            logf("⚠️ Stopping failed at exit: {}", e.what());
        }
        done->set_value();
    }(std::move(stop), done));
    if (finished.wait_for(kStopLimit) == std::future_status::ready) return;
    logf("⚠️ {} did not stop within {} s at exit; giving it up", what, kStopLimit.count() / 1000);
    task.abort();
}

// Every loader ends its tasks and finishes its cache-file saves under way
// while the blocking pool still runs them.
async::Task<void> stop_chart_loaders(std::vector<std::shared_ptr<data::ChartDataLazyLoader>> loaders) {
    for (const auto& loader : loaders) co_await loader->stop();
}

}  // namespace

void stop_services(command::AppState& state) {
    const auto& services = *state.services;
    // Let go of here, while the runtime still runs, so whatever their
    // destructors wait for can still end.
    {
        // Everything the session made, in order; each connection's trade
        // manager is kept: its closed positions are stored below.
        std::vector<std::shared_ptr<trademanager::TradeManager>> trades;
        if (services.session) trades = services.session->stop_all(stop_within);
        // The page's chart loaders end with the connections that fed them:
        // their tasks ended, their cache-file saves under way finished.
        if (services.chart_loaders)
            stop_within(stop_chart_loaders(services.chart_loaders->take_all()), "The chart loaders");

        if (services.workspace_watcher) services.workspace_watcher->stop();
        if (services.editor &&
            !services.editor->wait_for_auto_saves(
                std::chrono::duration_cast<std::chrono::milliseconds>(services.editor->auto_save_delay()) + kStopLimit))
            log_line("⚠️ An auto-save was still running at exit");

        for (const auto& manager : trades)
            if (!manager->position_history->finish(kStopLimit))
                log_line("⚠️ Closed positions were still being stored at exit");
    }
}

void shut_down(command::AppState& state) {
    const auto& services = *state.services;
    stop_services(state);
    // The connections on the lanes have stopped and been let go.
    if (services.network_lanes) services.network_lanes->stop();
    // The window is gone: a new start need not wait for the history, which
    // may be held up by another program locking a shard.
    platform::release_single_instance_mutex("storing the last history");
    if (services.history_store) services.history_store->close();

    async::runtime().stop();
    auto& pool = async::blocking_pool();
    pool.stop();
    pool.join();
}

}  // namespace quintavo::app
