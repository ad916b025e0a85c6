#include "dsl/runtime/batch.h"

#include "dsl/runtime/indicator_runtime.h"

#include <exception>

#include <fmt/format.h>

#include "dsl/runtime/data_pool.h"

namespace quintavo::runtime {

void merge_current_candle(std::vector<OHLCV>& candles, const std::vector<BatchIndicatorRequest>& requests) {
    if (requests.empty() || !requests.front().current_candle) return;
    const auto& c = *requests.front().current_candle;
    if (candles.empty() || c.timestamp > candles.back().timestamp) candles.push_back(c);
    else if (c.timestamp == candles.back().timestamp) candles.back() = c;
}

std::vector<BatchOutcome> run_each(std::vector<BatchIndicatorRequest>& requests, const BatchRunner& run_one,
                                   int threads) {
    std::vector<BatchOutcome> outcomes(requests.size(), tl::make_unexpected(std::string()));
    pool::run_each_index(requests.size(), threads, [&](std::size_t i) {
        // An escaping exception would cancel the other requests and fail the batch.
        try {
            outcomes[i] = run_one(requests[i]);
        } catch (const std::exception& e) {
            outcomes[i] = tl::make_unexpected(fmt::format("Execution failed: {}", e.what()));
        } catch (...) {
            outcomes[i] = tl::make_unexpected(std::string("Execution failed: unknown error"));
        }
    });
    return outcomes;
}

std::vector<BatchOutcome> IndicatorRuntime::run_batch(const tbc::TbcKeys& keys,
                                                      std::vector<BatchIndicatorRequest> requests,
                                                      const std::string& symbol, const std::string& timeframe,
                                                      const std::vector<OHLCV>& candles, int threads) {
    // Digested once for every request.
    const auto series = prepare_series(symbol, timeframe, candles);
    return run_each(
        requests,
        [&](BatchIndicatorRequest& r) {
            return load_and_execute_tbc(keys, r.tbc_path, std::move(r.parameters), std::move(r.display_settings),
                                        symbol, timeframe, candles, r.start_index, &series);
        },
        threads);
}

Json batch_to_json(const std::vector<BatchOutcome>& outcomes) {
    Json out = Json::array();
    for (const auto& o : outcomes) {
        Json item = Json::object();
        if (o) item["Ok"] = to_json(*o);
        else item["Err"] = o.error();
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace quintavo::runtime
