// Charts through long sessions, as a trader uses them: the real chart-loader
// commands, ticks from the broker test server, and a scripted front end that
// answers every "historical_data_request" from an exchange that holds the
// same ticks (and those the host missed while disconnected), in virtual time.
// Steps are drawn at random from a seed; after every step each chart is held
// to the exchange: no hole the exchange lacks, no duplicate, none out of order
// or off its period, every closed bar equal, nothing left loading. A failing
// seed prints its replay line (support/session_seeds.h says how seeds are
// chosen). Each fault such sessions met is replayed by name.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/chart_data_storage.h"

#include "account/connect/tcp/commands.h"
#include "chart_broker_support.h"
#include "chart_loader_support.h"
#include "support/session_seeds.h"
#include "support/log_capture.h"

namespace quintavo::testing {
namespace {

using namespace std::chrono_literals;
namespace chrono = std::chrono;

constexpr std::int64_t kSecond = 1'000;
// Sunday 31 December 2023, 23:50 UTC: a day, a week, a month and a year end
// within ten minutes.
constexpr std::int64_t kSessionStart = 1'704'066'600'000;
// Friday 29 December 2023, 20:40 UTC: twenty minutes before forex closes for
// the weekend, which the round-the-clock market trades through.
constexpr std::int64_t kFridayEvening = 1'703'882'400'000;
// How far back the exchange's history reaches: enough for the initial load
// of every interval below.
constexpr std::int64_t kHistory = 400 * kDay;

const char* const kSymbols[] = {"EURUSD", "GBPUSD", "BTCUSDT"};

// Forex trades from Sunday 22:00 to Friday 21:00 UTC; the crypto pair always.
bool trades_at(const std::string& symbol, std::int64_t t) {
    if (symbol == "BTCUSDT") return true;
    const auto into_week = ((t % (7 * kDay)) + 7 * kDay) % (7 * kDay);  // from Thursday 00:00 (the epoch's day)
    return into_week < kDay + 21 * kHour || into_week >= 3 * kDay + 22 * kHour;
}

// ---- the exchange ---------------------------------------------------------------

std::int64_t fixed_length(const std::string& interval) {
    // Asked for every trade a kline query reads: made once.
    static const std::map<std::string, std::int64_t> lengths = {
        {"1m", kMinute}, {"5m", 5 * kMinute}, {"1h", kHour}, {"1d", kDay}};
    return lengths.at(interval);
}

// The open of the bar holding `t`, worked out here from the calendar.
std::int64_t bar_open(const std::string& interval, std::int64_t t) {
    const auto day = chrono::floor<chrono::days>(chrono::sys_time<chrono::milliseconds>(chrono::milliseconds(t)));
    if (interval == "1w") {
        const auto monday = day - (chrono::weekday(day) - chrono::Monday);
        return chrono::duration_cast<chrono::milliseconds>(monday.time_since_epoch()).count();
    }
    if (interval == "1M") {
        const chrono::year_month_day ymd(day);
        return chrono::duration_cast<chrono::milliseconds>(
                   chrono::sys_days(ymd.year() / ymd.month() / 1).time_since_epoch())
            .count();
    }
    const auto tf = fixed_length(interval);
    return t / tf * tf;
}

std::int64_t bar_end(const std::string& interval, std::int64_t open) {
    if (interval == "1M") return bar_open(interval, open + 32 * kDay);
    if (interval == "1w") return open + 7 * kDay;
    return open + fixed_length(interval);
}

struct Trade {
    std::int64_t time;
    double price;
    double volume;
};

// Every trade of every symbol, those the host saw and those it missed, in
// time order. Its candles are what an exchange's kline query answers.
class Exchange {
public:
    void trade(const std::string& symbol, std::int64_t time, double price, double volume) {
        auto& trades = trades_[symbol];
        const auto after = std::upper_bound(trades.begin(), trades.end(), time,
                                            [](std::int64_t t, const Trade& trade) { return t < trade.time; });
        trades.insert(after, {time, price, volume});
    }

    // The bars opening in [start, end], ascending, at most `limit`, as they
    // stand at `now`.
    std::vector<Candle> klines(const std::string& symbol, const std::string& interval, std::int64_t start,
                               std::int64_t end, std::int64_t limit) const {
        std::vector<Candle> out;
        auto it = trades_.find(symbol);
        if (it == trades_.end()) return out;
        // Held in time order; no trade before `start` is in a bar opening there.
        const auto& trades = it->second;
        const auto first = std::partition_point(trades.begin(), trades.end(),
                                                [&](const Trade& t) { return t.time < start; });
        for (const auto& t : std::ranges::subrange(first, trades.end())) {
            const auto open = bar_open(interval, t.time);
            if (open < start) continue;
            if (open > end) break;
            if (!out.empty() && out.back().timestamp == open) {
                auto& c = out.back();
                c.high = std::max(c.high, t.price);
                c.low = std::min(c.low, t.price);
                c.close = t.price;
                c.volume += t.volume;
                continue;
            }
            if (static_cast<std::int64_t>(out.size()) >= limit) break;
            out.push_back({open, t.price, t.price, t.price, t.price, t.volume});
        }
        return out;
    }

private:
    std::map<std::string, std::vector<Trade>> trades_;
};

// ---- the session ----------------------------------------------------------------

struct Chart {
    std::string id;
    std::string symbol;
    std::string interval;
};

// How the front end treats the next request it sees.
enum class Answer { Now, HeldBack, Late, Never, OtherSeries };

struct Outstanding {
    RecordedRequest request;
    std::string chart;
    std::int64_t asked_at = 0;
    bool catch_up = false;  // an outage's catch-up or its retry: asked again while unanswered
};

// A catch-up that goes unanswered ends at the answer bound and is asked again
// a pause later, or a pause after that when another load was out.
constexpr std::int64_t kRetried = 3 * 31 * kSecond;

std::uint32_t initial_count(const std::string& interval) {
    const std::map<std::string, std::uint32_t> counts = {{"1m", 300}, {"5m", 200}, {"1h", 100},
                                                         {"1d", 60},  {"1w", 20},  {"1M", 10}};
    return counts.at(interval);
}

double first_price(const std::string& symbol) {
    return symbol == "EURUSD" ? 1.1 : symbol == "GBPUSD" ? 1.3 : 42'000;
}

class Session {
public:
    explicit Session(unsigned seed, std::int64_t start = kSessionStart)
        : rng_(seed), app_(false, start, connect::register_tcp_commands, with_lanes) {
        server_.start();
        // The exchange's past, before the host started: a trade every 37
        // minutes per symbol while its market is open.
        for (const auto* symbol : kSymbols) {
            double price = first_price(symbol);
            for (std::int64_t t = start - kHistory; t < start; t += 37 * kMinute) {
                if (!trades_at(symbol, t)) continue;
                price += drift(symbol);
                exchange_.trade(symbol, t, price, pick(1, 9));
            }
        }
    }
    ~Session() { (void)app_.call("rust_tcp_stop"); }

