// The loader's request flow: the restore after a connection, initialisation,
// the page's recent and historical requests and their queue, and the answers
// that come back from a fetch or the network.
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

using namespace std::chrono_literals;
using SteadyPoint = std::chrono::steady_clock::time_point;

constexpr int kRestoreAttempts = 15;
constexpr std::size_t kFollowUpBatch = 500;
// The most candles one answer holds, as exchanges cap their pages.
constexpr std::int64_t kPageLimit = 1000;

// The timeframe with 60000 in place of an unknown text (the follow-up check).
std::int64_t timeframe_or_minute(std::string_view interval) {
    auto tf = time_utils::timeframe_to_millis(interval);
    return tf ? *tf : 60'000;
}

// The newest time to continue from: the last candle's, unless the last gap
// is wider than two bars (a lone live candle after a hole), then the one
// before it.
std::int64_t continuation_time(const std::vector<Candle>& candles, std::int64_t tf) {
    const auto last = candles[candles.size() - 1].timestamp;
    const auto prev = candles[candles.size() - 2].timestamp;
    return saturating_sub(last, prev) > 2 * tf ? prev : last;
}

std::optional<double> kline_number(const Json& item) {
    if (item.is_number()) {
        const double v = item.get<double>();
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (!item.is_string()) return std::nullopt;
    const auto& text = item.get_ref<const std::string&>();
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<Candle> read_kline(const Json& element) {
    if (!element.is_array() || element.size() < 6) return std::nullopt;
    const Json& time = element[0];
    Candle c;
    if (time.is_number_unsigned()) {
        const auto t = time.get<std::uint64_t>();
        if (t > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        c.timestamp = static_cast<std::int64_t>(t);
    } else if (time.is_number_integer()) {
        c.timestamp = time.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    double* fields[] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
    for (std::size_t i = 0; i < 5; ++i) {
        auto v = kline_number(element[i + 1]);
        if (!v) return std::nullopt;
        *fields[i] = *v;
    }
    return c;
}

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

// Bars a market may leave without a trade before a gap counts as a hole.
constexpr int kQuietBars = 3;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// The weekly closure of markets that do not trade round the clock: from
// Friday 21:00 UTC to Sunday 24:00 UTC (the epoch began on a Thursday).
bool in_weekend_closure(std::int64_t time) {
    const auto into_week = ((time % (7 * kDay)) + 7 * kDay) % (7 * kDay);  // from Thursday 00:00
    return into_week >= kDay + 21 * kHour && into_week < 4 * kDay;
}

// Whether a bar opening at `earlier` and the one at `later` leave no hole
// between them: every bar in between is one of a few quiet bars or lies in
// the weekly closure.
bool joins(const BarPeriod& period, std::int64_t earlier, std::int64_t later) {
    int quiet = 0;
    for (auto open = period.end_of(earlier); open && *open < later; open = period.end_of(*open)) {
        if (in_weekend_closure(*open)) continue;
        if (++quiet > kQuietBars) return false;
    }
    return true;
}

// At most `count` cached candles just older than `oldest`, ascending, that
// reach the bar before it and hold no hole: a page that joins the loaded
// series without a gap. Empty when the file does not reach that bar.
std::vector<Candle> page_before(std::vector<Candle> cached, std::int64_t oldest, std::uint32_t count,
                                const BarPeriod& period) {
    std::erase_if(cached, [&](const Candle& c) { return c.timestamp >= oldest; });
    std::stable_sort(cached.begin(), cached.end(),
                     [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
    std::size_t first = cached.size();
    std::int64_t next = oldest;
    while (first > 0 && cached.size() - first < count && joins(period, cached[first - 1].timestamp, next)) {
        --first;
        next = cached[first].timestamp;
    }
    cached.erase(cached.begin(), cached.begin() + static_cast<std::ptrdiff_t>(first));
    return cached;
}

Json historical_payload(const std::string& symbol, const std::string& interval, std::int64_t start, std::int64_t end,
                        std::int64_t limit) {
    Json payload = Json::object();
    payload["symbol"] = symbol;
    payload["interval"] = interval;
    payload["startTime"] = start;
    payload["endTime"] = end;
    payload["limit"] = limit;
    return payload;
}

}  // namespace

tl::expected<std::vector<Candle>, std::string> read_klines(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return tl::make_unexpected(std::move(parsed.error()));
    if (!parsed->is_array()) return tl::make_unexpected(json::invalid_type(*parsed, "a sequence"));
    std::vector<Candle> out;
    out.reserve(parsed->size());
    for (const auto& element : *parsed)
        if (auto candle = read_kline(element)) out.push_back(*candle);
    return out;
}

// ---- connection and restore ---------------------------------------------------

void ChartDataLazyLoader::Shared::on_connection_status_change(bool connected) {
    services_.connection_status->set(connected);
    react_to_connection(connected);
}

void ChartDataLazyLoader::Shared::follow_connection() { react_to_connection(is_connected()); }

void ChartDataLazyLoader::Shared::react_to_connection(bool connected) {
    if (!connected) {
        // The reconnect's catch-up asks again from where this one stood.
        end_catch_up_retry();
        return;
    }
    bool needs_initial = false;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        needs_initial = state_.needs_initial;
        count = state_.candles.size();
    }
    // A loaded chart restores too: its catch-up request fills the outage.
    logf("🌐 [ID:{}] Connection detected. Triggering data synchronization (needs_initial: {}, candles: {}).",
         loader_id_, needs_initial, count);
    spawn(connection_restore_task(shared_from_this()));
}

async::Task<void> ChartDataLazyLoader::Shared::connection_restore_task(std::shared_ptr<ChartDataLazyLoader::Shared> loader) {
    const auto& clock = *loader->services_.clock;
    co_await clock.sleep_for(1s);
    for (int attempt = 0;; ++attempt) {
        bool needs_initial = false;
        std::size_t count = 0;
        bool had_pending = false;
        {
            std::lock_guard lock(loader->mutex_);
            needs_initial = loader->state_.needs_initial;
            count = loader->state_.candles.size();
        }
        if (attempt > 0) {
            if (count > 0 && !needs_initial) co_return;
            // The unanswered load ends as every load does: what was queued
            // behind it goes out.
            loader->finish_load();
        }
        {
            std::lock_guard lock(loader->mutex_);
            had_pending = loader->state_.pending_backward_request.has_value();
        }
        if (needs_initial) (void)co_await loader->load_initial_data();
        else (void)co_await loader->sync_recent_data();
        if (had_pending && !needs_initial) co_await loader->retry_pending_backward_request();

        co_await clock.sleep_for(3s);
        {
            std::lock_guard lock(loader->mutex_);
            if (!loader->state_.candles.empty() || !loader->state_.needs_initial) co_return;
        }
        if (attempt >= kRestoreAttempts) {
            logf("❌ [ID:{}] Connection Restore failed after {} attempts.", loader->loader_id_, kRestoreAttempts);
            co_return;
        }
    }
}

async::Task<Answer> ChartDataLazyLoader::Shared::sync_recent_data() {
    // The bar that was forming when the connection dropped: its state then
    // is stale, so the catch-up asks again from it. A catch-up that never
    // reached now is asked again from its own start: live bars may have
    // opened after its hole.
    std::int64_t forming = 0;
    {
        std::lock_guard lock(mutex_);
        forming = state_.candles.empty() ? state_.newest_timestamp : state_.candles.back().timestamp;
        if (state_.catching_up && state_.catch_up_from > 0 && forming > 0)
            forming = std::min(forming, state_.catch_up_from);
    }
    co_return ask_catch_up(forming);
}

Answer ChartDataLazyLoader::Shared::ask_catch_up(std::int64_t from) {
    if (from == 0) return false;
    if (!is_connected()) return false;
    auto [symbol, interval] = series();
    const auto now = now_millis();
    auto tf = time_utils::timeframe_to_millis(interval);
    if (!tf) return tl::make_unexpected(std::move(tf.error()));
    const auto period = BarPeriod::of(interval);
    if (!period || now < from) return false;
    // Both ends count; the answers' follow-ups go on until now.
    const auto limit = period->bars_between(from, now, kPageLimit - 1) + 1;
    if (!has_webrequest_service()) return false;
    EventSinkPtr handle;
    {
        std::lock_guard lock(mutex_);
        handle = state_.app_handle;
    }
    if (!handle) {
        log_line("❌ DEBUG: No app handle available for emitting historical_data_request");
        return false;
    }
    set_loading(true);
    {
        std::lock_guard lock(mutex_);
        state_.recent_asked_until = now;
        state_.catching_up = true;
        state_.catch_up_load = state_.load_serial;
        state_.catch_up_from = from;
        ++state_.catch_up_round;
    }
    if (!handle->emit("historical_data_request", historical_payload(symbol, interval, from, now, limit))) {
        logf("❌ DEBUG: Failed to emit historical_data_request: {}", kEmitFailed);
        set_loading(false);
        retry_catch_up_later();
        return false;
    }
    return true;
}

void ChartDataLazyLoader::Shared::retry_catch_up_later() {
    std::uint64_t round = 0;
    {
        std::lock_guard lock(mutex_);
        if (!state_.catching_up || state_.is_cleaned_up) return;
        round = ++state_.catch_up_round;
    }
    logf("⚠️ [ID:{}] The catch-up was not answered: asking again in {} s", loader_id_,
         std::chrono::duration_cast<std::chrono::seconds>(kLoadAnswerBound).count());
    spawn(catch_up_retry_task(shared_from_this(), round));
}

void ChartDataLazyLoader::Shared::end_catch_up_retry() {
    std::lock_guard lock(mutex_);
    ++state_.catch_up_round;
}

async::Task<void> ChartDataLazyLoader::Shared::catch_up_retry_task(std::shared_ptr<ChartDataLazyLoader::Shared> loader,
                                                                   std::uint64_t round) {
    const auto& clock = *loader->services_.clock;
    for (;;) {
        co_await clock.sleep_for(kLoadAnswerBound);
        std::int64_t from = 0;
        {
            std::lock_guard lock(loader->mutex_);
            const auto& state = loader->state_;
            if (state.catch_up_round != round || !state.catching_up || state.is_cleaned_up) co_return;
            // Another load is out: it ends within the bound, and only one
            // request is out at a time.
            if (state.is_loading) continue;
            from = state.catch_up_from;
        }
        (void)loader->ask_catch_up(from);
        co_return;
    }
}

async::Task<void> ChartDataLazyLoader::Shared::retry_pending_backward_request() {
    std::uint32_t count = 0;
    std::int64_t oldest = 0;
    {
        std::lock_guard lock(mutex_);
        if (!state_.pending_backward_request) co_return;
        count = *state_.pending_backward_request;
        oldest = state_.oldest_timestamp;
    }
    if (oldest <= 0) co_return;
    (void)co_await load_historical_data(count);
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
        // A switched series has its initial data now.
        std::lock_guard lock(mutex_);
        state_.needs_initial = false;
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
        state_.catching_up = false;
        co_return false;
    }
    const auto start = saturating_sub(newest, 2 * *tf);
    // A clock behind the candles counts as no gap.
    const auto bars = std::max<std::int64_t>(saturating_sub(now, newest) / *tf, 0);
    const auto limit = static_cast<std::uint32_t>(std::min<std::int64_t>(bars, kPageLimit - 3) + 3);
    if (!has_webrequest_service()) co_return false;
    set_loading(true);
    {
        // While an outage is caught up, every request for the newest bars
        // is one of its pages.
        std::lock_guard lock(mutex_);
        if (state_.catching_up) {
            state_.catch_up_load = state_.load_serial;
            state_.catch_up_from = start;
            ++state_.catch_up_round;
        }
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
        if (reason != "historical data") state_.recent_asked_until = end;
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

// ---- data arrival -------------------------------------------------------------

bool ChartDataLazyLoader::Shared::validate_incoming_data(std::string_view symbol, std::string_view interval) const {
    std::lock_guard lock(mutex_);
    if (state_.is_cleaned_up) return false;
    return state_.current_symbol == symbol && state_.current_interval == interval;
}

void ChartDataLazyLoader::Shared::refuse_foreign_data() {
    emit_callback(kHistorical, 0, false);
    finish_load();
}

std::string ChartDataLazyLoader::Shared::data_type_of(const std::vector<Candle>& batch) const {
    std::lock_guard lock(mutex_);
    const bool older = state_.oldest_timestamp > 0 && batch.front().timestamp < state_.oldest_timestamp;
    return std::string(older ? kHistorical : kRecent);
}

tl::expected<bool, std::string> ChartDataLazyLoader::Shared::take_answer(const std::string& symbol,
                                                                         const std::string& interval,
                                                                         const std::vector<Candle>& candles,
                                                                         std::string_view data_type) {
    auto merged_in = merge_candles_of(symbol, interval, candles, data_type);
    if (!merged_in || !*merged_in) {
        if (merged_in) {
            logf("❌ DEBUG: Data validation failed for {}/{}", symbol, interval);
            refuse_foreign_data();
        }
        return merged_in;
    }
    {
        std::lock_guard lock(mutex_);
        state_.needs_initial = false;
    }
    update_timestamp_bounds(candles);
    if (data_type == kHistorical) {
        std::lock_guard lock(mutex_);
        state_.pending_backward_request.reset();
    }
    return true;
}

async::Task<Done> ChartDataLazyLoader::Shared::on_fetch_complete(bool success, std::string symbol, std::string interval,
                                                         std::optional<std::vector<Candle>> candles) {
    if (success && candles && !candles->empty()) *candles = on_bars(std::move(*candles), interval);
    if (!success || !candles || candles->empty()) {
        bool refused_catch_up = false;
        if (!success || !candles) {
            log_line("❌ ChartDataLazyLoader: Fetch not successful or no candles provided");
            std::lock_guard lock(mutex_);
            refused_catch_up = state_.is_loading && state_.load_serial == state_.catch_up_load;
        } else {
            log_line("⚠️ ChartDataLazyLoader: Candles array is empty");
        }
        emit_callback(kHistorical, 0, false);
        finish_load();
        if (refused_catch_up) retry_catch_up_later();
        co_return Done{};
    }
    // An answer to a request of the series before a switch, or after
    // cleanup, is not this chart's data.
    if (!validate_incoming_data(symbol, interval)) {
        logf("❌ DEBUG: Data validation failed for {}/{}", symbol, interval);
        refuse_foreign_data();
        co_return Done{};
    }
    const auto data_type = data_type_of(*candles);
    std::int64_t newest_before = 0;
    {
        std::lock_guard lock(mutex_);
        newest_before = state_.newest_timestamp;
    }
    auto taken = take_answer(symbol, interval, *candles, data_type);
    if (!taken) co_return tl::make_unexpected(std::move(taken.error()));
    if (!*taken) co_return Done{};
    co_await store_batch(symbol, interval, *candles, data_type, true);
    emit_chart_data_update(*candles, data_type);
    emit_callback(data_type, static_cast<std::uint32_t>(candles->size()), true);
    finish_load();
    if (data_type == kRecent) {
        end_catch_up_retry();
        follow_up_while_behind(newest_before);
    }
    co_return Done{};
}

void ChartDataLazyLoader::Shared::follow_up_while_behind(std::int64_t newest_before) {
    const auto period = BarPeriod::of(series().second);
    if (!period) return;
    const auto now = now_millis();
    bool behind = false;
    bool late = false;
    {
        std::lock_guard lock(mutex_);
        const auto newest = state_.newest_timestamp;
        const auto end = period->end_of(newest);
        // A catch-up answer that moved the chart on while its newest bar has
        // ended was cut at its cap (or at the front end's): the rest up to
        // now is asked next, until an answer brings nothing newer.
        behind = state_.catching_up && newest > newest_before && end && now >= *end;
        state_.catching_up = behind;
        // An answer that came after a new bar opened cannot hold that bar,
        // whose prices passed while the load was out.
        const auto asked_until = state_.recent_asked_until;
        late = asked_until > 0 && period->open_at(asked_until) < period->open_at(now);
    }
    if (behind || late) spawn(follow_up_request_task(shared_from_this(), DataLoadRequest{"recent", 1000, "normal"}));
}

async::Task<Done> ChartDataLazyLoader::Shared::on_network_data_received(NetworkEventData event) {
    // The page broadcasts every series' network events to every chart: one of
    // another series is no answer to this loader and changes nothing.
    if (!validate_incoming_data(event.symbol, event.interval)) co_return Done{};
    auto klines = read_klines(event.data);
    // Named, not braced into the call: g++ 12 destroys such temporaries twice.
    std::optional<std::vector<Candle>> candles;
    if (!klines) co_return co_await on_fetch_complete(false, std::move(event.symbol), std::move(event.interval), candles);
    if (klines->empty()) co_return Done{};
    candles = std::move(*klines);
    co_return co_await on_fetch_complete(true, std::move(event.symbol), std::move(event.interval), std::move(candles));
}

async::Task<Done> ChartDataLazyLoader::Shared::on_data_received(std::string symbol, std::string interval,
                                                        std::vector<Candle> candles) {
    if (!validate_incoming_data(symbol, interval)) {
        logf("❌ DEBUG: Data validation failed for {}/{}", symbol, interval);
        refuse_foreign_data();
        co_return Done{};
    }
    candles = on_bars(std::move(candles), interval);
    if (candles.empty()) {
        log_line("⚠️ DEBUG: Received empty candles array");
        co_return Done{};
    }
    const auto data_type = data_type_of(candles);
    auto taken = take_answer(symbol, interval, candles, data_type);
    if (!taken) co_return tl::make_unexpected(std::move(taken.error()));
    if (!*taken) co_return Done{};
    const auto received = candles.size();
    co_await store_batch(symbol, interval, std::move(candles), data_type, false);

    std::int64_t newest = 0;
    std::optional<std::int64_t> continuation;
    const auto tf = timeframe_or_minute(config_.interval);
    {
        std::lock_guard lock(mutex_);
        newest = state_.newest_timestamp;
        if (state_.candles.size() >= 2) continuation = continuation_time(state_.candles, tf);
    }
    finish_load();
    if (data_type == kRecent && received >= kFollowUpBatch) {
        const auto x = continuation.value_or(newest);
        if (now_millis() > saturating_add(x, 2 * tf))
            spawn(follow_up_request_task(shared_from_this(), DataLoadRequest{"recent", 1000, "normal"}));
    }
    co_return Done{};
}

std::vector<Candle> ChartDataLazyLoader::Shared::on_bars(std::vector<Candle> candles, std::string_view interval) const {
    const auto period = BarPeriod::of(interval);
    if (!period) return candles;
    const auto now = now_millis();
    const auto current = period->open_at(now);
    const auto latest = current ? period->end_of(*current) : std::nullopt;
    const auto before = candles.size();
    std::erase_if(candles, [&](const Candle& c) { return !period->is_open(c.timestamp) || !latest || c.timestamp > *latest; });
    if (candles.size() != before)
        logf("⚠️ [ID:{}] Refused {} candles of {} whose time is not on a bar or lies beyond now plus one bar",
             loader_id_, before - candles.size(), interval);
    return candles;
}

}  // namespace quintavo::data
