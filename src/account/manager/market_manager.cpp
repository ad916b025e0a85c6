#include "account/manager/market_manager.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/async/channel.h"
#include "core/async/runtime.h"
#include "core/locked.h"
#include "data/price_tick_sink.h"

namespace quintavo::manager {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::chrono::milliseconds kThrottle{50};

struct PriceForLoaders {
    ChartLoaderList loaders;
    double price = 0;
    std::uint64_t time = 0;
};

// One per manager: awaiting each send before the next keeps every loader's
// prices in arrival order.
async::Task<void> forward_prices(async::Receiver<PriceForLoaders> queue) {
    while (auto item = co_await queue.recv()) {
        for (const auto& loader : item->loaders) co_await loader->send_price_tick(item->price, item->time);
    }
}

}  // namespace

struct MarketManager::Shared {
    explicit Shared(Clock c) : clock(std::move(c)) {}

    Clock clock;
    Locked<std::shared_ptr<const MarketAppHandle>> app_handle;
    Locked<std::unordered_map<std::string, TimePoint>> last_emit;

    std::mutex forward_mutex;  // guards forward_tx; starts the forwarding task once
    std::optional<async::Sender<PriceForLoaders>> forward_tx;

    void forward(ChartLoaderList loaders, double price, std::uint64_t time) {
        std::lock_guard lock(forward_mutex);
        if (!forward_tx) {
            auto [tx, rx] = async::make_channel<PriceForLoaders>();
            forward_tx.emplace(std::move(tx));
            async::runtime().spawn(forward_prices(std::move(rx)));
        }
        // The task only ends once every sender is gone, so this cannot fail.
        (void)forward_tx->send(PriceForLoaders{std::move(loaders), price, time});
    }
};

MarketManager::MarketManager() : MarketManager(Clock([] { return std::chrono::steady_clock::now(); })) {}

MarketManager::MarketManager(Clock clock) : shared_(std::make_shared<Shared>(std::move(clock))) {}

void MarketManager::set_app_handle(MarketAppHandle handle) {
    shared_->app_handle.set(std::make_shared<const MarketAppHandle>(std::move(handle)));
}

bool MarketManager::should_emit(std::string_view symbol, std::string_view kind) {
    // Built in a buffer that keeps its storage: no allocation per record
    // for the lookup, only for a key seen the first time.
    thread_local std::string key;
    key.assign(symbol).append(":").append(kind);
    auto last_emit = shared_->last_emit.lock();
    const auto now = shared_->clock();
    auto it = last_emit->find(key);
    if (it != last_emit->end()) {
        const auto elapsed = now > it->second ? now - it->second : TimePoint::duration::zero();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) < kThrottle) return false;
        it->second = now;
        return true;
    }
    last_emit->emplace(key, now);
    return true;
}

template <class Record>
void MarketManager::on_record(const Record& record, std::string_view kind, std::string_view event, double price) {
    auto handle = shared_->app_handle.get();
    if (!handle) return;
    if (should_emit(record.symbol, kind) && handle->events) (void)handle->events->emit(event, providers::to_json(record));
    if (!handle->chart_loaders) return;
    auto loaders = handle->chart_loaders(record.symbol);
    if (loaders.empty()) return;
    shared_->forward(std::move(loaders), price, record.timestamp);
}

void MarketManager::on_ticker(NormalizedTicker ticker) { on_record(ticker, "ticker", "normalized_ticker", ticker.price); }

void MarketManager::on_trade(NormalizedTrade trade) { on_record(trade, "trade", "normalized_trade", trade.price); }

void MarketManager::on_book_ticker(NormalizedBookTicker book) {
    on_record(book, "book", "normalized_book_ticker", book.bid_price);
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