    void open() {
        ASSERT_NO_FATAL_FAILURE(switch_to_broker(app_, server_));
        // Two charts of one series, one of another and one of a market that
        // never closes.
        charts_ = {{"a", "EURUSD", "1m"}, {"b", "EURUSD", "1m"}, {"c", "GBPUSD", "5m"}, {"d", "BTCUSDT", "1m"}};
        for (const auto& chart : charts_) ASSERT_NO_FATAL_FAILURE(create(chart));
        settle();
        for (const auto& chart : charts_) {
            app_.ok("initialize", chart.id);
            settle();
        }
    }

    // ---- steps ----
    // Ticks, each judged by every chart of its symbol; a chart that a price
    // finds behind asks, and is answered before the clock moves.
    void ticks(int n = 0, const char* only = nullptr) {
        seen_by_broker(send_ticks(n, only));
        settle();
    }
    void advance(std::int64_t by) {
        // While a task waits on the clock, in steps of a few seconds, each
        // settled, so that a task woken by one runs before the next.
        while (by > 0) {
            const bool waiting = app_.clock->sleepers() + app_.clock->watches() > 0;
            const auto d = waiting ? std::min<std::int64_t>(by, 15 * kSecond) : by;
            app_.clock->advance(chrono::milliseconds(d));
            by -= d;
            expire_unanswered();
            settle();
        }
    }
    void page_back(const std::string& id) {
        advance(600);  // past the debounce of older pages
        app_.ok("request_more_data", id, {{"request", {{"request_type", "historical"}, {"count", pick(20, 150)}, {"priority", "n"}}}});
        settle();
    }
    void recent(const std::string& id) {
        app_.ok("request_more_data", id, {{"request", {{"request_type", "recent"}, {"count", 50}, {"priority", "n"}}}});
        settle();
    }
    // As the page does: the new series' data, then what is newer than the
    // cache file's.
    void switch_to(const std::string& id, const std::string& symbol, const std::string& interval) {
        switch_view(id, symbol, interval);
        app_.ok("initialize", id);
        settle();
        recent(id);
    }
    // A switch after which the page's first request loads the new series.
    void switch_and_ask(const std::string& id, const std::string& symbol, const std::string& interval) {
        switch_view(id, symbol, interval);
        recent(id);
    }
    // The page tells every chart the market is away.
    void disconnect() {
        for (const auto& chart : charts_) {
            app_.ok("on_connection_status_change", chart.id, {{"connected", false}});
            connected_.erase(chart.id);
        }
    }
    void reconnect(const std::string& id) {
        const auto sleeping = app_.clock->sleepers();
        app_.ok("on_connection_status_change", id, {{"connected", true}});
        connected_.insert(id);
        // The restore begins with a wait on the clock, as a task of its own:
        // it must be waiting before the clock moves, or it waits on past the
        // step that should see it.
        (void)eventually([&] { return app_.clock->sleepers() > sleeping; }, 2s);
        advance(1'100);
    }
    // The market is away for `span`; the exchange goes on trading (a busy
    // one in most minutes).
    void outage(std::int64_t span, bool busy = false) {
        disconnect();
        const auto from = app_.clock->utc_millis();
        for (const auto* symbol : kSymbols) {
            for (std::int64_t t = from + pick(1, 20) * kSecond; t < from + span;
                 t += (busy ? pick(10, 70) : pick(10, 400)) * kSecond)
                if (trades_at(symbol, t)) exchange_.trade(symbol, t, next_price(symbol), pick(1, 9));
            // A busy market trades up to the reconnect.
            if (trades_at(symbol, from + span - 1)) exchange_.trade(symbol, from + span - 1, next_price(symbol), 1);
        }
        app_.clock->advance(chrono::milliseconds(span));
        expire_unanswered();
        settle();
        // The page tells each chart in turn; a chart with candles catches up.
        for (const auto& chart : charts_) {
            if (!app_.candles(chart.id).empty()) catching_up_.insert(chart.id);
            reconnect(chart.id);
        }
        advance(7 * kSecond);  // the restores' checks
        catching_up_.clear();
    }
    // Connected, and nobody trades for a while.
    void quiet(std::int64_t span) { advance(span); }
    // Connected through to a few minutes after the next forex reopen, the
    // crypto pair trading now and then on the way.
    void through_the_weekend() {
        auto t = app_.clock->utc_millis() + kMinute;
        while (trades_at("EURUSD", t)) t += 30 * kMinute;
        while (!trades_at("EURUSD", t)) t += 30 * kMinute;
        const auto reopen = bar_open("1h", t) + pick(1, 20) * kMinute;
        while (app_.clock->utc_millis() + 7 * kHour < reopen) {
            advance(pick(3, 7) * kHour);
            ticks(1, "BTCUSDT");
        }
        advance(reopen - app_.clock->utc_millis());
    }
    // The page closes a chart and opens it again over its cache file.
    void cleanup_and_create(const std::string& id) {
        app_.ok("cleanup", id);
        forget(id);
        ASSERT_NO_FATAL_FAILURE(create(find(id)));
        if (connected_.count(id) == 0) app_.ok("on_connection_status_change", id, {{"connected", false}});
        settle();
        app_.ok("initialize", id);
        settle();
        recent(id);
    }
    // The program starts again over the files it wrote: every chart anew.
    void restart() {
        for (const auto& chart : charts_) ASSERT_NO_FATAL_FAILURE(cleanup_and_create(chart.id));
    }
    void release_held() {
        auto held = std::exchange(held_, {});
        for (const auto& o : held) deliver(o);
        settle();
    }

    // A random step.
    void step() {
        const int what = pick(0, 99);
        const auto& chart = charts_[static_cast<std::size_t>(pick(0, static_cast<int>(charts_.size()) - 1))];
        static const char* intervals[] = {"1m", "5m", "1h", "1d", "1w", "1M"};
        if (what < 28) return ticks();
        if (what < 40) return advance(pick(1, 90) * kSecond);
        if (what < 48) return page_back(chart.id);
        if (what < 52) return recent(chart.id);
        if (what < 58) return release_held();
        if (what < 66) {
            // Prices reach a chart by its symbol in force, so any will do.
            return switch_to(chart.id, kSymbols[pick(0, 2)], intervals[pick(0, 5)]);
        }
        if (what < 68) return switch_and_ask(chart.id, kSymbols[pick(0, 2)], intervals[pick(0, 5)]);
        if (what < 73) return outage(pick(5, 50) * kSecond);
        if (what < 77) return outage(pick(2, 6) * kMinute);
        if (what < 79) return outage(pick(1'050, 1'300) * kMinute);
        if (what < 82) return answer_next(static_cast<Answer>(pick(1, 4)));
        if (what < 84) {
            // An outage whose catch-up (of one chart) is never answered.
            answer_next(Answer::Never, chart.id);
            return outage(pick(5, 300) * kSecond);
        }
        if (what < 89) return quiet(pick(4, 240) * kMinute);
        if (what < 90) return through_the_weekend();
        if (what < 93) return cleanup_and_create(chart.id);
        if (what < 94) return restart();
        return advance(31 * kSecond);  // past the answer bound
    }
    // How the next request (of `chart`, or of any) is treated, then back to
    // answering at once.
    void answer_next(Answer mode, std::string chart = {}) {
        next_mode_ = mode;
        next_mode_chart_ = std::move(chart);
    }

    // ---- invariants ----
    void check(const std::string& where) {
        // A request a woken task sends late (a loaded machine) is still
        // answered before the charts are judged; a load that never ends
        // stays loading past the bound and fails below.
        (void)eventually(
            [&] {
                settle();
                return std::none_of(charts_.begin(), charts_.end(), [&](const auto& chart) {
                    return !waiting_for(chart.id) && app_.ok("is_loading", chart.id) == true;
                });
            },
            std::chrono::seconds(2));
        const auto now = app_.clock->utc_millis();
        for (const auto& chart : charts_) {
            SCOPED_TRACE(fmt::format("{} chart {} {}/{} at {}", where, chart.id, chart.symbol, chart.interval, now));
            const auto candles = app_.candles(chart.id);
            for (std::size_t i = 0; i < candles.size(); ++i) {
                const auto t = candles[i].timestamp;
                ASSERT_EQ(bar_open(chart.interval, t), t) << "off its period at " << t;
                if (i > 0) {
                    ASSERT_LT(candles[i - 1].timestamp, t) << "duplicate or out of order at " << t;
                }
            }
            if (candles.empty()) {
                // A chart that shows nothing, told the market is there and
                // waiting for no answer, shows a market that traded nothing
                // as far back as its first load looks (a week, or its first
                // range when longer): over a closed market it holds the bars
                // before the closure.
                if (expects_bars(chart.id)) {
                    const auto span = std::max<std::int64_t>(7 * kDay, initial_count(chart.interval) *
                                                                           (bar_end(chart.interval, now) - bar_open(chart.interval, now)));
                    const auto traded = exchange_.klines(chart.symbol, chart.interval, now - span, now, 1 << 30);
                    EXPECT_TRUE(traded.empty()) << "empty while the exchange has the bar at " << traded.back().timestamp;
                }
                continue;
            }
            const auto model =
                exchange_.klines(chart.symbol, chart.interval, candles.front().timestamp, candles.back().timestamp, 1 << 30);
            std::map<std::int64_t, Candle> held;
            for (const auto& c : candles) held[c.timestamp] = c;
            for (const auto& m : model) {
                // What the chart asked for and has not been told yet, it
                // cannot know.
                if (unknown_to(chart.id, m.timestamp)) continue;
                auto it = held.find(m.timestamp);
                ASSERT_NE(it, held.end()) << "a hole the exchange does not have at " << m.timestamp;
                if (bar_end(chart.interval, m.timestamp) <= now) {
                    EXPECT_EQ(as_judged(chart.id, it->second, m), m) << "closed bar at " << m.timestamp;
                }
            }
            for (const auto& c : candles)
                ASSERT_TRUE(std::any_of(model.begin(), model.end(), [&](const Candle& m) { return m.timestamp == c.timestamp; }))
                    << "a bar the exchange does not have at " << c.timestamp;
            if (!waiting_for(chart.id)) {
                EXPECT_EQ(app_.ok("is_loading", chart.id), false) << "left loading";
            }
            // Fresh: a chart that is connected and waits for nothing shows
            // the exchange's newest bar, as the trades since it opened make it.
            if (expects_now(chart.id)) {
                // A price still on its way, or a task the clock woke that has
                // not run yet, lands first (a loaded machine): only a chart
                // that stays behind is.
                const auto newest = exchange_.klines(chart.symbol, chart.interval, candles.front().timestamp, now, 1 << 30);
                ASSERT_FALSE(newest.empty());
                const auto fresh = [&] {
                    const auto shown = app_.candles(chart.id);
                    return !shown.empty() && as_judged(chart.id, shown.back(), newest.back()) == newest.back();
                };
                (void)eventually(
                    [&] {
                        if (fresh()) return true;
                        settle();
                        return false;
                    },
                    2s);
                const auto shown = app_.candles(chart.id);
                ASSERT_FALSE(shown.empty());
                EXPECT_EQ(as_judged(chart.id, shown.back(), newest.back()), newest.back()) << "behind the exchange";
            }
        }
    }

    // An answer of the chart's is held back or never comes.
    bool waiting_for(const std::string& chart) const {
        const auto of_chart = [&](const Outstanding& o) { return o.chart == chart; };
        return std::any_of(held_.begin(), held_.end(), of_chart) || std::any_of(never_.begin(), never_.end(), of_chart);
    }

    ChartApp& app() { return app_; }
    Exchange& exchange() { return exchange_; }
    BrokerServer& server() { return server_; }
    std::int64_t now() const { return app_.clock->utc_millis(); }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    double drift(const std::string& symbol) {
        return std::uniform_int_distribution<int>(-50, 50)(rng_) * 1e-5 * (symbol == "BTCUSDT" ? 1e4 : 1);
    }
    double next_price(const std::string& symbol) {
        auto& last = last_price_[symbol];
        if (last == 0) last = first_price(symbol);
        // Unique per symbol, so that a chart showing it has taken it.
        last += drift(symbol) + (symbol == "BTCUSDT" ? 0.01 : 1e-6);
        return last;
    }
    // `n` ticks (1 to 4 when 0) of open markets, traded and sent to the host,
    // not yet judged; each chart showing its symbol may build its bar.
    std::vector<std::pair<std::string, double>> send_ticks(int n, const char* only) {
        if (n == 0) n = pick(1, 4);
        std::vector<std::pair<std::string, double>> sent;
        const auto now = app_.clock->utc_millis();
        for (int i = 0; i < n; ++i) {
            const std::string symbol = only ? only : kSymbols[pick(0, 2)];
            if (!trades_at(symbol, now)) continue;  // a closed market sends nothing
            const double price = next_price(symbol);
            const double volume = pick(1, 9);
            exchange_.trade(symbol, now, price, volume);
            server_.send(connect::Tick{symbol, price, price, price, volume, static_cast<std::uint64_t>(now), "Forex"});
            sent.emplace_back(symbol, price);
            mark_live(symbol, now);
        }
        return sent;
    }
    // The bar of `t` of every chart showing `symbol` may be one its builder
    // formed, whose volume only the exchange knows.
    void mark_live(const std::string& symbol, std::int64_t t) {
        for (const auto& chart : charts_)
            if (chart.symbol == symbol) live_[chart.id].insert(bar_open(chart.interval, t));
    }
    // The chart's bar as the exchange's `model` is judged: a bar the builder
    // may have formed from prices is held to the prices, not the volume.
    Candle as_judged(const std::string& chart, Candle shown, const Candle& model) const {
        auto it = live_.find(chart);
        if (it != live_.end() && it->second.count(shown.timestamp)) shown.volume = model.volume;
        return shown;
    }
    // Whether the chart must show the exchange's newest bar: it was told the
    // market is there, it waits for no answer, nothing it asked was lost
    // (a lost catch-up is asked again: once that had time, it must).
    bool expects_now(const std::string& chart) {
        return expects_bars(chart) && app_.ok("needs_initial_data_load", chart) == false;
    }
    // Whether the chart must hold what the exchange has: as above, its first
    // data still to come or not.
    bool expects_bars(const std::string& chart) {
        if (!connected_.count(chart) || waiting_for(chart)) return false;
        const auto now = app_.clock->utc_millis();
        return std::none_of(lost_.begin(), lost_.end(), [&](const Outstanding& l) {
            return l.chart == chart && !(l.catch_up && now - l.asked_at > kRetried);
        });
    }
    void create(const Chart& chart) {
        app_.create(chart.id, ChartApp::config(chart.symbol, chart.interval, initial_count(chart.interval), true));
        ASSERT_NO_FATAL_FAILURE(app_.listen_as_page(chart.id));
        app_.ok("add_callback", chart.id, {{"callbackId", chart.id}, {"callbackType", "chart"}});
        connected_.insert(chart.id);
    }
    // What the test knows of a chart's requests and bars, once the chart
    // shows another series or is made anew.
    void forget(const std::string& id) {
        std::erase_if(held_, [&](const Outstanding& o) { return o.chart == id; });
        std::erase_if(never_, [&](const Outstanding& o) { return o.chart == id; });
        std::erase_if(lost_, [&](const Outstanding& o) { return o.chart == id; });
        catching_up_.erase(id);
        live_.erase(id);
    }
    // The switch itself, with ticks of the old series still on their way;
    // the page drops the answers still out for the chart's old view. A
    // switch to the series in force changes nothing of it.
    void switch_view(const std::string& id, const std::string& symbol, const std::string& interval) {
        auto& chart = find(id);
        const auto queued = send_ticks(pick(0, 3), nullptr);
        app_.ok("update_symbol_interval", id, {{"symbol", symbol}, {"interval", interval}});
        const bool same = chart.symbol == symbol && chart.interval == interval;
        chart.symbol = symbol;
        chart.interval = interval;
        if (!same) forget(id);
        const auto now = app_.clock->utc_millis();
        for (const auto& [tick_symbol, price] : queued) mark_live(tick_symbol, now);
        seen_by_broker(queued);
        ticks(2);
    }
    Chart& find(const std::string& id) {
        return *std::find_if(charts_.begin(), charts_.end(), [&](const Chart& c) { return c.id == id; });
    }

    // Waits until every chart that takes prices shows the newest price sent
    // of its symbol: a chart takes its symbol's prices in order, so once it
    // does, every earlier tick was judged, before the clock moves. (An
    // earlier price of the same bar is overwritten by the newest; waiting for
    // it would only wait out the bound.)
    void seen_by_broker(const std::vector<std::pair<std::string, double>>& sent) {
        std::map<std::string, double> newest;
        for (const auto& [symbol, price] : sent) newest[symbol] = price;
        for (const auto& [symbol, price] : newest) seen_by_broker(symbol, price);
    }
    void seen_by_broker(const std::string& symbol, double price) {
        for (const auto& chart : charts_) {
            if (chart.symbol != symbol) continue;
            (void)eventually(
                [&] {
                    const auto candles = app_.candles(chart.id);
                    if (!candles.empty() && candles.back().close == price) return true;
                    // A chart that takes no price now: loading, waiting for
                    // its data, told the market is away, or catching up.
                    if (candles.empty() || app_.ok("is_loading", chart.id) == true) return true;
                    if (!app_.state->services->connection_status->get()) return true;
                    // This chart's request, not another's: that one says
                    // nothing of whether this chart has judged the price.
                    const auto asked = app_.asked();
                    return std::any_of(asked.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, asked.size())),
                                       asked.end(), [&](const auto& a) { return a.chart == chart.id; });
                },
                2s);
        }
    }

