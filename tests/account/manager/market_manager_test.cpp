#include "account/manager/market_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "account_test_support.h"
#include "core/async/timer.h"

namespace quintavo::manager {
namespace {

using namespace std::chrono_literals;
using quintavo::testing::eventually;
using quintavo::testing::RecordingLoader;
using quintavo::testing::RecordingSink;

// A monotonic clock the test moves by hand.
// Atomic: the manager's window timer reads it from the runtime's threads.
struct FakeClock {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::shared_ptr<std::atomic<TimePoint>> now =
        std::make_shared<std::atomic<TimePoint>>(TimePoint{} + 1h);
    MarketManager::Clock clock() const {
        return [now = now] { return now->load(); };
    }
    void advance(std::chrono::steady_clock::duration d) const { now->store(now->load() + d); }
};

struct Loaders {
    std::vector<std::pair<std::string, std::shared_ptr<RecordingLoader>>> by_symbol;
    std::shared_ptr<RecordingLoader> add(std::string symbol) {
        auto loader = std::make_shared<RecordingLoader>();
        by_symbol.emplace_back(std::move(symbol), loader);
        return loader;
    }
    ChartLoaderLookup lookup() const {
        return [entries = by_symbol](std::string_view symbol) {
            ChartLoaderList out;
            for (const auto& [s, loader] : entries)
                if (s == symbol) out.push_back(loader);
            return out;
        };
    }
};

NormalizedTicker ticker(std::string symbol, double price) {
    NormalizedTicker t;
    t.symbol = std::move(symbol);
    t.price = price;
    return t;
}

class MarketManagerTest : public ::testing::Test {
protected:
    FakeClock clock;
    MarketManager manager{clock.clock()};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    Loaders loaders;

