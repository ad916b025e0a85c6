// Order latency, orders one at a time: from the call of TcpService::send_order
// in a task of the runtime (as the order executors make it) to the frame
// decoded by the scripted broker server on loopback (p50, p99), against a
// raw blocking ping-pong of the same frame over a loopback socket with Nagle
// off. The gap is the writer's 100-microsecond gathering window plus what
// the hand-over to the writer and the write cost, and the broker server's
// own share of the path, measured on its own below (a plain socket's frame
// to the frame decoded there). The slack of a 100-microsecond timer wait is
// measured too: it is why the writer looks at its queue through the window
// instead of sleeping on a timer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "account/connect/tcp/tcp_service.h"
#include "account/connect/websocket/network_lanes.h"
#include "account/trademanager/trade_manager.h"
#include "broker_server.h"

namespace {

using namespace quintavo;
using namespace quintavo::connect;
using Clock = std::chrono::steady_clock;

trademanager::OrderRequest market_order() {
    trademanager::OrderRequest r;
    r.symbol = "EURUSD";
    r.order_type = trademanager::OrderType::Market;
    r.quantity = 0.5;
    return r;
}

void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_OrderToServer(benchmark::State& state) {
    testing::BrokerServer server;
    server.start();
    std::mutex mutex;
    std::condition_variable arrived;
    Clock::time_point seen_at{};
    std::uint64_t seen = 0;
    server.on_frame([&](const testing::ReceivedFrame& frame) {
        if (!std::holds_alternative<TcpPlaceOrder>(frame.message)) return;
        std::lock_guard lock(mutex);
        seen_at = frame.at;
        ++seen;
        arrived.notify_all();
    });

    TcpTimings timings;
    auto service = TcpService::create(std::make_shared<NetworkLane>(),
                                      std::make_shared<trademanager::TradeManager>(trademanager::StorageSource{}));
    service->start_with_credentials(server.address(), 31, "secret", timings);
    while (!service->is_authenticated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first heartbeat is out of the way

    std::vector<double> micros;
    for (auto _ : state) {
        Clock::time_point start{};
        auto sent = async::block_on(
            async::runtime(),
            [](TcpService& s, Clock::time_point& at) -> async::Task<tl::expected<std::string, std::string>> {
                auto order = market_order();
                at = Clock::now();
                co_return co_await s.send_order(std::move(order));
            }(*service, start));
        if (!sent) {
            state.SkipWithError(sent.error().c_str());
            break;
        }
        std::unique_lock lock(mutex);
        const auto expected = micros.size() + 1;
        arrived.wait(lock, [&] { return seen >= expected; });
        const auto elapsed = std::chrono::duration<double>(seen_at - start);
        micros.push_back(elapsed.count() * 1e6);
        state.SetIterationTime(elapsed.count());
    }
    report(state, micros);
    async::block_on(async::runtime(), service->stop());
}
BENCHMARK(BM_OrderToServer)->UseManualTime()->Iterations(2000);

// The broker server's own share: the same frame written by a plain blocking
// loopback socket to the scripted server, timed to the frame decoded there
// (its reactor's wake-up, reads and decoding, which the order also pays).
void BM_RawWriteToServer(benchmark::State& state) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    testing::BrokerServer server;
    server.start();
    std::mutex mutex;
    std::condition_variable arrived;
    Clock::time_point seen_at{};
    std::uint64_t seen = 0;
    server.on_frame([&](const testing::ReceivedFrame& frame) {
        std::lock_guard lock(mutex);
        seen_at = frame.at;
        ++seen;
        arrived.notify_all();
    });
    const auto frame = encode_frame(TcpPlaceOrder{"EURUSD", "buy", "market", 0.5, std::nullopt, std::nullopt,
                                                  std::nullopt, "direct_buy"});
    asio::io_context io;
    tcp::socket client(io);
    const auto address = server.address();
    const auto colon = address.rfind(':');
    client.connect(tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                                 static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))));
    client.set_option(tcp::no_delay(true));

    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        asio::write(client, asio::buffer(frame));
        std::unique_lock lock(mutex);
        const auto expected = micros.size() + 1;
        arrived.wait(lock, [&] { return seen >= expected; });
        const auto elapsed = std::chrono::duration<double>(seen_at - start);
        micros.push_back(elapsed.count() * 1e6);
        state.SetIterationTime(elapsed.count());
        lock.unlock();
        // Orders come one at a time: the server idles between them as it
        // does between the orders above.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    report(state, micros);
}
BENCHMARK(BM_RawWriteToServer)->UseManualTime()->Iterations(2000);

// How long a 100-microsecond wait on a timer of the runtime really takes
// (overshoot_p50_us, p99): what sleeping through the gathering window
// would add to every lone order.
void BM_GatherTimerSlack(benchmark::State& state) {
    std::vector<double> micros;
    for (auto _ : state) {
        const double elapsed = async::block_on(async::runtime(), []() -> async::Task<double> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            const auto start = Clock::now();
            timer.expires_at(start + std::chrono::microseconds(100));
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return std::chrono::duration<double>(Clock::now() - start).count();
        }());
        micros.push_back(elapsed * 1e6 - 100);
        state.SetIterationTime(elapsed);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["overshoot_p50_us"] = micros[micros.size() / 2];
    state.counters["overshoot_p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_GatherTimerSlack)->UseManualTime()->Iterations(2000);

// The same frame written and read back over a plain loopback socket: the
// floor for one direction is half of this round trip's cost, measured here
// from the write to the peer's completed read.
void BM_RawLoopbackPingPong(benchmark::State& state) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    const auto frame = encode_frame(TcpPlaceOrder{"EURUSD", "buy", "market", 0.5, std::nullopt, std::nullopt,
                                                  std::nullopt, "direct_buy"});
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();
    client.set_option(tcp::no_delay(true));
    peer.set_option(tcp::no_delay(true));

    std::atomic<bool> done{false};
    std::atomic<std::int64_t> read_at{0};
    std::thread echo([&] {
        std::vector<std::uint8_t> buffer(frame.size());
        boost::system::error_code ec;
        while (!done) {
            asio::read(peer, asio::buffer(buffer), ec);
            if (ec) return;
            read_at = Clock::now().time_since_epoch().count();
            asio::write(peer, asio::buffer(buffer), ec);
            if (ec) return;
        }
    });

    std::vector<std::uint8_t> back(frame.size());
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        asio::write(client, asio::buffer(frame));
        asio::read(client, asio::buffer(back));
        const auto elapsed =
            std::chrono::duration<double>(Clock::time_point(Clock::duration(read_at.load())) - start);
        micros.push_back(elapsed.count() * 1e6);
        state.SetIterationTime(elapsed.count());
    }
    report(state, micros);
    done = true;
    client.close();
    echo.join();
}
BENCHMARK(BM_RawLoopbackPingPong)->UseManualTime()->Iterations(2000);

}  // namespace