    // Answers every request the loaders sent since the last look, as the
    // front end's mode says, until no more come.
    void settle() {
        for (int quiet = 0; quiet < 6;) {
            std::this_thread::sleep_for(2ms);
            const auto all = app_.asked();
            if (all.size() == seen_) {
                ++quiet;
                continue;
            }
            quiet = 0;
            for (; seen_ < all.size(); ++seen_) route(all[seen_]);
        }
    }

    // The answer goes to the chart the request names; the page drops a
    // request of a view its chart has left. An older page may also reach
    // the other charts of the series, as a page that routes by series does.
    void route(const ChartApp::AskedRequest& asked) {
        const auto& request = asked.request;
        ASSERT_FALSE(asked.chart.empty()) << "a request that names no chart";
        const auto& chart = find(asked.chart);
        if (chart.symbol != request.symbol || chart.interval != request.interval) return;
        Outstanding o{request, chart.id, app_.clock->utc_millis(), is_catch_up(chart.id, request)};
        if (request.end < o.asked_at && pick(0, 2) == 0)
            for (const auto& other : charts_)
                if (other.id != chart.id && other.symbol == chart.symbol && other.interval == chart.interval)
                    hand(other.id, request);
        const bool meant = next_mode_chart_.empty() || next_mode_chart_ == chart.id;
        const auto mode = meant ? std::exchange(next_mode_, Answer::Now) : Answer::Now;
        switch (mode) {
            case Answer::Now: deliver(o); break;
            case Answer::HeldBack:
            case Answer::Late: held_.push_back(o); break;
            case Answer::Never: never_.push_back(o); break;
            case Answer::OtherSeries: {
                auto other = o;
                other.request.symbol = request.symbol == "EURUSD" ? "GBPUSD" : "EURUSD";
                deliver(other);
                deliver(o);
                break;
            }
        }
    }

