// Messages per second from a local npm `ws` server: received alone, against
// received, parsed, routed through the provider parser and throttled by the
// market manager (the market-data connection's whole path).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "account/connect/websocket/market_data_connection.h"
#include "account/connect/websocket/websocket_client.h"
#include "account/connect/websocket/websocket_service.h"
#include "core/async/runtime.h"
#include "core/events.h"
#include "peer_process.h"

namespace {

using namespace quintavo;
using namespace quintavo::connect;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 20'000;

// A 24-hour ticker the size and shape of an exchange's.
std::string ticker_text() {
    return Json{{"e", "24hrTicker"}, {"E", 1700000000000}, {"s", "BTCUSDT"}, {"p", "-94.99999800"},
                {"P", "-0.211"},     {"w", "44862.12"},    {"c", "44807.41"}, {"Q", "0.002"},
                {"b", "44807.40"},   {"B", "1.2"},         {"a", "44807.41"}, {"A", "0.5"},
                {"o", "44902.41"},   {"h", "45100.00"},    {"l", "44500.00"}, {"v", "25423.11"},
                {"q", "1140000000.12"}, {"O", 1699913600000}, {"C", 1700000000000}, {"n", 1234567}}
        .dump();
}

double number(const Json& m, const char* key) {
    const Json* v = find_member(m, key);
    return v && v->is_string() ? std::strtod(v->get_ref<const std::string&>().c_str(), nullptr) : 0.0;
}

class TickerParser final : public providers::ProviderParser {
public:
    explicit TickerParser(std::atomic<long>& parsed) : parsed_(parsed) {}
    std::string name() const override { return "binance"; }
    tl::expected<std::string, std::string> build_auth_message(std::string_view, std::string_view) const override {
        return tl::make_unexpected(std::string("none"));
    }
    bool is_ticker_message(const Json& m) const override {
        const Json* e = find_member(m, "e");
        return e && *e == "24hrTicker";
    }
    std::optional<providers::NormalizedTicker> parse_ticker(const Json& m) const override {
        providers::NormalizedTicker t;
        t.symbol = m["s"].get<std::string>();
        t.price = number(m, "c");
        t.bid_price = number(m, "b");
        t.ask_price = number(m, "a");
        t.price_change_percent = number(m, "P");
        t.price_change = number(m, "p");
        t.open_price = number(m, "o");
        t.high_price = number(m, "h");
        t.low_price = number(m, "l");
        t.volume = number(m, "v");
        t.timestamp = m["E"].get<std::uint64_t>();
        parsed_.fetch_add(1, std::memory_order_relaxed);
        return t;
    }

private:
    std::atomic<long>& parsed_;
};

class CountingSink final : public EventSink {
public:
    bool emit(std::string_view, const Json&) override {
        emitted.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    std::atomic<long> emitted{0};
};

Json flood() { return {{"cmd", "flood"}, {"text", ticker_text()}, {"count", kMessages}}; }

void BM_ReceiveAlone(benchmark::State& state) {
    wstest::PeerProcess peer("ws_peer.js", {});
    for (auto _ : state) {
        auto seconds = async::block_on(async::runtime(), [](wstest::PeerProcess& p) -> async::Task<double> {
            auto opened = co_await WebSocketConnection::open(p.url("ws"), ClientTimeouts{});
            if (!opened) co_return -1;
            const auto started = Clock::now();
            p.command(flood());
            for (int i = 0; i < kMessages; ++i) {
                auto frame = co_await (*opened)->read();
                benchmark::DoNotOptimize(frame);
            }
            co_return std::chrono::duration<double>(Clock::now() - started).count();
        }(peer));
        if (seconds < 0) return state.SkipWithError("cannot connect to the peer");
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ReceiveAlone)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReceiveRouteAndThrottle(benchmark::State& state) {
    wstest::PeerProcess peer("ws_peer.js", {});
    std::atomic<long> parsed{0};
    auto sink = std::make_shared<CountingSink>();
    WebSocketService service;
    service.set_parser(std::make_unique<TickerParser>(parsed));
    service.set_app_handle(sink);
    service.set_market_config(MarketDataConfig{"binance", peer.url("ws"), std::nullopt});
    auto attempt = async::runtime().spawn([](WebSocketService s) -> async::Task<void> {
        (void)co_await run_market_data_connection(std::move(s));
    }(service));
    while (!service.status().market_data_connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    long expected = 0;
    for (auto _ : state) {
        expected += kMessages;
        const auto started = Clock::now();
        peer.command(flood());
        while (parsed.load(std::memory_order_relaxed) < expected) std::this_thread::sleep_for(std::chrono::microseconds(50));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["emitted"] = static_cast<double>(sink->emitted.load());
    attempt.abort();
    attempt.wait();
}
BENCHMARK(BM_ReceiveRouteAndThrottle)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