    void connect() { manager.set_app_handle({sink, loaders.lookup()}); }
};

// The prices (bids of book tickers) of `event` for `symbol`, in order.
std::vector<double> prices_of(const RecordingSink& sink, std::string_view event, std::string_view symbol = "BTCUSDT") {
    std::vector<double> out;
    for (const auto& e : sink.named(event))
        if (e.payload["symbol"] == symbol)
            out.push_back(e.payload.contains("price") ? e.payload["price"].get<double>() : e.payload["bid_price"].get<double>());
    return out;
}

// The second record goes out at once when the window has closed, else when
// it closes: either way it is the last the page is shown.
TEST_F(MarketManagerTest, OneEventPerSymbolAndKindEvery50msAndTheHeldOneWhenTheWindowCloses) {
    struct Case {
        const char* what;
        std::chrono::steady_clock::duration gap;
        std::size_t at_once;
    };
    const std::vector<Case> cases = {
        {"30 ms apart", 30ms, 1},
        {"49.9 ms apart (49 whole ms)", 49'900us, 1},
        {"exactly 50 ms apart", 50ms, 2},
        {"a second apart", 1s, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock local;
        MarketManager m(local.clock());
        auto events = std::make_shared<RecordingSink>();
        m.set_app_handle({events, {}});
        m.on_ticker(ticker("BTCUSDT", 1));
        local.advance(c.gap);
        m.on_ticker(ticker("BTCUSDT", 2));
        EXPECT_EQ(events->named("normalized_ticker").size(), c.at_once);
        local.advance(50ms);
        ASSERT_TRUE(eventually([&] { return events->named("normalized_ticker").size() == 2; }));
        EXPECT_EQ(prices_of(*events, "normalized_ticker"), (std::vector<double>{1, 2}));
    }
}

// A burst in one window: of each kind the first goes out at once and the
// latest when the window closes, nothing in between; the clock decides,
// not the timer alone.
TEST_F(MarketManagerTest, TheLatestRecordOfEachKindInABurstGoesOutWhenItsWindowCloses) {
    connect();
    for (int i = 1; i <= 5; ++i) {
        manager.on_ticker(ticker("BTCUSDT", 100 + i));
        manager.on_trade(NormalizedTrade{"BTCUSDT", 200.0 + i, 1, false, 0});
        manager.on_book_ticker(NormalizedBookTicker{"BTCUSDT", 300.0 + i, 1, 400, 1, 0});
        manager.on_ticker(ticker("ETHUSDT", 10 + i));
        clock.advance(5ms);
    }
    std::this_thread::sleep_for(80ms);  // the window is still open by the manager's clock
    EXPECT_EQ(sink->events().size(), 4u);
    clock.advance(30ms);
    ASSERT_TRUE(eventually([&] { return sink->events().size() == 8; }));
    EXPECT_EQ(prices_of(*sink, "normalized_ticker"), (std::vector<double>{101, 105}));
    EXPECT_EQ(prices_of(*sink, "normalized_ticker", "ETHUSDT"), (std::vector<double>{11, 15}));
    EXPECT_EQ(prices_of(*sink, "normalized_trade"), (std::vector<double>{201, 205}));
    EXPECT_EQ(prices_of(*sink, "normalized_book_ticker"), (std::vector<double>{301, 305}));

    // The trailing event opened a window of its own: the next record is held
    // for its close, and one after that close goes out at once and takes the
    // held one's place.
    manager.on_ticker(ticker("BTCUSDT", 106));
    EXPECT_EQ(sink->named("normalized_ticker").size(), 4u);
    clock.advance(60ms);
    manager.on_ticker(ticker("BTCUSDT", 107));
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(prices_of(*sink, "normalized_ticker"), (std::vector<double>{101, 105, 107}));
}

// A window closes when the manager's clock says, by the manager's own wait,
// never by the real clock; the task that waits is the manager's and ends
// with its last copy.
TEST_F(MarketManagerTest, WindowsCloseOnTheManagersClockAndItsTaskEndsWithIt) {
    FakeClock local;
    auto waits = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    struct Mark {
        std::shared_ptr<std::atomic<int>> ended;
        ~Mark() { ++*ended; }
    };
    auto events = std::make_shared<RecordingSink>();
    {
        auto now = local.now;
        MarketManager m(local.clock(), [=](std::chrono::steady_clock::time_point deadline) -> async::Task<void> {
            Mark mark{ended};
            ++*waits;
            while (!release->load() || now->load() < deadline) co_await async::sleep_for(1ms);
        });
        m.set_app_handle({events, {}});
        m.on_ticker(ticker("BTCUSDT", 1));
        m.on_ticker(ticker("BTCUSDT", 2));  // held for the window's close
        ASSERT_TRUE(eventually([&] { return waits->load() == 1; }));
        std::this_thread::sleep_for(80ms);  // real time passes, the manager's clock stands
        EXPECT_EQ(events->named("normalized_ticker").size(), 1u);
        local.advance(50ms);
        release->store(true);
        ASSERT_TRUE(eventually([&] { return events->named("normalized_ticker").size() == 2; }));
        release->store(false);
        m.on_ticker(ticker("BTCUSDT", 3));  // a window of its own, waited for
        ASSERT_TRUE(eventually([&] { return waits->load() == 2; }));
        EXPECT_EQ(ended->load(), 1);
    }
    EXPECT_TRUE(eventually([&] { return ended->load() == 2; })) << "the wait of a manager gone still runs";
    EXPECT_EQ(prices_of(*events, "normalized_ticker"), (std::vector<double>{1, 2}));
}

TEST_F(MarketManagerTest, KindsAndSymbolsAreThrottledApart) {
    connect();
    manager.on_ticker(ticker("BTCUSDT", 1));
    manager.on_trade(NormalizedTrade{"BTCUSDT", 1, 2, false, 5});
    manager.on_book_ticker(NormalizedBookTicker{"BTCUSDT", 1, 2, 3, 4, 5});
    manager.on_ticker(ticker("ETHUSDT", 1));
    clock.advance(10ms);
    manager.on_ticker(ticker("BTCUSDT", 2));  // held for the window's close
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "normalized_ticker");
    EXPECT_EQ(events[1].name, "normalized_trade");
    EXPECT_EQ(events[2].name, "normalized_book_ticker");
    EXPECT_EQ(events[3].name, "normalized_ticker");
    EXPECT_EQ(events[3].payload["symbol"], "ETHUSDT");
}

TEST_F(MarketManagerTest, EachManagerThrottlesOnItsOwn) {
    connect();
    MarketManager other(clock.clock());
    other.set_app_handle({sink, {}});
    manager.on_ticker(ticker("EURUSD", 1));
    other.on_ticker(ticker("EURUSD", 1));
    EXPECT_EQ(sink->named("normalized_ticker").size(), 2u);
}

TEST_F(MarketManagerTest, WithoutAHandleRecordsHaveNoEffect) {
    auto loader = loaders.add("BTCUSDT");
    manager.on_ticker(ticker("BTCUSDT", 1));
    EXPECT_TRUE(manager.should_emit("BTCUSDT", "ticker")) << "the throttle was touched";
    connect();
    manager.on_trade(NormalizedTrade{"BTCUSDT", 7, 1, false, 1});
    EXPECT_EQ(sink->events().size(), 1u);
    ASSERT_TRUE(eventually([&] { return loader->prices().size() == 1; }));
    EXPECT_EQ(loader->prices(), std::vector<double>{7});
}

TEST_F(MarketManagerTest, EveryPriceReachesTheLoadersOfItsSymbolInOrder) {
    auto first = loaders.add("BTCUSDT");
    auto second = loaders.add("BTCUSDT");
    auto lower = loaders.add("btcusdt");
    auto other = loaders.add("ETHUSDT");
    connect();

    std::vector<double> expected;
    for (int i = 0; i < 300; ++i) {
        const double price = 100 + i;
        switch (i % 3) {
            case 0: manager.on_ticker(ticker("BTCUSDT", price)); break;
            case 1: manager.on_trade(NormalizedTrade{"BTCUSDT", price, 1, true, 0}); break;
            // A book ticker gives its bid, not its ask.
            default: manager.on_book_ticker(NormalizedBookTicker{"BTCUSDT", price, 1, price + 1000, 1, 0}); break;
        }
        expected.push_back(price);
    }
    ASSERT_TRUE(eventually([&] { return first->prices().size() == 300 && second->prices().size() == 300; }));
    EXPECT_EQ(first->prices(), expected);
    EXPECT_EQ(second->prices(), expected);
    EXPECT_TRUE(lower->prices().empty());
    EXPECT_TRUE(other->prices().empty());
}

TEST_F(MarketManagerTest, PayloadsAreTheRecordsInFieldOrder) {
    connect();
    NormalizedTicker t{"BTCUSDT", 1.5, 1.25, 1.75, -2.5, -0.5, 2, 3, 1, std::nan(""), 1700000000000, std::nullopt};
    manager.on_ticker(t);
    manager.on_trade(NormalizedTrade{"BTCUSDT", 2.5, 0.1, true, 7});
    manager.on_book_ticker(NormalizedBookTicker{"BTCUSDT", 1, 2, INFINITY, 4, 8});
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload.dump(),
              R"({"symbol":"BTCUSDT","price":1.5,"bid_price":1.25,"ask_price":1.75,"price_change_percent":-2.5,)"
              R"("price_change":-0.5,"open_price":2.0,"high_price":3.0,"low_price":1.0,"volume":null,)"
              R"("timestamp":1700000000000,"market_type":null})");
    EXPECT_EQ(events[1].payload.dump(),
              R"({"symbol":"BTCUSDT","price":2.5,"quantity":0.1,"is_buyer_maker":true,"timestamp":7})");
    EXPECT_EQ(events[2].payload.dump(),
              R"({"symbol":"BTCUSDT","bid_price":1.0,"bid_quantity":2.0,"ask_price":null,"ask_quantity":4.0,"timestamp":8})");
}

TEST_F(MarketManagerTest, SubscriptionStatusNeedsAHandle) {
    manager.emit_subscription_status("bybit", 3);
    EXPECT_TRUE(sink->events().empty());
    connect();
    manager.emit_subscription_status("bybit", 3);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "subscription_status");
    EXPECT_EQ(events[0].payload.dump(), R"({"provider":"bybit","status":"subscribed","symbols_count":3})");
}

}  // namespace
}  // namespace quintavo::manager