    // The front end's answer to `r`, as the exchange stands now, capped at
    // 1000, handed to chart `id`.
    void hand(const std::string& id, const RecordedRequest& r) {
        const auto candles =
            exchange_.klines(r.symbol, r.interval, r.start, r.end, std::min<std::int64_t>(r.limit, 1000));
        auto outcome = app_.loader("on_fetch_complete", id,
                                   {{"success", true}, {"symbol", r.symbol}, {"interval", r.interval},
                                    {"candles", json::write(candles)}});
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
    }
    void deliver(const Outstanding& o) {
        const auto& r = o.request;
        hand(o.chart, r);
        std::erase_if(lost_, [&](const Outstanding& l) {
            return l.chart == o.chart && l.request.symbol == r.symbol && l.request.interval == r.interval &&
                   r.start <= l.request.start && l.request.end <= r.end;
        });
    }

    // Requests nobody answers end at the answer bound; what they asked for
    // stays unknown to the chart until a later answer of it reaches as far.
    void expire_unanswered() {
        const auto now = app_.clock->utc_millis();
        for (const auto& o : never_)
            if (now - o.asked_at > 31 * kSecond) lost_.push_back(o);
        std::erase_if(never_, [&](const Outstanding& o) { return now - o.asked_at > 31 * kSecond; });
    }
    // A catch-up's range is known again once its retry had time to be
    // answered (a retry held back or lost stays out in its own right).
    bool unknown_to(const std::string& chart, std::int64_t t) const {
        const auto now = app_.clock->utc_millis();
        for (const auto* list : {&held_, &never_, &lost_})
            for (const auto& o : *list)
                if (o.chart == chart && o.request.start <= t && t <= o.request.end &&
                    !(list == &lost_ && o.catch_up && now - o.asked_at > kRetried))
                    return true;
        return false;
    }
    // What the chart asks for the newest bars during an outage's restore, and
    // what asks again for the range of a catch-up left unanswered.
    bool is_catch_up(const std::string& chart, const RecordedRequest& r) const {
        if (r.end != app_.clock->utc_millis()) return false;
        if (catching_up_.count(chart)) return true;
        return std::any_of(lost_.begin(), lost_.end(), [&](const Outstanding& l) {
            return l.catch_up && l.chart == chart && l.request.symbol == r.symbol &&
                   l.request.interval == r.interval && r.start <= l.request.start && l.request.end <= r.end;
        });
    }

