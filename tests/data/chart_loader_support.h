#pragma once
// Chart loaders driven as the page drives them: the real commands through the
// dispatcher on the headless backend, a virtual clock that the test moves,
// and a scripted front end that records every event and answers the
// loaders' "historical_data_request" from a fixture series.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command/make_session.h"
#include "command/state.h"
#include "core/async/channel.h"
#include "core/async/runtime.h"
#include "data/chart_loader.h"
#include "data/chart_loader_registry.h"
#include "data/commands.h"
#include "dsl/runtime/candles.h"
#include "storage/chart_data_storage.h"
#include "support/command_app.h"
#include "support/eventually.h"
#include "support/recording_sink.h"
#include "support/temp_home.h"

namespace quintavo::testing {

// Time that moves only when the test says so. Sleepers wake once the clock
// has passed their deadline. The watch of every load (a wait of the answer
// bound) is counted apart from the restore's short waits.
class VirtualClock final : public data::ChartClock {
public:
    explicit VirtualClock(std::int64_t start_millis) : now_(start_millis) {}

    std::int64_t utc_millis() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(utc_millis()));
    }
    async::Task<void> sleep_for(std::chrono::milliseconds duration) const override {
        auto [tx, rx] = async::make_channel<int>();
        {
            std::lock_guard lock(mutex_);
            sleepers_.push_back({now_ + duration.count(), duration < data::kLoadAnswerBound, std::move(tx)});
        }
        (void)co_await rx.recv();  // ends when the sender is dropped
    }

    void advance(std::chrono::milliseconds by) {
        std::vector<Sleeper> woken;
        {
            std::lock_guard lock(mutex_);
            now_ += by.count();
            auto due = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                             [&](const Sleeper& s) { return s.deadline > now_; });
            woken.assign(std::make_move_iterator(due), std::make_move_iterator(sleepers_.end()));
            sleepers_.erase(due, sleepers_.end());
        }
    }
    // Wakes every sleeper, the time unchanged; answers how many there were.
    std::size_t release_all() {
        std::vector<Sleeper> woken;
        {
            std::lock_guard lock(mutex_);
            woken.swap(sleepers_);
        }
        return woken.size();
    }
    // Tasks in a wait shorter than the answer bound: the restore's.
    std::size_t sleepers() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return s.short_wait; }));
    }
    // Loads being watched for their answer.
    std::size_t watches() const {
        std::lock_guard lock(mutex_);
        return sleepers_.size() - static_cast<std::size_t>(std::count_if(
                                       sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return s.short_wait; }));
    }

private:
    struct Sleeper {
        std::int64_t deadline;
        bool short_wait;
        async::Sender<int> wake;
    };
    mutable std::mutex mutex_;
    mutable std::int64_t now_;
    mutable std::vector<Sleeper> sleepers_;
};

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
// A Thursday, 10:00:30 UTC: half way into a minute bar.
constexpr std::int64_t kStart = 1'700'042'400'000 + 30'000;

// A random walk of one-minute candles before `end` (exclusive): about one
// minute in twenty is missing, as in a market with quiet minutes.
inline std::vector<Candle> random_walk(std::int64_t first, std::int64_t end, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> step(-0.5, 0.5);
    std::uniform_int_distribution<int> gap(0, 19);
    std::vector<Candle> out;
    double price = 100;
    for (std::int64_t t = first; t < end; t += kMinute) {
        const double open = price;
        price += step(rng);
        if (gap(rng) == 0) continue;
        out.push_back({t, open, std::max(open, price) + 0.25, std::min(open, price) - 0.25, price,
                       static_cast<double>(t / kMinute % 97)});
    }
    return out;
}

struct RecordedRequest {
    std::string symbol;
    std::string interval;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t limit = 0;
};

// The fixture candles a page would deliver for `request`, as an exchange's
// kline query does: those in [start, end], at most `limit` from the start.
inline std::vector<Candle> slice(const std::vector<Candle>& series, std::int64_t start, std::int64_t end,
                                 std::int64_t limit) {
    std::vector<Candle> out;
    for (const auto& c : series)
        if (c.timestamp >= start && c.timestamp <= end && static_cast<std::int64_t>(out.size()) < limit)
            out.push_back(c);
    return out;
}

