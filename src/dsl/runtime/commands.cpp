/*
 * Connects three page commands to the indicator runtime: reading a compiled indicator's metadata,
 * executing one indicator, and executing a batch on shared candles. Each handler waits for read
 * access to the DSL service, whose executor holds the keys for compiled files, and passes those
 * keys to the runtime. The two executing commands first settle where their candles come from, the
 * JSON text of the call or the candle cache, and stop there if that fails. Errors travel back as
 * text in the unexpected side of the result.
 */
#include "dsl/runtime/commands.h"

#include "command/dispatcher.h"
#include "command/state.h"
#include "core/async/blocking.h"
#include "core/log.h"
#include "dsl/runtime/batch.h"
#include "dsl/runtime/candles.h"
#include "dsl/runtime/execution.h"
#include "dsl/runtime/indicator_runtime.h"
#include "dsl/rustengine/service.h"
#include "storage/storage_paths.h"

namespace quintavo::runtime {
namespace {

using command::CommandCall;
using command::CommandResult;

// The exact text is compared. A list written as "[ ]" with a space inside is parsed instead, and
// parse_ohlcv_json then refuses it for holding no candles.
bool takes_cached_candles(const std::string& ohlcv_data) { return ohlcv_data.empty() || ohlcv_data == "[]"; }

// The path is taken by value so that the coroutine frame owns it: the closure given to
// run_blocking refers to it, and to keys and runtime, while this coroutine is suspended.
async::Task<CommandResult> extract_indicator_metadata(CommandCall& call, std::string tbc_path) {
    auto service = co_await call.services->dsl_service->read();
    const tbc::TbcKeys keys = service->executor().keys;
    const auto runtime = call.services->indicator_runtime;
    // By reference: the frame outlives the work, and GCC 12 destroys a
    // temporary closure with captured copies twice inside co_await.
    auto metadata =
        co_await async::run_blocking([&] { return runtime->extract_tbc_metadata_sync(keys, tbc_path); });
    if (!metadata) co_return tl::make_unexpected("Failed to extract metadata: " + metadata.error());
    co_return tbc::metadata_to_json(*metadata);
}

// Where the candles of a call come from: the page's text, or the cache.
tl::expected<std::vector<OHLCV>, std::string> execution_candles(const GlobalCandleCache& cache, const std::string& symbol,
                                                                const std::string& timeframe,
                                                                const std::string& ohlcv_data) {
    if (!takes_cached_candles(ohlcv_data)) return parse_ohlcv_json(ohlcv_data);
    const auto key = candle_cache_key(symbol, timeframe);
    const auto normalised = candle_cache_key(symbol, storage::timeframe_file_part(timeframe));
    logf("🔍 RustExecutor: Looking up cached data for key: '{}' (normalized: '{}')", key, normalised);
    // The normalised key is tried first, so its entry wins when both are cached; the key as given
    // is the fallback.
    auto list = cache.find(normalised);
    if (!list) list = cache.find(key);
    if (!list) {
        logf("   ❌ CACHE MISS: No data found for '{}' or '{}'", key, normalised);
        return tl::make_unexpected("Cache miss for data: " + key);
    }
    return to_ohlcv(*list);
}

// Settles the candles before calling the runtime, so a cache miss or unreadable JSON is reported
// without the compiled file being opened.
CommandResult execute_with(IndicatorRuntime& runtime, const rustengine::RustEngineService& service,
                           const GlobalCandleCache& cache, std::string tbc_path, UserParameters user_parameters,
                           std::optional<Json> user_display_settings, std::string symbol, std::string timeframe,
                           std::string ohlcv_data) {
    auto candles = execution_candles(cache, symbol, timeframe, ohlcv_data);
    if (!candles) return tl::make_unexpected(candles.error());
    logf("🚀 RustExecutor: Executing indicator on {} candles", candles->size());
    // The start index is left open, which load_and_execute_tbc takes as 0. Symbol and timeframe go
    // in as views, so they must outlive the call.
    auto result = runtime.load_and_execute_tbc(service.executor().keys, tbc_path, std::move(user_parameters),
                                               std::move(user_display_settings), symbol, timeframe, *candles,
                                               std::nullopt);
    if (!result) return tl::make_unexpected(result.error());
    // The page receives the record as JSON text.
    return Json(to_json(*result).dump());
}

async::Task<CommandResult> execute_indicator_with_params(CommandCall& call, std::string tbc_path,
                                                         UserParameters user_parameters,
                                                         std::optional<Json> user_display_settings, std::string symbol,
                                                         std::string timeframe, std::string ohlcv_data) {
    auto service = co_await call.services->dsl_service->read();
    // execute_with is a plain call without suspension, so the read access held in service lasts
    // until the result is built.
    co_return execute_with(*call.services->indicator_runtime, *service, *call.services->candle_cache,
                           std::move(tbc_path), std::move(user_parameters), std::move(user_display_settings),
                           std::move(symbol), std::move(timeframe), std::move(ohlcv_data));
}

// Candles are fetched once for the whole batch, so trouble with them fails the command as a whole.
// The outcome of run_batch is not tested here; whatever it reports goes through batch_to_json.
CommandResult batch_with(IndicatorRuntime& runtime, const rustengine::RustEngineService& service,
                         const GlobalCandleCache& cache, std::vector<BatchIndicatorRequest> requests,
                         const std::string& symbol, const std::string& timeframe, const std::string& ohlcv_data) {
    std::vector<OHLCV> candles;
    if (takes_cached_candles(ohlcv_data)) {
        // The batch looks up the key as given, without the ladder name.
        const auto key = candle_cache_key(symbol, timeframe);
        auto list = cache.find(key);
        if (!list) return tl::make_unexpected("Batch cache miss for data: " + key);
        candles = to_ohlcv(*list);
    } else {
        auto parsed = parse_ohlcv_json(ohlcv_data);
        if (!parsed) return tl::make_unexpected(parsed.error());
        candles = std::move(*parsed);
    }
    // Has to come before run_batch, which takes the requests by move and calculates on this one
    // candle list.
    merge_current_candle(candles, requests);
    return batch_to_json(runtime.run_batch(service.executor().keys, std::move(requests), symbol, timeframe, candles));
}

async::Task<CommandResult> batch_execute_indicators(CommandCall& call, std::vector<BatchIndicatorRequest> requests,
                                                    std::string symbol, std::string timeframe,
                                                    std::string ohlcv_data) {
    auto service = co_await call.services->dsl_service->read();
    co_return batch_with(*call.services->indicator_runtime, *service, *call.services->candle_cache, std::move(requests),
                         symbol, timeframe, ohlcv_data);
}

}  // namespace

void register_runtime_commands(command::Dispatcher& d) {
    // The template arguments repeat the handler's parameters after the call, in the same order, so
    // the two must change together.
    d.task_typed<std::string>("extract_indicator_metadata", extract_indicator_metadata);
    d.task_typed<std::string, UserParameters, std::optional<Json>, std::string, std::string, std::string>(
        "execute_indicator_with_params", execute_indicator_with_params);
    d.task_typed<std::vector<BatchIndicatorRequest>, std::string, std::string, std::string>(
        "batch_execute_indicators", batch_execute_indicators);
}

}  // namespace quintavo::runtime
