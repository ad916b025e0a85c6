// Frames per second from a local npm `ws` server that writes pre-framed text
// frames: a bare Beast coroutine read loop on a context of its own (the
// floor), the connection's reads alone, and the market-data connection's
// whole path (received, parsed by the Binance adapter, routed and throttled
// by the market manager). All three read the same peer in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "account/connect/websocket/market_data_connection.h"
#include "account/connect/websocket/network_lanes.h"
#include "account/connect/websocket/websocket_client.h"
#include "account/connect/websocket/websocket_service.h"
#include "account/providers/binance_provider.h"
#include "core/async/run_on.h"
#include "core/async/runtime.h"
#include "core/events.h"
#include "peer_process.h"

namespace {

using namespace quintavo;
using namespace quintavo::connect;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 20'000;

// A 24-hour ticker of Binance's raw stream, the size and shape of one.
std::string ticker_text() {
    return Json{{"e", "24hrTicker"}, {"E", 1700000000000}, {"s", "BTCUSDT"}, {"p", "-94.99999800"},
                {"P", "-0.211"},     {"w", "44862.12"},    {"c", "44807.41"}, {"Q", "0.002"},
                {"b", "44807.40"},   {"B", "1.2"},         {"a", "44807.41"}, {"A", "0.5"},
                {"o", "44902.41"},   {"h", "45100.00"},    {"l", "44500.00"}, {"v", "25423.11"},
                {"q", "1140000000.12"}, {"O", 1699913600000}, {"C", 1700000000000}, {"n", 1234567}}
        .dump();
}

class CountingSink final : public EventSink {
public:
    bool emit(std::string_view, const Json&) override {
        emitted.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    std::atomic<long> emitted{0};
};

Json flood() { return {{"cmd", "flood"}, {"text", ticker_text()}, {"count", kMessages}}; }

// The floor: Beast's WebSocket stream read in a coroutine on a context of
// one thread, the frames only counted.
void BM_BareBeastReadLoop(benchmark::State& state) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    wstest::PeerProcess peer("ws_peer.js", {});
    asio::io_context io(1);
    beast::websocket::stream<beast::tcp_stream> ws(io);
    asio::ip::tcp::resolver resolver(io);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(peer.port())));
    ws.handshake("127.0.0.1", "/");
    for (auto _ : state) {
        double seconds = -1;
        auto loop = [&]() -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            const auto started = Clock::now();
            peer.command(flood());
            for (int i = 0; i < kMessages; ++i) {
                buffer.clear();
                auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                benchmark::DoNotOptimize(buffer.data().data());
            }
            seconds = std::chrono::duration<double>(Clock::now() - started).count();
        };
        asio::co_spawn(io, loop(), asio::detached);
        io.restart();
        io.run();
        if (seconds < 0) return state.SkipWithError("the peer's stream failed");
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_BareBeastReadLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

// The connection's reads alone, on the I/O thread the market-data
// connection reads on.
void BM_ReceiveAlone(benchmark::State& state) {
    wstest::PeerProcess peer("ws_peer.js", {});
    NetworkLane lane;
    auto reader = [](wstest::PeerProcess& p) -> async::Task<double> {
        auto opened = co_await WebSocketConnection::open(p.url("ws"), ClientTimeouts{});
        if (!opened) co_return -1;
        const auto started = Clock::now();
        p.command(flood());
        for (int i = 0; i < kMessages; ++i) {
            auto frame = co_await (*opened)->read();
            benchmark::DoNotOptimize(frame);
        }
        co_return std::chrono::duration<double>(Clock::now() - started).count();
    };
    for (auto _ : state) {
        auto seconds = async::block_on(async::runtime(), async::run_on(lane.strand(), reader(peer)));
        if (seconds < 0) return state.SkipWithError("cannot connect to the peer");
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ReceiveAlone)->UseManualTime()->Unit(benchmark::kMillisecond);

// The market-data connection's whole path with the Binance adapter; the
// market manager asks for the chart loaders of every record it takes,
// which counts them.
void BM_ReceiveRouteAndThrottle(benchmark::State& state) {
    wstest::PeerProcess peer("ws_peer.js", {});
    std::atomic<long> routed{0};
    auto sink = std::make_shared<CountingSink>();
    WebSocketService service(std::make_shared<NetworkLane>());
    service.set_parser(std::make_shared<providers::BinanceProvider>());
    service.set_app_handle(sink, [&routed](std::string_view) {
        routed.fetch_add(1, std::memory_order_relaxed);
        return manager::ChartLoaderList{};
    });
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
        while (routed.load(std::memory_order_relaxed) < expected) std::this_thread::sleep_for(std::chrono::microseconds(50));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["emitted"] = static_cast<double>(sink->emitted.load());
    attempt.abort();
    attempt.wait();
}
BENCHMARK(BM_ReceiveRouteAndThrottle)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
