// Throughput of the async primitives: the TCP writer drains the outbound
// channel in batches, and every service takes async locks on its hot paths.

#include <cstdint>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/channel.h"
#include "core/async/mutex.h"
#include "core/async/runtime.h"

namespace {

using namespace quintavo::async;

constexpr int kItems = 100'000;

Task<void> produce(Sender<std::uint64_t> tx, int count) {
    for (int i = 0; i < count; ++i) {
        (void)tx.send(static_cast<std::uint64_t>(i));
        // Give the receiver a chance to wait, as a real producer would.
        if (i % 256 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

Task<std::uint64_t> consume(Receiver<std::uint64_t>& rx, std::size_t batch) {
    std::uint64_t sum = 0;
    if (batch == 1) {
        while (auto item = co_await rx.recv()) sum += *item;
    } else {
        for (;;) {
            auto items = co_await rx.recv_many(batch);
            if (items.empty()) break;
            for (auto item : items) sum += item;
        }
    }
    co_return sum;
}

// Items per second from one producer task to one receiver task on two
// workers; the argument is the receiver's batch size (1: recv()).
void BM_ChannelThroughput(benchmark::State& state) {
    Runtime rt(2);
    const auto batch = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto [tx, rx] = make_channel<std::uint64_t>();
        rt.spawn(produce(std::move(tx), kItems));
        benchmark::DoNotOptimize(block_on(rt, consume(rx, batch)));
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(50)->UseRealTime();

// Lock and unlock with nobody else waiting: the cost every guarded access pays.
void BM_AsyncMutexUncontended(benchmark::State& state) {
    Runtime rt(1);
    AsyncMutex mutex;
    for (auto _ : state) {
        block_on(rt, [](AsyncMutex& m) -> Task<void> {
            for (int i = 0; i < 1000; ++i) auto guard = co_await m.lock();
        }(mutex));
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AsyncMutexUncontended)->UseRealTime();

}  // namespace
