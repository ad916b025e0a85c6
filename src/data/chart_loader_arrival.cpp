// The loader's data arrival: the answers that come back from a fetch or the
// network, checked against the series in force and the loaded bars, merged,
// stored and followed up.
#include "data/chart_loader_shared.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/log.h"
#include "core/time_utils.h"
#include "data/bar_period.h"

namespace quintavo::data {

namespace {

constexpr std::size_t kFollowUpBatch = 500;

// The timeframe with 60000 in place of an unknown text (the follow-up check).
std::int64_t timeframe_or_minute(std::string_view interval) {
    auto tf = time_utils::timeframe_to_millis(interval);
    return tf ? *tf : 60'000;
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

bool ChartDataLazyLoader::Shared::reaches_oldest(const std::vector<Candle>& batch, std::string_view interval) const {
    const auto period = BarPeriod::of(interval);
    if (!period || batch.empty()) return true;
    const auto newest = std::max_element(batch.begin(), batch.end(), [](const Candle& a, const Candle& b) {
                            return a.timestamp < b.timestamp;
                        })->timestamp;
    const auto end = period->end_of(newest);
    std::lock_guard lock(mutex_);
    return end && *end >= state_.oldest_timestamp;
}

tl::expected<bool, std::string> ChartDataLazyLoader::Shared::take_answer(const std::string& symbol,
                                                                         const std::string& interval,
                                                                         const std::vector<Candle>& candles,
                                                                         std::string_view data_type) {
    // An older page that stops short of the loaded bars would leave a hole
    // no later page fills: it answers another chart's request (or is cut),
    // and this chart's own answer is still to come.
    if (data_type == kHistorical && !reaches_oldest(candles, interval)) {
        logf("⚠️ [ID:{}] Refused an older page of {}/{} that does not reach the loaded bars", loader_id_, symbol,
             interval);
        return false;
    }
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
    const bool none = success && candles && candles->empty();
    if (success && candles && !candles->empty()) *candles = on_bars(std::move(*candles), interval);
    // The answer to the first load's request or to one of its look-back's
    // pages: the newest of this series' own requests.
    bool looking_back = false;
    {
        std::lock_guard lock(mutex_);
        looking_back = !state_.is_cleaned_up && state_.current_symbol == symbol && state_.current_interval == interval &&
                       state_.look_back.carried_by(state_.load_serial);
    }
    if (!success || !candles || candles->empty()) {
        bool refused_catch_up = false;
        if (!success || !candles) {
            log_line("❌ ChartDataLazyLoader: Fetch not successful or no candles provided");
            std::lock_guard lock(mutex_);
            refused_catch_up = state_.is_loading && state_.catch_up.carried_by(state_.load_serial);
        } else {
            log_line("⚠️ ChartDataLazyLoader: Candles array is empty");
        }
        emit_callback(kHistorical, 0, false);
        if (looking_back) {
            // None in that range: a closed market; the bars before it are
            // asked next.
            if (none) {
                bool wanted = false;
                {
                    std::lock_guard lock(mutex_);
                    state_.look_back.answered({state_.newest_timestamp, 0});
                    wanted = state_.candles.size() < config_.initial_load_count;
                }
                const auto looked = look_back_further(wanted);
                if (looked != LookedBack::Asked) end_look_back(looked == LookedBack::Done);
            } else {
                end_look_back(false);
            }
            co_return Done{};
        }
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
    std::vector<std::int64_t> bars;
    for (const auto& c : *candles) bars.push_back(c.timestamp);
    std::sort(bars.begin(), bars.end());
    bars.erase(std::unique(bars.begin(), bars.end()), bars.end());
    auto taken = take_answer(symbol, interval, *candles, data_type);
    if (!taken) co_return tl::make_unexpected(std::move(taken.error()));
    if (!*taken) {
        // A page that does not reach the loaded bars ends the look-back.
        if (looking_back) end_look_back(false);
        co_return Done{};
    }
    co_await store_batch(symbol, interval, *candles, data_type, true);
    emit_chart_data_update(*candles, data_type);
    emit_callback(data_type, static_cast<std::uint32_t>(candles->size()), true);
    if (looking_back) {
        // The first answer: its follow-up waits until the look-back is over,
        // one request out. Bars of an empty chart that begin only after a
        // stretch longer than any gap between them (and than a bar) followed
        // a closed market: the bars before it are asked, until the chart
        // holds as many as the first load asked for.
        bool wanted = false;
        {
            std::lock_guard lock(mutex_);
            wanted = state_.candles.size() < config_.initial_load_count;
            if (!state_.look_back.first()) {
                state_.look_back.answered({newest_before, data_type == kRecent ? bars.size() : 0});
                const auto period = BarPeriod::of(interval);
                std::int64_t widest = period ? period->nominal_millis() : 0;
                for (std::size_t i = 1; i < bars.size(); ++i) widest = std::max(widest, bars[i] - bars[i - 1]);
                wanted = wanted && data_type == kRecent && newest_before == 0 &&
                         saturating_sub(bars.front(), state_.look_back.from()) > widest;
            }
        }
        const auto looked = look_back_further(wanted);
        if (looked != LookedBack::Asked) end_look_back(looked == LookedBack::Done);
        co_return Done{};
    }
    finish_load();
    // An answer for the newest bars is one that brings bars past the loaded
    // newest one, even one that begins before the loaded oldest (a chart
    // holding only its file's newest bars asks from two bars before them),
    // which counts as historical. An older page that brings only the loaded
    // oldest bar counts as recent, yet holds none of the last request for
    // the newest bars: a catch-up it would end has not been answered.
    bool older_page = false;
    {
        std::lock_guard lock(mutex_);
        older_page = newest_before > 0 && state_.catch_up.before_asked(bars.back());
    }
    if ((data_type == kRecent || bars.back() > newest_before) && !older_page) {
        end_catch_up_retry();
        follow_up_while_behind(newest_before, bars.size());
    }
    co_return Done{};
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
