// The loader's requests: initialisation, the page's recent and historical
// requests and their queue, the initial load and the emission of
// "historical_data_request".
#include "data/chart_loader_shared.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/time_utils.h"
#include "data/bar_period.h"
#include "storage/chart_data_storage.h"

namespace quintavo::data {

namespace {

using SteadyPoint = std::chrono::steady_clock::time_point;

// end − tf × count, or an error when it leaves the signed 64-bit range (a
// month's bars by the billion).
tl::expected<std::int64_t, std::string> range_start(std::int64_t end, std::int64_t tf, std::uint32_t count,
                                                    const std::string& interval) {
    std::int64_t span = 0;
    std::int64_t start = 0;
    if (__builtin_mul_overflow(tf, static_cast<std::int64_t>(count), &span) ||
        __builtin_sub_overflow(end, span, &start))
        return tl::make_unexpected(fmt::format("Request range out of bounds: {} bars of {}", count, interval));
    return start;
}

// The `count` cached candles just older than `oldest`, ascending, when the
// file holds that many with no gap at all, the newest of them the bar right
// before `oldest`: a page that joins the loaded series. Empty otherwise: a
// bar the file lacks may be a quiet bar, a closed market or a hole, and only
// the exchange can tell which.
std::vector<Candle> page_before(std::vector<Candle> cached, std::int64_t oldest, std::uint32_t count,
                                const BarPeriod& period) {
    std::erase_if(cached, [&](const Candle& c) { return c.timestamp >= oldest; });
    std::stable_sort(cached.begin(), cached.end(),
                     [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
    std::size_t first = cached.size();
    std::int64_t next = oldest;
    while (first > 0 && cached.size() - first < count && period.end_of(cached[first - 1].timestamp) == next) {
        --first;
        next = cached[first].timestamp;
    }
    if (cached.size() - first < count) return {};
    cached.erase(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(first));
    return cached;
}

// The file's newest bars that follow one another with no gap at all, ascending:
// what the file holds further back may lie beyond a bar it lacks (prices the
// chart formed and never stored, a page that never came), which only the
// exchange can fill.
std::vector<Candle> newest_run(std::vector<Candle> cached, const BarPeriod& period) {
    std::stable_sort(cached.begin(), cached.end(),
                     [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
    std::size_t first = cached.size();
    while (first > 1 && period.end_of(cached[first - 2].timestamp) == cached[first - 1].timestamp) --first;
    if (first > 0) --first;
    cached.erase(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(first));
    return cached;
}

}  // namespace

// The newest time to continue from: the last candle's, unless the last gap
// is wider than two bars (a lone live candle after a hole), then the one
// before it.
std::int64_t ChartDataLazyLoader::Shared::continuation_time(const std::vector<Candle>& candles, std::int64_t tf) {
    const auto last = candles[candles.size() - 1].timestamp;
    const auto prev = candles[candles.size() - 2].timestamp;
    return saturating_sub(last, prev) > 2 * tf ? prev : last;
}

Json ChartDataLazyLoader::Shared::historical_payload(const std::string& symbol, const std::string& interval,
                                                     std::int64_t start, std::int64_t end, std::int64_t limit) const {
    Json payload = Json::object();
    payload["symbol"] = symbol;
    payload["interval"] = interval;
    payload["startTime"] = start;
    payload["endTime"] = end;
    payload["limit"] = limit;
    if (!services_.instance_id.empty()) payload["instanceId"] = services_.instance_id;
    return payload;
}

// ---- initialisation -----------------------------------------------------------

async::Task<Done> ChartDataLazyLoader::Shared::initialize() {
    start_candle_builder();

    // The series in force: after a switch the old series' file is not read,
    // and the page listens for the series the loader takes data of.
    auto [symbol, interval] = series();
    EventSinkPtr handle;
    {
        std::lock_guard lock(mutex_);
        handle = state_.app_handle;
    }
    if (!handle) {
        log_line("⚠️ DEBUG: App handle not available for network listener setup");
    } else {
        Json payload = Json::object();
        payload["symbol"] = symbol;
        payload["interval"] = interval;
        payload["action"] = "setup_network_listeners";
        if (!handle->emit("rust_setup_network_listeners", payload))
            logf("⚠️ ChartDataLazyLoader: Failed to emit network listener setup event: {}", kEmitFailed);
    }

    auto cached = on_bars(co_await storage::load_cached_candles(storage_provider(), symbol, interval), interval);
    if (const auto period = BarPeriod::of(interval); period && !cached.empty())
        cached = newest_run(std::move(cached), *period);
    if (!cached.empty()) {
        auto merged_in = merge_candles_of(symbol, interval, cached, kRecent);
        if (!merged_in) {
            logf("❌ DEBUG: ChartDataLazyLoader initialization failed: {}", merged_in.error());
            co_return tl::make_unexpected(std::move(merged_in.error()));
        }
        // Switched while the file was read: the new series' own
        // initialisation loads it.
        if (!*merged_in) co_return Done{};
        update_timestamp_bounds(cached);
        // A switched series has its initial data now; what the exchange did
        // since the file's newest bar is unknown until it is asked.
        std::lock_guard lock(mutex_);
        state_.needs_initial = false;
        state_.catch_up.unsynced();
        co_return Done{};
    }
    {
        std::lock_guard lock(mutex_);
        state_.needs_initial = true;
    }
    if (is_connected()) spawn(background_initial_load(shared_from_this()));
    else log_line("⚠️ DEBUG: Not connected to market, marking as needing initial data");
    co_return Done{};
}

bool ChartDataLazyLoader::Shared::needs_initial_data_load() const {
    std::lock_guard lock(mutex_);
    return state_.needs_initial;
}

async::Task<void> ChartDataLazyLoader::Shared::background_initial_load(std::shared_ptr<ChartDataLazyLoader::Shared> loader) {
    auto answer = co_await loader->load_initial_data();
    if (answer && *answer) co_return;
    log_line("⚠️ [BACKGROUND INITIAL LOAD] Failed or returned false, resetting is_loading flag");
    loader->finish_load();
}

// ---- requests -----------------------------------------------------------------

async::Task<Answer> ChartDataLazyLoader::Shared::request_more_data(DataLoadRequest request) {
    {
        std::lock_guard lock(mutex_);
        if (state_.is_loading) {
            auto& queue = state_.request_queue;
            const bool queued = std::any_of(queue.begin(), queue.end(), [&](const DataLoadRequest& r) {
                return r.request_type == request.request_type;
            });
            if (!queued) queue.push_back(std::move(request));
            co_return true;
        }
    }
    co_return co_await process_data_request(std::move(request));
}

async::Task<Answer> ChartDataLazyLoader::Shared::process_data_request(DataLoadRequest request) {
    set_loading(true);
    Answer answer = false;
    if (request.request_type == kRecent) {
        answer = co_await recent_branch(request.count);
    } else if (request.request_type == kHistorical) {
        answer = co_await load_historical_data(request.count);
    } else {
        logf("❌ [RUST REQUEST] Invalid request type: {}", request.request_type);
        answer = tl::make_unexpected(std::string("Invalid request type"));
    }
    finish_load();
    co_return answer;
}

async::Task<void> ChartDataLazyLoader::Shared::queued_request_task(std::shared_ptr<ChartDataLazyLoader::Shared> loader,
                                                           DataLoadRequest request) {
    (void)co_await loader->process_data_request(std::move(request));
}

async::Task<void> ChartDataLazyLoader::Shared::follow_up_request_task(std::shared_ptr<ChartDataLazyLoader::Shared> loader,
                                                              DataLoadRequest request) {
    (void)co_await loader->request_more_data(std::move(request));
}

async::Task<Answer> ChartDataLazyLoader::Shared::recent_branch(std::uint32_t count) {
    auto [symbol, interval] = series();
    auto tf = time_utils::timeframe_to_millis(interval);
    if (!tf) co_return tl::make_unexpected(std::move(tf.error()));
    std::int64_t newest = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_.last_merged_timestamp > 0) newest = state_.last_merged_timestamp;
        else if (state_.candles.size() >= 2) newest = continuation_time(state_.candles, *tf);
        else if (state_.candles.size() == 1) newest = state_.candles.front().timestamp;
        else newest = state_.newest_timestamp;
    }
    if (newest == 0) {
        log_line("⚠️ DEBUG: BATCH - No newest_timestamp (Auth/Solid=0). Triggering INITIAL load instead of recent.");
        co_return co_await initial_load_request();
    }
    if (!is_connected()) co_return false;
    const auto now = now_millis();
    if (now <= saturating_add(newest, *tf) && count > 100) {
        // Within a bar of now: a catch-up has arrived.
        std::lock_guard lock(mutex_);
        state_.catch_up.arrived();
        co_return false;
    }
    const auto start = saturating_sub(newest, 2 * *tf);
    // A clock behind the candles counts as no gap.
    const auto bars = std::max<std::int64_t>(saturating_sub(now, newest) / *tf, 0);
    const auto limit = static_cast<std::uint32_t>(std::min<std::int64_t>(bars, kPageLimit - 3) + 3);
    if (!has_webrequest_service()) co_return false;
    set_loading(true);
    {
        // While the chart catches up, every request for the newest bars is
        // one of the catch-up's pages.
        std::lock_guard lock(mutex_);
        state_.catch_up.page(start, state_.load_serial);
    }
    if (emit_historical_data_request_debounced(symbol, interval, "recent data", start, now, limit) ==
        Emission::Failed) {
        log_line("❌ DEBUG: BATCH FAILED - Step 6: emit_historical_data_request_debounced returned false");
        set_loading(false);
        retry_catch_up_later();
        co_return false;
    }
    co_return true;
}

async::Task<Answer> ChartDataLazyLoader::Shared::load_initial_data() {
    if (!is_connected()) {
        log_line("❌ DEBUG: Not connected to market, aborting API call");
        co_return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (state_.is_loading) {
            log_line("⚠️ DEBUG: Already loading data, skipping duplicate initial data request");
            co_return true;
        }
    }
    co_return co_await initial_load_request();
}

async::Task<Answer> ChartDataLazyLoader::Shared::initial_load_request() {
    if (!is_connected()) {
        log_line("❌ DEBUG: Not connected to market, aborting API call");
        co_return false;
    }
    // The series in force, so that a switched chart loads its own series.
    auto [symbol, interval] = series();
    auto tf = time_utils::timeframe_to_millis(interval);
    if (!tf) co_return tl::make_unexpected(std::move(tf.error()));
    const auto n = config_.initial_load_count;
    const auto now = now_millis();
    const auto start = range_start(now, *tf, n, interval);
    if (!start) co_return tl::make_unexpected(std::move(start.error()));
    set_loading(true);
    {
        // A market closed over this range is looked at further back.
        std::lock_guard lock(mutex_);
        state_.look_back.begin(*start, now, state_.load_serial);
    }
    if (emit_historical_data_request_debounced(symbol, interval, "initial data", *start, now, n) == Emission::Failed) {
        log_line("❌ DEBUG: Failed to emit historical data request (debounced or no app handle)");
        set_loading(false);
        co_return false;
    }
    co_return true;
}

async::Task<Answer> ChartDataLazyLoader::Shared::load_historical_data(std::uint32_t count) {
    std::int64_t oldest = 0;
    {
        std::lock_guard lock(mutex_);
        oldest = state_.oldest_timestamp;
        if (oldest == 0) co_return false;
        state_.pending_backward_request = count;
    }
    auto [symbol, interval] = series();
    const auto period = BarPeriod::of(interval);
    auto cached = co_await storage::load_cached_candles(storage_provider(), symbol, interval);
    cached = on_bars(std::move(cached), interval);
    if (cached.empty()) {
        log_line("⚠️ [RUST HISTORICAL] Cache returned empty data");
    } else if (period) {
        cached = page_before(std::move(cached), oldest, count, *period);
        if (!cached.empty()) {
            auto merged_in = merge_candles_of(symbol, interval, cached, kHistorical);
            if (!merged_in) co_return tl::make_unexpected(std::move(merged_in.error()));
            if (!*merged_in) co_return false;  // switched while the file was read
            update_timestamp_bounds(cached);
            std::lock_guard lock(mutex_);
            state_.pending_backward_request.reset();
            co_return true;
        }
    }
    if (!is_connected()) co_return false;
    auto tf = time_utils::timeframe_to_millis(interval);
    if (!tf) co_return tl::make_unexpected(std::move(tf.error()));
    const auto start = range_start(oldest, *tf, count, interval);
    if (!start) {
        // A page that can never be asked for is not left for the restore.
        std::lock_guard lock(mutex_);
        state_.pending_backward_request.reset();
        co_return tl::make_unexpected(std::move(start.error()));
    }
    if (!has_webrequest_service()) co_return false;
    set_loading(true);
    const auto sent =
        emit_historical_data_request_debounced(symbol, interval, "historical data", *start, oldest, count);
    if (sent == Emission::Failed) log_line("❌ Failed to emit historical data request (debounced)");
    // Nothing is outstanding unless the request went out.
    if (sent != Emission::Sent) set_loading(false);
    {
        std::lock_guard lock(mutex_);
        state_.pending_backward_request.reset();
    }
    co_return sent != Emission::Failed;
}

ChartDataLazyLoader::Shared::Emission ChartDataLazyLoader::Shared::emit_historical_data_request_debounced(
    const std::string& symbol, const std::string& interval, std::string_view reason, std::int64_t start,
    std::int64_t end, std::uint32_t limit) {
    const bool privileged = reason == "initial data" || reason == "recent data" || reason == "recent updates";
    EventSinkPtr handle;
    {
        std::lock_guard lock(mutex_);
        const auto now = services_.clock->monotonic();
        if (state_.last_emit_time && !privileged) {
            const auto elapsed = now > *state_.last_emit_time ? now - *state_.last_emit_time : SteadyPoint::duration{};
            if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() <= 499)
                return Emission::Absorbed;
        }
        state_.last_emit_time = now;
        if (reason != "historical data") state_.catch_up.asked(start, end, limit);
        handle = state_.app_handle;
    }
    if (!handle) {
        log_line("❌ DEBUG: emit_debounced FAILED - no app handle available");
        return Emission::Failed;
    }
    if (!handle->emit("historical_data_request", historical_payload(symbol, interval, start, end, limit))) {
        logf("❌ DEBUG: emit_debounced FAILED - emit error: {}", kEmitFailed);
        return Emission::Failed;
    }
    return Emission::Sent;
}

}  // namespace quintavo::data
