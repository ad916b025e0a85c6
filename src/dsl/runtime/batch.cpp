/*
 * Runs several indicators over one candle series in parallel and turns their outcomes into JSON.
 * run_batch digests the series once, asks the shared BatchCosts for an order, and lets run_each
 * hand the requests to pool threads, each run's time going back into BatchCosts for the next
 * batch. merge_current_candle changes the candles, so it belongs before run_batch, whose digest
 * and runs must see the same series.
 */
#include "dsl/runtime/batch.h"

#include "dsl/runtime/indicator_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "dsl/runtime/data_pool.h"
#include "dsl/runtime/runtime_caches.h"

namespace quintavo::runtime {

void merge_current_candle(std::vector<OHLCV>& candles, const std::vector<BatchIndicatorRequest>& requests) {
    if (requests.empty() || !requests.front().current_candle) return;
    const auto& c = *requests.front().current_candle;
    if (candles.empty() || c.timestamp > candles.back().timestamp) candles.push_back(c);
    else if (c.timestamp == candles.back().timestamp) candles.back() = c;
}

std::vector<BatchOutcome> run_each(std::vector<BatchIndicatorRequest>& requests, const BatchRunner& run_one,
                                   int threads, std::span<const std::size_t> order) {
    // Sized up front so that each piece writes only its own slot and the threads need no lock; the
    // empty errors are placeholders until then.
    std::vector<BatchOutcome> outcomes(requests.size(), tl::make_unexpected(std::string()));
    std::atomic<std::size_t> next{0};
    pool::run_each_index(requests.size(), threads, [&](std::size_t piece) {
        // Each piece runs one request, the next one in `order` not yet taken.
        const std::size_t i = order.empty() ? piece : order[next++];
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

std::vector<std::size_t> BatchCosts::longest_first(const std::vector<BatchIndicatorRequest>& requests) {
    // A file without a recorded time counts as infinitely slow and so sorts to the front.
    std::vector<double> cost(requests.size(), std::numeric_limits<double>::infinity());
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (auto found = milliseconds_.find(requests[i].tbc_path); found != milliseconds_.end())
                cost[i] = found->second;
    }
    std::vector<std::size_t> order(requests.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Sorts outside the lock, on the copied costs. Costs of 5, unknown and 9 give the order 1, 2,
    // 0.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
    return order;
}

void BatchCosts::record(const std::string& tbc_path, double milliseconds) {
    std::lock_guard lock(mutex_);
    // At the limit a new file empties the whole map, which costs only a less informed order; a
    // known file just has its time replaced.
    if (milliseconds_.size() >= kFiles && !milliseconds_.contains(tbc_path)) milliseconds_.clear();
    milliseconds_[tbc_path] = milliseconds;
}

std::vector<BatchOutcome> IndicatorRuntime::run_batch(const tbc::TbcKeys& keys,
                                                      std::vector<BatchIndicatorRequest> requests,
                                                      const std::string& symbol, const std::string& timeframe,
                                                      const std::vector<OHLCV>& candles, int threads) {
    // Digested once for every request.
    const auto series = prepare_series(symbol, timeframe, candles);
    auto& costs = caches_->batch_costs;
    const auto order = costs.longest_first(requests);
    return run_each(
        requests,
        [&](BatchIndicatorRequest& r) {
            const auto start = std::chrono::steady_clock::now();
            // Moves the parameters and display settings out, so a request can run only once; the
            // path stays intact for the record below. All runs share `series`, which outlives them
            // in this frame.
            auto out = load_and_execute_tbc(keys, r.tbc_path, std::move(r.parameters), std::move(r.display_settings),
                                            symbol, timeframe, candles, r.start_index, &series);
            // A run that returns an error is timed as well; one that throws skips this and leaves
            // the earlier time.
            costs.record(r.tbc_path,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            return out;
        },
        threads, order);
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
