#include "account/manager/market_manager.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/async/channel.h"
#include "core/async/owned_task.h"
#include "core/async/runtime.h"
#include "core/async/timer.h"
#include "core/locked.h"
#include "data/price_tick_sink.h"

namespace quintavo::manager {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::chrono::milliseconds kThrottle{50};

using Held = std::variant<std::monostate, NormalizedTicker, NormalizedTrade, NormalizedBookTicker>;

// One throttle key: when its last event went out, and the latest record
// held back since, which goes out when the window closes.
struct Window {
    TimePoint last_emit;
    Held held;
    bool close_armed = false;  // a task will emit `held` at the window's close
};

std::string_view event_of(const NormalizedTicker&) { return "normalized_ticker"; }
std::string_view event_of(const NormalizedTrade&) { return "normalized_trade"; }
std::string_view event_of(const NormalizedBookTicker&) { return "normalized_book_ticker"; }

void emit_held(const EventSinkPtr& events, const Held& held) {
    std::visit(
        [&](const auto& record) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(record)>, std::monostate>)
                (void)events->emit(event_of(record), providers::to_json(record));
        },
        held);
}

struct PriceForLoaders {
    ChartLoaderList loaders;
    std::string symbol;
    double price = 0;
    std::uint64_t time = 0;
};

// One per manager: awaiting each send before the next keeps every loader's
// prices in arrival order.
async::Task<void> forward_prices(async::Receiver<PriceForLoaders> queue) {
    while (auto item = co_await queue.recv()) {
        for (const auto& loader : item->loaders) co_await loader->send_price_tick(item->symbol, item->price, item->time);
    }
}

// A window to close at `deadline` by the manager's clock.
struct WindowClose {
    TimePoint deadline;
    std::string key;
};

// A clock that is not the monotonic one is looked at every millisecond.
MarketManager::WaitUntil polling(MarketManager::Clock clock) {
    return [clock = std::move(clock)](TimePoint deadline) -> async::Task<void> {
        while (clock() < deadline) co_await async::sleep_for(std::chrono::milliseconds(1));
    };
}

}  // namespace

struct MarketManager::Shared {
    Shared(Clock c, WaitUntil w) : clock(std::move(c)), wait_until(std::move(w)) {}
    // The manager's tasks end with it.
    ~Shared() {
        if (closer) closer->abort();
        if (forwarder) forwarder->abort();
    }

    Clock clock;
    WaitUntil wait_until;
    Locked<std::shared_ptr<const MarketAppHandle>> app_handle;
    Locked<std::unordered_map<std::string, Window>> windows;

    std::mutex tasks_mutex;  // guards the two tasks and their queues; starts each once
    std::optional<async::Sender<PriceForLoaders>> forward_tx;
    std::optional<async::OwnedTask> forwarder;
    std::optional<async::Sender<WindowClose>> close_tx;
    std::optional<async::OwnedTask> closer;

    void forward(ChartLoaderList loaders, std::string symbol, double price, std::uint64_t time) {
        std::lock_guard lock(tasks_mutex);
        if (!forward_tx) {
            auto [tx, rx] = async::make_channel<PriceForLoaders>();
            forward_tx.emplace(std::move(tx));
            forwarder = async::OwnedTask::spawn(forward_prices(std::move(rx)));
        }
        // The task only ends once every sender is gone, so this cannot fail.
        (void)forward_tx->send(PriceForLoaders{std::move(loaders), std::move(symbol), price, time});
    }

    // Has the window of `key` closed at `deadline`, by the closing task.
    void close_at(std::weak_ptr<Shared> self, TimePoint deadline, std::string key);

    // Emits what the window of `key` held back, if anything still is (a
    // record that came after the close went out itself and took its place),
    // once the window has closed by the manager's clock; until then, the
    // time left.
    std::optional<std::chrono::steady_clock::duration> close_window(const std::string& key);
};

namespace {

// One per manager: the windows in the order they were armed (each lasting
// as long as the others, so also in the order they close), each closed when
// the manager's clock reads its end; one that a later record reopened is
// closed at its new end.
async::Task<void> close_windows(std::weak_ptr<MarketManager::Shared> weak, MarketManager::WaitUntil wait_until,
                                async::Receiver<WindowClose> queue) {
    while (auto item = co_await queue.recv()) {
        co_await wait_until(item->deadline);
        auto shared = weak.lock();
        if (!shared) co_return;
        if (auto left = shared->close_window(item->key))
            shared->close_at(weak, shared->clock() + *left, std::move(item->key));
    }
}

// Whether `now` lies in the window that began at `start`: less than 50 whole
// milliseconds later (a clock going back counts as no time).
bool within(TimePoint start, TimePoint now) {
    const auto elapsed = now > start ? now - start : TimePoint::duration::zero();
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) < kThrottle;
}

// What is left of the window that began at `start`, at least a millisecond.
std::chrono::steady_clock::duration left_of(TimePoint start, TimePoint now) {
    const auto closes = start + kThrottle;
    return closes > now ? std::max<std::chrono::steady_clock::duration>(closes - now, std::chrono::milliseconds(1))
                        : std::chrono::steady_clock::duration::zero();
}