    std::mt19937 rng_;
    BrokerServer server_;
    ChartApp app_;
    Exchange exchange_;
    std::vector<Chart> charts_;
    std::map<std::string, double> last_price_;
    std::size_t seen_ = 0;
    std::vector<Outstanding> held_;
    std::vector<Outstanding> never_;
    std::vector<Outstanding> lost_;
    std::set<std::string> catching_up_;  // charts whose restore runs
    std::set<std::string> connected_;    // charts the page told the market is there
    std::map<std::string, std::set<std::int64_t>> live_;  // bars a chart may have formed from prices
    Answer next_mode_ = Answer::Now;
    std::string next_mode_chart_;
};

TEST(ChartSession, RandomStepsKeepEveryChartEqualToTheExchange) {
    for (const auto& run : quintavo::testing::session_runs(2, 30)) {
        SCOPED_TRACE(run.replay);
        const auto seed = run.seed;
        const auto steps = run.steps;
        // Odd seeds start on a Friday evening, even ones at the year end.
        Session session(static_cast<unsigned>(seed), seed % 2 ? kFridayEvening : kSessionStart);
        ASSERT_NO_FATAL_FAILURE(session.open());
        ASSERT_NO_FATAL_FAILURE(session.check("opened"));
        for (std::size_t i = 0; i < steps; ++i) {
            session.step();
            ASSERT_NO_FATAL_FAILURE(session.check(fmt::format("step {}", i)));
            if (::testing::Test::HasFailure()) break;
        }
        session.release_held();
        // Past the answer bound and the retries of catch-ups left unanswered.
        session.advance(kRetried + kSecond);
        ASSERT_NO_FATAL_FAILURE(session.check("end"));
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "failing seed: " << seed;
            return;
        }
    }
}