// What the page sends back: the slice with one candle repeated and two
// swapped, the oldest staying first.
inline std::vector<Candle> untidy(std::vector<Candle> candles) {
    if (candles.size() >= 4) {
        std::swap(candles[1], candles[2]);
        candles.push_back(candles[candles.size() / 2]);
    }
    return candles;
}

// The application with the chart data's commands, a virtual clock and the
// indicators' cache; the connection flag starts as `connected`.
class ChartApp {
public:
    using Services = std::function<void(command::AppServices&)>;

    explicit ChartApp(bool connected = true, std::int64_t start = kStart,
                      const CommandApp::Registration& more = {}, const Services& services_of = {})
        : clock(std::make_shared<VirtualClock>(start)), commands_([&more](command::Dispatcher& d) {
              data::register_data_commands(d);
              if (more) more(d);
          }) {
        command::AppServices services;
        services.connection_status = std::make_shared<Locked<bool>>(connected);
        services.current_provider = std::make_shared<Locked<std::string>>("binance");
        services.chart_loaders = std::make_shared<data::ChartLoaderRegistry>();
        services.chart_clock = clock;
        services.candle_cache = cache;
        if (services_of) services_of(services);
        command::make_session(services);
        state = commands_.build(std::make_shared<command::AppState>(std::move(services)));
        commands_.backend().on_event([this](std::string_view name, const Json& payload) {
            sink.emit(name, payload);
        });
    }
    // Loaders keep the application's handle, which keeps the state that
    // holds them: they leave the registry first and are stopped, as the exit
    // stops them, so that all of it is freed. Tasks no loader owns (a
    // command's) may still sleep on the clock: they are woken.
    ~ChartApp() {
        auto loaders = state->services->chart_loaders->take_all();
        for (const auto& loader : loaders) async::block_on(async::runtime(), loader->stop());
        loaders.clear();
        // A woken task may go on to wait once more: quiet for a while, or give up.
        for (int round = 0, quiet = 0; round < 400 && quiet < 10; ++round) {
            quiet = clock->release_all() == 0 ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        commands_.stop();
    }

    CommandApp::Outcome call(const std::string& name, Json args = Json::object()) {
        return commands_.call(name, std::move(args));
    }
    CommandApp::Outcome loader(const std::string& command, const std::string& id, Json args = Json::object()) {
        args["instanceId"] = id;
        return call("rust_chart_data_lazy_loader_" + command, std::move(args));
    }
    Json ok(const std::string& command, const std::string& id, Json args = Json::object()) {
        auto outcome = loader(command, id, std::move(args));
        EXPECT_TRUE(outcome.ok) << command << ": " << outcome.value.dump();
        return outcome.value;
    }
    static Json config(const std::string& symbol, const std::string& interval, std::uint32_t initial = 300,
                       bool storage = true) {
        return {{"symbol", symbol}, {"interval", interval}, {"initial_load_count", initial}, {"page_size", 100},
                {"trigger_threshold", 0.5}, {"max_cache_size", 5000}, {"enable_storage", storage}};
    }
    void create(const std::string& id, const Json& config) {
        auto outcome = call("rust_chart_data_lazy_loader_create", {{"instanceId", id}, {"config", config}});
        ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    }
    std::shared_ptr<data::ChartDataLazyLoader> registered(const std::string& id) {
        return state->services->chart_loaders->find(id);
    }
    void set_connected(bool value) { state->services->connection_status->set(value); }

    std::vector<RecordedRequest> requests() const {
        std::vector<RecordedRequest> out;
        for (const auto& e : sink.named("historical_data_request")) out.push_back(request_of(e.payload));
        return out;
    }
    // A request of the chart that sent it.
    struct AskedRequest {
        std::string chart;
        RecordedRequest request;
    };
    // Gives chart `id` a listener of its own, as the page keeps one per
    // chart: its events reach `sink` as before, and its requests are kept
    // with its id (asked()), so that each answer goes to the loader that
    // asked. `refuse` answering true turns the event away, as a page that
    // is gone does.
    using Refusal = std::function<bool(std::string_view, const Json&)>;
    void listen_per_chart(const std::string& id, Refusal refuse = {}) {
        auto loader = registered(id);
        ASSERT_TRUE(loader) << id;
        loader->set_app_handle(std::make_shared<ChartListener>(id, sink, asked_, std::move(refuse)));
    }
    // Gives chart `id` the one listener every chart shares, as the real page
    // has: the chart of each request is the "instanceId" it names.
    void listen_as_page(const std::string& id) {
        auto loader = registered(id);
        ASSERT_TRUE(loader) << id;
        if (!page_) page_ = std::make_shared<ChartListener>(std::string(), sink, asked_, Refusal{});
        loader->set_app_handle(page_);
    }
    std::vector<AskedRequest> asked() const {
        std::lock_guard lock(asked_->mutex);
        return asked_->requests;
    }
    // Waits for request number `n` (from 1).
    RecordedRequest wait_request(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return requests().size() >= n; })) << "request " << n << " never came";
        auto all = requests();
        return all.size() >= n ? all[n - 1] : RecordedRequest{};
    }
    // The page's answer to `request` from `series`, through the fetch result.
    void answer(const std::string& id, const RecordedRequest& request, const std::vector<Candle>& series) {
        auto delivered = untidy(slice(series, request.start, request.end, request.limit));
        auto outcome = loader("on_fetch_complete", id,
                              {{"success", true}, {"symbol", request.symbol}, {"interval", request.interval},
                               {"candles", json::write(delivered)}});
        ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    }
    std::vector<Candle> candles(const std::string& id) {
        auto value = ok("get_candles", id);
        auto read = runtime::deserialize_candle_vec(value);
        EXPECT_TRUE(read) << value.dump();
        return read ? *read : std::vector<Candle>{};
    }
    // Waits until the restore or initial-load task sleeps (or `n` tasks do).
    void wait_sleepers(std::size_t n = 1) {
        ASSERT_TRUE(eventually([&] { return clock->sleepers() >= n; })) << "no task is waiting";
    }

    static RecordedRequest request_of(const Json& payload) {
        return {payload["symbol"], payload["interval"], payload["startTime"], payload["endTime"], payload["limit"]};
    }

    TempHome home;
    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<runtime::GlobalCandleCache> cache = std::make_shared<runtime::GlobalCandleCache>();
    RecordingSink sink;
    std::shared_ptr<command::AppState> state;