// "<symbol>:<kind>", built in a buffer that keeps its storage: no
// allocation per record for the lookup, only for a key seen the first time.
const std::string& throttle_key(std::string_view symbol, std::string_view kind) {
    thread_local std::string key;
    key.assign(symbol).append(":").append(kind);
    return key;
}

// The throttle's decision for `key`, under the windows' lock: the key's
// window, and true (the emission recorded, what it held dropped as older)
// unless an event of it went out less than 50 whole milliseconds ago.
std::pair<Window*, bool> pass(std::unordered_map<std::string, Window>& windows, const std::string& key,
                              TimePoint now) {
    auto it = windows.find(key);
    if (it == windows.end()) return {&windows.emplace(key, Window{now, {}, false}).first->second, true};
    Window& window = it->second;
    if (within(window.last_emit, now)) return {&window, false};
    window.last_emit = now;
    window.held = Held{};
    return {&window, true};
}

}  // namespace

void MarketManager::Shared::close_at(std::weak_ptr<Shared> self, TimePoint deadline, std::string key) {
    std::lock_guard lock(tasks_mutex);
    if (!close_tx) {
        auto [tx, rx] = async::make_channel<WindowClose>();
        close_tx.emplace(std::move(tx));
        closer = async::OwnedTask::spawn(close_windows(std::move(self), wait_until, std::move(rx)));
    }
    (void)close_tx->send(WindowClose{deadline, std::move(key)});
}

std::optional<std::chrono::steady_clock::duration> MarketManager::Shared::close_window(const std::string& key) {
    Held held;
    {
        auto locked = windows.lock();
        auto it = locked->find(key);
        if (it == locked->end()) return std::nullopt;
        const auto now = clock();
        if (within(it->second.last_emit, now)) return left_of(it->second.last_emit, now);
        it->second.close_armed = false;
        if (std::holds_alternative<std::monostate>(it->second.held)) return std::nullopt;
        held = std::exchange(it->second.held, Held{});
        it->second.last_emit = now;
    }
    auto handle = app_handle.get();
    if (handle && handle->events) emit_held(handle->events, held);
    return std::nullopt;
}

MarketManager::MarketManager()
    : MarketManager(Clock([] { return std::chrono::steady_clock::now(); }), WaitUntil([](TimePoint deadline) -> async::Task<void> {
          if (const auto now = std::chrono::steady_clock::now(); deadline > now) co_await async::sleep_for(deadline - now);
      })) {}

MarketManager::MarketManager(Clock clock, WaitUntil wait_until) {
    if (!wait_until) wait_until = polling(clock);
    shared_ = std::make_shared<Shared>(std::move(clock), std::move(wait_until));
}

void MarketManager::set_app_handle(MarketAppHandle handle) {
    shared_->app_handle.set(std::make_shared<const MarketAppHandle>(std::move(handle)));
}

bool MarketManager::should_emit(std::string_view symbol, std::string_view kind) {
    const auto& key = throttle_key(symbol, kind);
    auto windows = shared_->windows.lock();
    return pass(*windows, key, shared_->clock()).second;
}

template <class Record>
void MarketManager::on_record(Record record, std::string_view kind, std::string_view event, double price) {
    auto handle = shared_->app_handle.get();
    if (!handle) return;
    ChartLoaderList loaders;
    if (handle->chart_loaders) loaders = handle->chart_loaders(record.symbol);
    if (!loaders.empty()) shared_->forward(std::move(loaders), record.symbol, price, record.timestamp);

    // One lock decides and, for a record held back, keeps it: a record
    // decided on earlier can never take the place of a later one.
    const auto& key = throttle_key(record.symbol, kind);
    bool emit_now = false;
    std::optional<TimePoint> arm;
    {
        auto windows = shared_->windows.lock();
        const auto now = shared_->clock();
        auto [window, passed] = pass(*windows, key, now);
        emit_now = passed;
        if (!emit_now) {
            window->held = std::move(record);
            if (!std::exchange(window->close_armed, true)) arm = now + left_of(window->last_emit, now);
        }
    }
    if (emit_now) {
        if (handle->events) (void)handle->events->emit(event, providers::to_json(record));
    } else if (arm) {
        shared_->close_at(shared_, *arm, key);
    }
}

void MarketManager::on_ticker(NormalizedTicker ticker) {
    const double price = ticker.price;
    on_record(std::move(ticker), "ticker", "normalized_ticker", price);
}

void MarketManager::on_trade(NormalizedTrade trade) {
    const double price = trade.price;
    on_record(std::move(trade), "trade", "normalized_trade", price);
}

void MarketManager::on_book_ticker(NormalizedBookTicker book) {
    const double price = book.bid_price;
    on_record(std::move(book), "book", "normalized_book_ticker", price);
}

void MarketManager::emit_subscription_status(std::string_view provider, std::uint64_t symbols_count) {
    auto handle = shared_->app_handle.get();
    if (!handle || !handle->events) return;
    Json payload = Json::object();
    payload["provider"] = std::string(provider);
    payload["status"] = "subscribed";
    payload["symbols_count"] = symbols_count;
    (void)handle->events->emit("subscription_status", payload);
}

}  // namespace quintavo::manager
