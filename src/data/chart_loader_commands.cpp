/*
 * Turns named chart-loader commands into calls on the loader instances that the registry keeps by
 * id. Registration at the end binds each command name to a coroutine; that coroutine looks its
 * loader up, calls one or two of its methods and turns the outcome into JSON or an error text.
 * Creation puts a loader into the registry and cleanup takes it out, so the other commands work on
 * an id only between the two. The exception to the usual not-found error is the sync to the
 * executor, which answers false when it has nothing to copy.
 */
#include "data/chart_loader_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "account/connect/session/session.h"
#include "account/connect/webrequest/webrequest_service.h"
#include "command/dispatcher.h"
#include "command/state.h"
#include "core/log.h"
#include "data/bar_period.h"
#include "data/chart_loader.h"
#include "data/chart_loader_registry.h"
#include "dsl/runtime/candles.h"
#include "framework/app.h"

namespace quintavo::data {

using command::CommandCall;
using command::CommandResult;

namespace {

using LoaderPtr = std::shared_ptr<ChartDataLazyLoader>;

// The one error text for an unknown id, so a caller sees the same words whichever command it sent.
const std::string kNotFound = "Loader instance not found";

CommandResult not_found() { return tl::make_unexpected(kNotFound); }

// Null when the services hold no registry.
ChartLoaderRegistry* registry(const CommandCall& call) {
    // A call without services also gives null. The pointer is borrowed: the services keep
    // ownership, so use it only while they live.
    return call.services ? call.services->chart_loaders.get() : nullptr;
}

// Null both for an unknown id and for a missing registry, so callers need a single check. The
// result is a shared pointer: a handler that keeps it in a local holds the loader alive across its
// `co_await`, even if a cleanup erases the id meanwhile.
LoaderPtr find(const CommandCall& call, const std::string& id) {
    auto* loaders = registry(call);
    return loaders ? loaders->find(id) : nullptr;
}

// For loader calls that yield a value: an error passes on as the command's error, a value becomes
// its JSON.
CommandResult answer(const Answer& a) {
    if (!a) return tl::make_unexpected(a.error());
    return Json(*a);
}

// For loader calls that yield only success or an error: success has nothing to tell, so it becomes
// JSON null.
CommandResult done(const Done& d) {
    if (!d) return tl::make_unexpected(d.error());
    return Json(nullptr);
}

// An interval that names no bar length is refused, as the back-test loaders
// refuse it: a chart of it would never load.
std::optional<std::string> unsupported_interval(std::string_view interval) {
    // The sense is inverted: an empty result means the interval is accepted, a text is the reason
    // for refusal.
    if (BarPeriod::of(interval)) return std::nullopt;
    return fmt::format("Unsupported timeframe: {}", interval);
}

// Answers true once the new loader is registered and wired up. The texts and the config are taken
// by value, so they live in the coroutine's frame across the wait below; `call` is a reference and
// must outlive the coroutine.
async::Task<CommandResult> create(CommandCall& call, std::string instance_id, LazyLoadConfig config) {
    // Checked before anything is built or replaced, so a refused interval leaves a loader already
    // under this id running. It must also come before `config` is moved away.
    if (auto refused = unsupported_interval(config.interval)) co_return tl::make_unexpected(std::move(*refused));
    auto* loaders = registry(call);
    // A null `loaders` covers missing services too, so `call.services` can be dereferenced from
    // the second half of this test on.
    if (!loaders || !call.services->session) co_return tl::make_unexpected(command::state_not_managed(call.invocation.name));
    ChartLoaderServices services;
    services.clock = call.services->chart_clock;
    services.candle_cache = call.services->candle_cache;
    services.connection_status = call.services->connection_status;
    services.storage_provider = call.services->current_provider;
    services.file_locks = call.services->file_locks;
    // Copied, not moved: the id is needed again for the registry and the log line.
    services.instance_id = instance_id;
    auto loader = ChartDataLazyLoader::create(std::move(config), std::move(services));

    auto webrequest = call.services->session->ensure_webrequest();
    // A loader replaced under the same id ends as cleanup ends one: else its
    // tasks and candles would live on unreachable.
    if (auto replaced = loaders->insert(instance_id, loader)) co_await replaced->stop();
    if (webrequest.made) log_line("🔧 Initialized universal WebRequest service for chart data loading");
    loader->set_webrequest_service(std::move(webrequest.service));
    // Read, never written back: a disconnect meanwhile must stand.
    loader->follow_connection();
    loader->set_app_handle(call.app());
    logf("🦀 ChartDataLazyLoader: Created instance {}", instance_id);
    co_return Json(true);
}

async::Task<CommandResult> set_app_handle(CommandCall& call, std::string id) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    loader->set_app_handle(call.app());
    co_return Json(nullptr);
}

// The interval is judged before the lookup, so a bad interval with an unknown id reports the
// interval, and a refusal leaves the loader's present series as it was.
async::Task<CommandResult> update_symbol_interval(CommandCall& call, std::string id, std::string symbol,
                                                  std::string interval) {
    if (auto refused = unsupported_interval(interval)) co_return tl::make_unexpected(std::move(*refused));
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    loader->update_symbol_interval(std::move(symbol), std::move(interval));
    co_return Json(nullptr);
}

async::Task<CommandResult> cleanup(CommandCall& call, std::string id) {
    auto* loaders = registry(call);
    // Erased before it is stopped: while `stop` is awaited, no new command can find this loader,
    // and a second cleanup of the same id gets the not-found error. The local pointer keeps the
    // loader alive until the stop is over.
    auto loader = loaders ? loaders->erase(id) : nullptr;
    if (!loader) co_return not_found();
    co_await loader->stop();
    logf("🦀 ChartDataLazyLoader: Cleaned up instance {}", id);
    co_return Json(nullptr);
}

async::Task<CommandResult> on_connection_status_change(CommandCall& call, std::string id, bool connected) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    loader->on_connection_status_change(connected);
    co_return Json(nullptr);
}

