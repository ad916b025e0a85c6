#pragma once
// Several compiled indicators over one candle series, side by side on the
// data-parallel pool (IndicatorRuntime::run_batch): each request runs on its
// own, and the outcomes keep the order of the requests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "core/json.h"
#include "core/json_codec.h"
#include "dsl/runtime/candles.h"
#include "dsl/runtime/execution.h"
#include "dsl/tbc/keys.h"

namespace quintavo::runtime {

struct BatchIndicatorRequest {
    std::string tbc_path;
    UserParameters parameters;
    std::optional<Json> display_settings;
    std::optional<std::int32_t> start_index;
    std::optional<OHLCV> current_candle;
};

using BatchOutcome = tl::expected<IndicatorExecutionResult, std::string>;

// The forming candle of the batch's first request folded into `candles`:
// appended when it is newer than the last one (or the list is empty),
// replacing it when it has its timestamp, ignored when older.
void merge_current_candle(std::vector<OHLCV>& candles, const std::vector<BatchIndicatorRequest>& requests);

// Runs `run_one` on every request on the pool; `threads` bounds the pool's
// threads for this batch (0: the process's default pool). An exception it
// throws (out of memory, say) becomes that request's error, never the whole
// batch's. `order`, when given, holds every request's index once: each
// thread that is free takes up the next request in it, so the outcomes keep
// the order of the requests whatever order they ran in.
using BatchRunner = std::function<BatchOutcome(BatchIndicatorRequest&)>;
[[nodiscard]] std::vector<BatchOutcome> run_each(std::vector<BatchIndicatorRequest>& requests,
                                                 const BatchRunner& run_one, int threads = 0,
                                                 std::span<const std::size_t> order = {});

// How long a batch's requests took, by compiled file, so that the next batch
// takes up the longest first: a long request left to the end of a batch
// holds it up while the other threads idle. Only an order of work; bounded.
class BatchCosts {
public:
    // The indices of `requests`, those of files not yet seen first, then the
    // slower before the faster; equal ones in request order.
    [[nodiscard]] std::vector<std::size_t> longest_first(const std::vector<BatchIndicatorRequest>& requests);
    void record(const std::string& tbc_path, double milliseconds);

private:
    static constexpr std::size_t kFiles = 1024;
    std::mutex mutex_;  // guards milliseconds_
    std::unordered_map<std::string, double> milliseconds_;
};

// [{"Ok": {...}}, {"Err": "..."}], in request order.
[[nodiscard]] Json batch_to_json(const std::vector<BatchOutcome>& outcomes);

}  // namespace quintavo::runtime

namespace quintavo::json {

template <>
struct RecordTraits<runtime::BatchIndicatorRequest> {
    using T = runtime::BatchIndicatorRequest;
    static constexpr std::string_view name = "BatchIndicatorRequest";
    static constexpr auto fields = std::make_tuple(
        field("tbc_path", &T::tbc_path), field("parameters", &T::parameters),
        field("display_settings", &T::display_settings), field("start_index", &T::start_index),
        field("current_candle", &T::current_candle));
};

}  // namespace quintavo::json