// ---- the faults, replayed by name ----------------------------------------------

// A bar's prices: a forming bar built from them holds no volume of its own.
Candle prices(Candle c) {
    c.volume = 0;
    return c;
}

class ChartSessionFault : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(session.open()); }
    Session session{101};
};

// Half an hour live on 1m (bars formed from ticks, none of them in the cache
// file), five hours on 5m, back to 1m: the file's candles end hours short of
// the chart's oldest, and the older page must not come from them.
TEST_F(ChartSessionFault, AnOlderPageFromTheFileAfterASwitchBackLeavesNoHole) {
    for (int i = 0; i < 30; ++i) {
        session.ticks(1, "EURUSD");
        session.advance(kMinute);
    }
    {
        // A bar formed from prices is not final: none is in the file, which
        // holds the exchange's answers only.
        const auto live = session.app().candles("a");
        ASSERT_GE(live.size(), 30u);
        const auto file = storage::read_candle_file_sync("binance", "EURUSD", "1m");
        ASSERT_TRUE(file) << file.error();
        std::set<std::int64_t> stored;
        for (const auto& c : *file) stored.insert(c.timestamp);
        for (std::size_t i = live.size() - 30; i < live.size(); ++i)
            EXPECT_FALSE(stored.contains(live[i].timestamp)) << "a bar formed from prices at " << live[i].timestamp;
    }
    session.switch_and_ask("a", "EURUSD", "5m");
    for (int i = 0; i < 30; ++i) {
        session.ticks(1, "EURUSD");
        session.advance(10 * kMinute);
    }
    session.switch_and_ask("a", "EURUSD", "1m");
    ASSERT_NO_FATAL_FAILURE(session.check("switched back"));
    for (int i = 0; i < 3; ++i) {
        session.page_back("a");
        ASSERT_NO_FATAL_FAILURE(session.check(fmt::format("page {}", i)));
    }
}

// Weekly and monthly bars across the turn of the year: the live bar is the
// series' own (Monday 1 January), never one counted from the epoch.
TEST_F(ChartSessionFault, WeeklyAndMonthlyLiveBarsFollowTheCalendar) {
    session.switch_to("a", "EURUSD", "1w");
    session.switch_to("b", "EURUSD", "1M");
    for (int i = 0; i < 8; ++i) {
        session.ticks(3);
        session.advance(3 * kMinute);
        ASSERT_NO_FATAL_FAILURE(session.check(fmt::format("minute {}", 3 * i)));
    }
    const auto week = session.app().candles("a");
    const auto month = session.app().candles("b");
    ASSERT_FALSE(week.empty());
    ASSERT_FALSE(month.empty());
    EXPECT_EQ(week.back().timestamp, kSessionStart + 10 * kMinute) << "Monday 1 January 00:00";
    EXPECT_EQ(month.back().timestamp, kSessionStart + 10 * kMinute) << "1 January 00:00";
}