async::Task<CommandResult> initialize(CommandCall& call, std::string id) {
    logf("🔍 DEBUG: ChartDataLazyLoader initialization requested for instance: {}", id);
    auto loader = find(call, id);
    if (!loader) {
        logf("❌ DEBUG: ChartDataLazyLoader instance not found: {}", id);
        co_return not_found();
    }
    // The loader's own error text becomes the command's error; any success is answered as true.
    auto initialised = co_await loader->initialize();
    if (!initialised) co_return tl::make_unexpected(std::move(initialised.error()));
    co_return Json(true);
}

async::Task<CommandResult> needs_initial_data_load(CommandCall& call, std::string id) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    co_return Json(loader->needs_initial_data_load());
}

// The listeners live in the page; the loader has nothing to set up.
async::Task<CommandResult> setup_network_listeners(CommandCall& call, std::string id) {
    if (!find(call, id)) co_return not_found();
    co_return Json(nullptr);
}

async::Task<CommandResult> request_more_data(CommandCall& call, std::string id, DataLoadRequest request) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    co_return answer(co_await loader->request_more_data(std::move(request)));
}

// `candles` may be absent, which is not the same as an empty list; the optional is handed on as it
// came, so the loader can tell the two apart.
async::Task<CommandResult> on_fetch_complete(CommandCall& call, std::string id, bool success, std::string symbol,
                                             std::string interval, std::optional<std::vector<Candle>> candles) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    co_return done(co_await loader->on_fetch_complete(success, std::move(symbol), std::move(interval),
                                                      std::move(candles)));
}

async::Task<CommandResult> on_network_data_received(CommandCall& call, std::string id, NetworkEventData event) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    co_return done(co_await loader->on_network_data_received(std::move(event)));
}

async::Task<CommandResult> on_data_received(CommandCall& call, std::string id, std::string symbol,
                                            std::string interval, std::vector<Candle> candles) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    co_return done(co_await loader->on_data_received(std::move(symbol), std::move(interval), std::move(candles)));
}

// A query: one value of the loader as JSON.
template <auto Read>
async::Task<CommandResult> query(CommandCall& call, std::string id) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    // `Read` is a pointer to a member function fixed at compile time, so each getter gets its own
    // coroutine with the same signature. A getter fits here if it takes no arguments and its
    // result converts to Json.
    co_return Json(((*loader).*Read)());
}

async::Task<CommandResult> get_candles(CommandCall& call, std::string id) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    co_return runtime::candles_to_json(loader->get_candles());
}

async::Task<CommandResult> is_for_symbol_interval(CommandCall& call, std::string id, std::string symbol,
                                                  std::string interval) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    co_return Json(loader->is_for_symbol_interval(symbol, interval));
}

// The visible range is read and not used.
async::Task<CommandResult> check_data_needs(CommandCall& call, std::string id, std::int64_t, std::int64_t) {
    // The id is still checked, so an unknown loader is reported here as in the other commands.
    if (!find(call, id)) co_return not_found();
    co_return Json(nullptr);
}

async::Task<CommandResult> add_callback(CommandCall& call, std::string id, std::string callback_id,
                                        std::string callback_type) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    loader->add_callback(std::move(callback_id), std::move(callback_type));
    co_return Json(nullptr);
}

async::Task<CommandResult> remove_callback(CommandCall& call, std::string id, std::string callback_id) {
    auto loader = find(call, id);
    if (!loader) co_return not_found();
    loader->remove_callback(callback_id);
    co_return Json(nullptr);
}