private:
    // Shared with the listeners, which a loader task may still hold.
    struct Asked {
        mutable std::mutex mutex;
        std::vector<AskedRequest> requests;
    };
    class ChartListener final : public EventSink {
    public:
        ChartListener(std::string chart, RecordingSink& sink, std::shared_ptr<Asked> asked, Refusal refuse)
            : chart_(std::move(chart)), sink_(sink), asked_(std::move(asked)), refuse_(std::move(refuse)) {}
        bool emit(std::string_view event, const Json& payload) override {
            sink_.emit(event, payload);
            if (event == "historical_data_request") {
                std::lock_guard lock(asked_->mutex);
                const auto* named = payload.is_object() && payload.contains("instanceId") ? &payload["instanceId"] : nullptr;
                const auto chart = chart_.empty() && named && named->is_string() ? named->get<std::string>() : chart_;
                asked_->requests.push_back({chart, request_of(payload)});
            }
            return !(refuse_ && refuse_(event, payload));
        }

    private:
        std::string chart_;
        RecordingSink& sink_;  // outlives the loaders: they are stopped first
        std::shared_ptr<Asked> asked_;
        Refusal refuse_;
    };

    std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
    std::shared_ptr<ChartListener> page_;  // the listener listen_as_page shares
    CommandApp commands_;
};

inline std::vector<std::int64_t> times(const std::vector<Candle>& candles) {
    std::vector<std::int64_t> out;
    for (const auto& c : candles) out.push_back(c.timestamp);
    return out;
}

}  // namespace quintavo::testing