// Outages of under a bar, of a few bars and of more than a thousand: the bar
// forming at the drop is asked again, and the catch-up goes on until now.
TEST_F(ChartSessionFault, OutagesOfEveryLengthLeaveNoMissingOrStaleBar) {
    for (const auto span : {40 * kSecond, 4 * kMinute, 1'100 * kMinute}) {
        SCOPED_TRACE(span);
        session.ticks(3);
        session.outage(span);
        session.ticks(3);
        ASSERT_NO_FATAL_FAILURE(session.check("after the outage"));
        const auto candles = session.app().candles("a");
        const auto exchange = session.exchange().klines("EURUSD", "1m", 0, session.now(), 1 << 30);
        ASSERT_FALSE(candles.empty());
        EXPECT_EQ(prices(candles.back()), prices(exchange.back())) << "the catch-up reached now";
    }
}

// Over a thousand bars missed on 1m: the catch-up asks pages of at most a
// thousand, one after another, until the chart reaches now.
TEST_F(ChartSessionFault, AnOutageOfOverAThousandBarsIsCaughtUpInPagesUntilNow) {
    session.ticks(3, "EURUSD");
    const auto asked_before = session.app().asked().size();
    const auto drop = session.now();
    session.outage(1'100 * kMinute);
    session.ticks(3, "EURUSD");
    ASSERT_NO_FATAL_FAILURE(session.check("after the outage"));
    std::vector<RecordedRequest> pages;
    const auto asked = session.app().asked();
    for (auto i = asked_before; i < asked.size(); ++i)
        if (asked[i].chart == "a") pages.push_back(asked[i].request);
    ASSERT_GE(pages.size(), 2u) << "1100 bars take more than one page";
    for (const auto& page : pages) EXPECT_LE(page.limit, 1000);
    EXPECT_LE(pages.front().start, bar_open("1m", drop)) << "from the bar forming at the drop";
    const auto candles = session.app().candles("a");
    const auto exchange = session.exchange().klines("EURUSD", "1m", 0, session.now(), 1 << 30);
    ASSERT_FALSE(candles.empty());
    EXPECT_EQ(prices(candles.back()), prices(exchange.back())) << "the catch-up reached now";
    EXPECT_LT(candles.front().timestamp, drop) << "the check above held the whole outage";
}

// An outage's catch-up is never answered, nor is its first retry: the chart
// asks again, one request at a time and a pause apart, from the same bar,
// until an answer comes. A second catch-up is lost and the next prices find
// the chart behind; a disconnect ends the asking, and the reconnect's
// catch-up starts no later than the bar then forming. Then no bar is missing
// or stale.
TEST_F(ChartSessionFault, AnUnansweredCatchUpIsAskedAgainUntilTheChartIsWhole) {
    const auto asked_by_a = [&](std::size_t from) {
        std::vector<RecordedRequest> out;
        const auto asked = session.app().asked();
        for (auto i = from; i < asked.size(); ++i)
            if (asked[i].chart == "a") out.push_back(asked[i].request);
        return out;
    };
    session.ticks(3, "EURUSD");
    const auto drop = session.now();
    auto mark = session.app().asked().size();
    session.answer_next(Answer::Never, "a");
    session.outage(4 * kMinute);
    session.advance(40 * kSecond);  // the catch-up ends unanswered; its retry is asked
    session.answer_next(Answer::Never, "a");
    session.advance(20 * kSecond);
    auto pages = asked_by_a(mark);
    ASSERT_EQ(pages.size(), 2u) << "the catch-up and one retry";
    EXPECT_EQ(pages[1].start, pages[0].start);
    EXPECT_LE(pages[0].start, bar_open("1m", drop)) << "from the bar forming at the drop";
    session.advance(59 * kSecond);
    EXPECT_EQ(asked_by_a(mark).size(), 2u) << "a pause between two retries";
    session.advance(2 * kSecond);
    pages = asked_by_a(mark);
    // The answer may be followed by a page of what has happened since.
    ASSERT_GE(pages.size(), 3u) << "the second retry, answered";
    EXPECT_EQ(pages[2].start, pages[0].start);
    for (const auto& page : pages) EXPECT_LE(page.limit, 1000);
    session.ticks(2, "EURUSD");
    ASSERT_NO_FATAL_FAILURE(session.check("after the retry"));
    const auto from = bar_open("1m", drop);
    const auto whole = [&] {
        std::vector<Candle> shown;
        for (const auto& c : session.app().candles("a"))
            if (c.timestamp >= from) shown.push_back(prices(c));
        std::vector<Candle> traded;
        for (const auto& c : session.exchange().klines("EURUSD", "1m", from, session.now(), 1 << 30))
            traded.push_back(prices(c));
        EXPECT_EQ(shown, traded) << "no missing or stale bar since the drop";
    };
    whole();

    // Lost again; the next prices find the chart behind and bring it to now
    // before a disconnect.
    session.ticks(2, "EURUSD");
    mark = session.app().asked().size();
    session.answer_next(Answer::Never, "a");
    session.outage(2 * kMinute);
    session.advance(35 * kSecond);  // past the bound, before the retry
    session.ticks(2, "EURUSD");
    ASSERT_GT(session.app().candles("a").back().timestamp, bar_open("1m", session.now() - 3 * kMinute))
        << "a bar past the hole";
    const auto forming = bar_open("1m", session.now());
    session.disconnect();
    const auto lost = asked_by_a(mark);
    ASSERT_FALSE(lost.empty());
    session.advance(90 * kSecond);  // the retry was due within this
    EXPECT_EQ(asked_by_a(mark).size(), lost.size()) << "no retry while disconnected";
    for (const auto* id : {"a", "b", "c"}) session.reconnect(id);
    session.advance(7 * kSecond);
    pages = asked_by_a(mark);
    ASSERT_GT(pages.size(), lost.size());
    EXPECT_LE(pages[lost.size()].start, forming) << "from the bar forming at the disconnect, or before";
    session.ticks(2, "EURUSD");
    ASSERT_NO_FATAL_FAILURE(session.check("after the reconnect"));
    whole();
}

// A page whose candle is stamped a day ahead is refused; the chart stays live.
TEST_F(ChartSessionFault, ACandleADayAheadIsRefusedAndTheChartStaysLive) {
    auto candles = session.app().candles("c");
    ASSERT_FALSE(candles.empty());
    const Candle ahead{bar_open("5m", session.now() + kDay), 1, 2, 0.5, 1.5, 0};
    session.app().ok("on_fetch_complete", "c",
                     {{"success", true}, {"symbol", "GBPUSD"}, {"interval", "5m"},
                      {"candles", json::write(std::vector<Candle>{ahead})}});
    EXPECT_EQ(session.app().candles("c"), candles);
    session.outage(2 * kMinute);
    session.ticks(4);
    ASSERT_NO_FATAL_FAILURE(session.check("after the catch-up"));
}

// A tick stamped a day old is no price of the current bar.
TEST_F(ChartSessionFault, ATickADayOldDoesNotMoveTheCurrentBar) {
    session.ticks(4);
    const auto before = session.app().candles("a");
    session.server().send(connect::Tick{"EURUSD", 9, 9, 9, 0, static_cast<std::uint64_t>(session.now() - kDay), "Forex"});
    session.ticks(1);
    ASSERT_NO_FATAL_FAILURE(session.check("after the old tick"));
    EXPECT_NE(session.app().candles("a").back().high, 9);
}

// The restore re-sends an unanswered initial load; a request queued behind
// it goes out when that load ends.
TEST_F(ChartSessionFault, ARequestQueuedBehindAnUnansweredRestoreGoesOut) {
    session.disconnect();
    session.switch_to("c", "GBPUSD", "1h");
    session.answer_next(Answer::Never, "c");
    session.reconnect("c");
    session.recent("c");
    EXPECT_EQ(session.app().ok("has_queued_requests", "c"), true);
    session.advance(3 * kSecond);
    EXPECT_EQ(session.app().ok("has_queued_requests", "c"), false) << "sent with the restore's retry";
    ASSERT_NO_FATAL_FAILURE(session.check("after the retry"));
    session.reconnect("a");
    session.reconnect("b");
    ASSERT_NO_FATAL_FAILURE(session.check("all connected"));
}

// A chart back on 1m after twenty busy hours on 5m: its file ends more than
// a thousand bars ago, and the chart asks pages of at most a thousand, one
// after another, until it shows the exchange's newest bar.
TEST_F(ChartSessionFault, ASwitchBackToAFileMoreThanAThousandBarsOldReachesNow) {
    session.switch_and_ask("b", "GBPUSD", "1h");  // the file is a's alone
    for (int i = 0; i < 5; ++i) {
        session.ticks(1, "EURUSD");
        session.advance(kMinute);
    }
    session.recent("a");
    session.switch_and_ask("a", "EURUSD", "5m");
    session.outage(1'200 * kMinute, true);
    const auto mark = session.app().asked().size();
    session.switch_to("a", "EURUSD", "1m");
    session.ticks(2, "EURUSD");
    ASSERT_NO_FATAL_FAILURE(session.check("back on 1m"));
    std::vector<RecordedRequest> pages;
    const auto asked = session.app().asked();
    for (auto i = mark; i < asked.size(); ++i)
        if (asked[i].chart == "a") pages.push_back(asked[i].request);
    ASSERT_GE(pages.size(), 2u) << "1200 bars take more than one page";
    for (const auto& page : pages) EXPECT_LE(page.limit, 1000);
    const auto candles = session.app().candles("a");
    const auto exchange = session.exchange().klines("EURUSD", "1m", 0, session.now(), 1 << 30);
    ASSERT_FALSE(candles.empty());
    EXPECT_EQ(candles.back().timestamp, exchange.back().timestamp) << "the chart reached now";
}

// A switch to the series already in force changes nothing of the chart, so
// what the test knows of its outstanding requests stands: a catch-up lost
// just before it is still a range the chart cannot know.
TEST_F(ChartSessionFault, ASwitchToTheSeriesInForceKeepsWhatIsOutstanding) {
    session.ticks(3, "EURUSD");
    session.answer_next(Answer::Never, "a");
    session.outage(3 * kMinute);
    session.switch_to("a", "EURUSD", "1m");
    ASSERT_NO_FATAL_FAILURE(session.check("switched to itself"));
    session.advance(kRetried + kSecond);  // the catch-up is asked again
    session.ticks(2, "EURUSD");
    ASSERT_NO_FATAL_FAILURE(session.check("after the retry"));
}

// An outage's catch-up goes unanswered while an older page waits behind it.
// The chart holds the exchange's whole history, so the page brings only the
// loaded oldest bar: that answers nothing of the newest bars, and the
// catch-up is still asked again until the chart shows the exchange's newest.
TEST_F(ChartSessionFault, AnOlderPageOfOnlyTheOldestBarLeavesTheCatchUpToBeAskedAgain) {
    session.switch_to("c", "EURUSD", "1w");
    session.ticks(2, "EURUSD");
    session.answer_next(Answer::Never, "c");
    session.outage(2 * kMinute);
    session.page_back("c");
    ASSERT_NO_FATAL_FAILURE(session.check("the page answered"));
    session.advance(kRetried + kSecond);
    ASSERT_NO_FATAL_FAILURE(session.check("after the retry"));
}

// From a Friday evening through the weekend, connected: the crypto pair
// trades on and its chart forms its bars; forex closes at 21:00 and reopens
// on Sunday at 22:00, where its first prices bring the forex charts up to now
// without a hole of the Sunday session.
class ChartSessionWeekend : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(session.open()); }
    Session session{202, kFridayEvening};
};

TEST_F(ChartSessionWeekend, CryptoTradesThroughItAndForexResumesAtTheReopen) {
    session.ticks(4);
    session.advance(25 * kMinute);  // past the forex close
    session.ticks(3, "BTCUSDT");
    session.ticks(3, "EURUSD");  // a closed market sends nothing
    ASSERT_NO_FATAL_FAILURE(session.check("closed"));
    session.through_the_weekend();
    ASSERT_NO_FATAL_FAILURE(session.check("reopened"));
    session.ticks(3, "EURUSD");
    session.ticks(3, "GBPUSD");
    session.ticks(2, "BTCUSDT");
    ASSERT_NO_FATAL_FAILURE(session.check("trading again"));
    const auto weekend = [&](const std::string& id) {
        std::size_t n = 0;
        for (const auto& c : session.app().candles(id))
            if (c.timestamp >= kFridayEvening + 20 * kMinute && c.timestamp < kFridayEvening + 2 * kDay) ++n;
        return n;
    };
    EXPECT_GT(weekend("d"), 0u) << "the crypto chart formed bars on Saturday";
    EXPECT_EQ(weekend("a"), 0u) << "no forex bar while it is closed";
    const auto eur = session.exchange().klines("EURUSD", "1m", 0, session.now(), 1 << 30);
    auto shown = session.app().candles("a").back();
    shown.volume = eur.back().volume;  // formed from prices
    EXPECT_EQ(shown, eur.back());
}

}  // namespace
}  // namespace quintavo::testing