// The executor's cache is keyed with the texts as they arrive.
async::Task<CommandResult> sync_to_executor(CommandCall& call, std::string id, std::string symbol,
                                            std::string timeframe) {
    // Stays empty for an unknown id, a missing registry or no matching series; all of these end in
    // the false below, not in an error.
    std::vector<Candle> candles;
    if (id == "AUTO_DISCOVER") {
        auto* registered = registry(call);
        // A list of shared pointers, so the loaders walked here stay alive even if one is erased
        // from the registry during the loop.
        const auto loaders = registered ? registered->snapshot() : std::vector<LoaderPtr>{};
        for (const auto& loader : loaders) {
            // The first loader of the series decides: if it holds no candles the search still
            // ends, and the answer is false.
            if (!loader->is_for_symbol_interval(symbol, timeframe)) continue;
            candles = loader->get_candles();
            break;
        }
    } else if (auto loader = find(call, id)) {
        // With an explicit id the loader's series is not compared with `symbol` and `timeframe`;
        // those two only form the cache key.
        candles = loader->get_candles();
    }
    if (candles.empty() || !call.services || !call.services->candle_cache) co_return Json(false);
    // Taken before the move below, after which the vector's size can no longer be relied on for
    // the log.
    const auto count = candles.size();
    call.services->candle_cache->update_global_cache(symbol, timeframe, std::move(candles));
    logf("✅ Synced {} candles to executor for {}/{}", count, symbol, timeframe);
    co_return Json(true);
}

}  // namespace

// The handlers are local to this file, so this is the only way to reach them. The types in each
// `task_typed` list follow the handler's parameters after `call`, in the same order; change a
// signature and its line here together.
void register_chart_loader_commands(command::Dispatcher& d) {
    constexpr std::string_view p = "rust_chart_data_lazy_loader_";
    // Puts the common prefix before a short name: "create" becomes
    // "rust_chart_data_lazy_loader_create".
    auto name = [p](std::string_view rest) { return std::string(p) + std::string(rest); };
    d.task_typed<std::string, LazyLoadConfig>(name("create"), create);
    d.task_typed<std::string>(name("set_app_handle"), set_app_handle);
    d.task_typed<std::string, std::string, std::string>(name("update_symbol_interval"), update_symbol_interval);
    d.task_typed<std::string>(name("cleanup"), cleanup);
    d.task_typed<std::string, bool>(name("on_connection_status_change"), on_connection_status_change);
    d.task_typed<std::string>(name("initialize"), initialize);
    d.task_typed<std::string>(name("needs_initial_data_load"), needs_initial_data_load);
    d.task_typed<std::string>(name("setup_network_listeners"), setup_network_listeners);
    d.task_typed<std::string, DataLoadRequest>(name("request_more_data"), request_more_data);
    d.task_typed<std::string, bool, std::string, std::string, std::optional<std::vector<Candle>>>(
        name("on_fetch_complete"), on_fetch_complete);
    d.task_typed<std::string, NetworkEventData>(name("on_network_data_received"), on_network_data_received);
    d.task_typed<std::string, std::string, std::string, std::vector<Candle>>(name("on_data_received"),
                                                                             on_data_received);
    d.task_typed<std::string>(name("get_candles"), get_candles);
    d.task_typed<std::string>(name("get_total_candles_loaded"), query<&ChartDataLazyLoader::total_candles_loaded>);
    d.task_typed<std::string>(name("get_oldest_timestamp"), query<&ChartDataLazyLoader::oldest_timestamp>);
    d.task_typed<std::string>(name("get_newest_timestamp"), query<&ChartDataLazyLoader::newest_timestamp>);
    d.task_typed<std::string>(name("is_loading"), query<&ChartDataLazyLoader::is_loading>);
    d.task_typed<std::string>(name("has_queued_requests"), query<&ChartDataLazyLoader::has_queued_requests>);
    d.task_typed<std::string>(name("has_pending_backward_request"), query<&ChartDataLazyLoader::has_pending_backward_request>);
    d.task_typed<std::string, std::string, std::string>(name("is_for_symbol_interval"), is_for_symbol_interval);
    d.task_typed<std::string, std::int64_t, std::int64_t>(name("check_data_needs"), check_data_needs);
    d.task_typed<std::string, std::string, std::string>(name("add_callback"), add_callback);
    d.task_typed<std::string, std::string>(name("remove_callback"), remove_callback);
    // Registered under its full name, since this command does not carry the common prefix.
    d.task_typed<std::string, std::string, std::string>("rust_sync_chart_data_to_executor", sync_to_executor);
}

}  // namespace quintavo::data
