// The loader's restore and catch-up: what a connection starts, the requests
// that bring a chart that is behind up to now, their follow-ups and the
// retry of one left unanswered. The catch-up's state is a CatchUp
// (chart_loader_catch_up.h) in the loader's state.
#include "data/chart_loader_shared.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/time_utils.h"
#include "data/bar_period.h"

namespace quintavo::data {

namespace {

using namespace std::chrono_literals;

constexpr int kRestoreAttempts = 15;

}  // namespace

// ---- connection and restore ---------------------------------------------------

void ChartDataLazyLoader::Shared::on_connection_status_change(bool connected) {
    services_.connection_status->set(connected);
    react_to_connection(connected);
}

void ChartDataLazyLoader::Shared::follow_connection() { react_to_connection(is_connected()); }

void ChartDataLazyLoader::Shared::react_to_connection(bool connected) {
    if (!connected) {
        // The reconnect's catch-up asks again from where this one stood, and
        // prices passed unseen meanwhile; the reconnect's restore asks the
        // first load again.
        std::lock_guard lock(mutex_);
        state_.catch_up.end_retry();
        state_.catch_up.unsynced();
        state_.look_back.end();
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

async::Task<void> ChartDataLazyLoader::Shared::connection_restore_task(std::shared_ptr<Shared> loader) {
    const auto& clock = *loader->services_.clock;
    co_await clock.sleep_for(1s);
    for (int attempt = 0;; ++attempt) {
        bool needs_initial = false;
        std::size_t count = 0;
        bool had_pending = false;
        bool paging = false;
        {
            std::lock_guard lock(loader->mutex_);
            needs_initial = loader->state_.needs_initial;
            count = loader->state_.candles.size();
            paging = loader->state_.look_back.paging();
        }
        if (attempt > 0 && count > 0 && !needs_initial) co_return;
        // The first load's look-back has a page out: its answer, or its
        // bound, ends it.
        if (!paging) {
            // The unanswered load ends as every load does: what was queued
            // behind it goes out.
            if (attempt > 0) loader->finish_load();
            {
                std::lock_guard lock(loader->mutex_);
                had_pending = loader->state_.pending_backward_request.has_value();
            }
            if (needs_initial) (void)co_await loader->load_initial_data();
            else (void)co_await loader->sync_recent_data();
            if (had_pending && !needs_initial) co_await loader->retry_pending_backward_request();
        }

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
        forming = state_.catch_up.resume_from(forming);
    }
    co_return ask_catch_up(forming);
}

Answer ChartDataLazyLoader::Shared::ask_catch_up(std::int64_t from, bool only_if_idle) {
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
    if (!claim_load(only_if_idle)) return false;  // the load out ends, and its end asks again
    {
        std::lock_guard lock(mutex_);
        state_.catch_up.begin(from, now, limit, state_.load_serial);
    }
    if (!handle->emit("historical_data_request", historical_payload(symbol, interval, from, now, limit))) {
        logf("❌ DEBUG: Failed to emit historical_data_request: {}", kEmitFailed);
        set_loading(false);
        retry_catch_up_later();
        return false;
    }
    return true;
}

void ChartDataLazyLoader::Shared::catch_up_from_newest() {
    {
        std::lock_guard lock(mutex_);
        if (state_.is_loading || state_.needs_initial || state_.is_cleaned_up || state_.candles.empty()) return;
    }
    if (!is_connected()) return;
    spawn(catch_up_task(shared_from_this()));
}

async::Task<void> ChartDataLazyLoader::Shared::catch_up_task(std::shared_ptr<Shared> loader) {
    std::int64_t from = 0;
    {
        std::lock_guard lock(loader->mutex_);
        // Another load went out meanwhile: its end starts this again.
        if (loader->state_.is_loading || loader->state_.candles.empty()) co_return;
        from = loader->state_.candles.back().timestamp;
    }
    logf("⏩ [ID:{}] The chart is behind now: catching up from {}", loader->loader_id_, from);
    (void)loader->ask_catch_up(from, true);
}

void ChartDataLazyLoader::Shared::retry_catch_up_later() {
    std::uint64_t round = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_.is_cleaned_up) return;
        const auto armed = state_.catch_up.arm_retry();
        if (!armed) return;
        round = *armed;
    }
    logf("⚠️ [ID:{}] The catch-up was not answered: asking again in {} s", loader_id_,
         std::chrono::duration_cast<std::chrono::seconds>(kLoadAnswerBound).count());
    spawn(catch_up_retry_task(shared_from_this(), round));
}

void ChartDataLazyLoader::Shared::end_catch_up_retry() {
    std::lock_guard lock(mutex_);
    state_.catch_up.end_retry();
}

async::Task<void> ChartDataLazyLoader::Shared::catch_up_retry_task(std::shared_ptr<Shared> loader,
                                                                   std::uint64_t round) {
    const auto& clock = *loader->services_.clock;
    for (;;) {
        co_await clock.sleep_for(kLoadAnswerBound);
        std::int64_t from = 0;
        {
            std::lock_guard lock(loader->mutex_);
            const auto& state = loader->state_;
            const auto due = state.catch_up.retry_from(round);
            if (!due || state.is_cleaned_up) co_return;
            // Another load is out: it ends within the bound, and only one
            // request is out at a time.
            if (state.is_loading) continue;
            from = *due;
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

// ---- the first load's look-back --------------------------------------------------

ChartDataLazyLoader::Shared::LookedBack ChartDataLazyLoader::Shared::look_back_further(bool wanted) {
    if (!wanted) return LookedBack::Done;
    auto [symbol, interval] = series();
    const auto tf = time_utils::timeframe_to_millis(interval);
    if (!tf || !is_connected()) return LookedBack::Failed;
    std::optional<LookBack::Page> page;
    EventSinkPtr handle;
    {
        std::lock_guard lock(mutex_);
        // A page of at most the feeds' cap, so that its answer is whole.
        page = state_.look_back.next(*tf, kPageLimit, state_.candles.empty() ? 0 : state_.oldest_timestamp);
        if (!page) return LookedBack::Done;
        if (!state_.webrequest_service || !state_.app_handle) return LookedBack::Failed;
        handle = state_.app_handle;
    }
    const auto serial = renew_load();
    {
        std::lock_guard lock(mutex_);
        state_.look_back.asked(*page, serial);
    }
    logf("⏪ [ID:{}] Fewer bars than the first load asked for: asking from {} to {}", loader_id_, page->from,
         page->until);
    if (!handle->emit("historical_data_request",
                      historical_payload(symbol, interval, page->from, page->until, kPageLimit))) {
        logf("❌ DEBUG: Failed to emit historical_data_request: {}", kEmitFailed);
        return LookedBack::Failed;
    }
    return LookedBack::Asked;
}

void ChartDataLazyLoader::Shared::end_look_back(bool exhausted) {
    std::optional<LookBack::First> first;
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        first = state_.look_back.first();
        state_.look_back.end();
        held = !state_.candles.empty();
        // A price then opens the chart's first bar.
        if (exhausted && !held && !state_.is_cleaned_up) state_.needs_initial = false;
    }
    finish_load();
    if (!held || !first) return;
    end_catch_up_retry();
    follow_up_while_behind(first->newest_before, first->count);
}

// ---- follow-ups ---------------------------------------------------------------

void ChartDataLazyLoader::Shared::follow_up_while_behind(std::int64_t newest_before, std::size_t count) {
    const auto period = BarPeriod::of(series().second);
    if (!period) return;
    const auto now = now_millis();
    bool behind = false;
    bool late = false;
    bool older = false;
    {
        std::lock_guard lock(mutex_);
        const auto newest = state_.newest_timestamp;
        const auto end = period->end_of(newest);
        // An answer that moved the chart on while its newest bar has ended,
        // during a catch-up or cut at its cap, leaves the chart behind now:
        // the rest up to now is asked next, as a catch-up, until an answer
        // brings nothing newer.
        auto& catch_up = state_.catch_up;
        const bool moved_on = newest > newest_before && end && now >= *end;
        behind = catch_up.answered(moved_on && (catch_up.active() || catch_up.capped(count)));
        // An answer that came after a new bar opened cannot hold that bar,
        // whose prices passed while the load was out.
        const auto asked_until = state_.catch_up.asked_until();
        late = asked_until > 0 && period->open_at(asked_until) < period->open_at(now);
        // A chart that held no bars takes another request's older page as
        // its newest bars (the page hands a series' pages to each of its
        // charts): what came since is asked next, or the chart stays behind
        // the exchange until a price comes, which a closed market never sends.
        older = newest_before == 0 && newest > 0 && catch_up.before_asked(newest);
    }
    if (behind || late || older)
        spawn(follow_up_request_task(shared_from_this(), DataLoadRequest{"recent", 1000, "normal"}));
}

}  // namespace quintavo::data
