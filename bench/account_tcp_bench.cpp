// Cost of the broker protocol's two largest messages, a 1,000-position
// broadcast and a 65,536-level depth, against copying the same bytes; and
// ticks per second from encoded frames through the market manager, against
// decoding alone.
#include <benchmark/benchmark.h>

#include <cstring>

#include "account/connect/tcp/binary_message.h"
#include "account/connect/tcp/inbound.h"
#include "data/price_tick_sink.h"

namespace {

using namespace quintavo;
using namespace quintavo::connect;

BinaryMessage position_broadcast() {
    PositionBroadcastMessage message{"account", 31, {}, 0, 0, 1, 1700000000000};
    for (std::uint64_t i = 0; i < 1000; ++i)
        message.positions.push_back(LivePosition{i, 31, "BTCUSDT", WireSide::Long, 1.5, 100, 101, 1.5, 0.1, 0.2,
                                                 95.0, std::nullopt, i, std::nullopt, 1700000000000, 1, 1, 1});
    return PositionBroadcast{std::move(message)};
}

BinaryMessage deep_book() {
    Depth depth{"BTCUSDT", {}, {}, 1700000000000};
    for (int i = 0; i < 65'536 / 2; ++i) {
        depth.bids.emplace_back(100 - i * 0.01, 1 + i);
        depth.asks.emplace_back(100 + i * 0.01, 1 + i);
    }
    return depth;
}

void decode(benchmark::State& state, const BinaryMessage& message) {
    const auto bytes = encode_binary_message(message);
    for (auto _ : state) {
        auto decoded = decode_binary_message(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void encode(benchmark::State& state, const BinaryMessage& message) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = encode_binary_message(message);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void copy(benchmark::State& state, const BinaryMessage& message) {
    const auto bytes = encode_binary_message(message);
    for (auto _ : state) {
        Bytes out(bytes.size());
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK_CAPTURE(decode, positions_1000, position_broadcast());
BENCHMARK_CAPTURE(encode, positions_1000, position_broadcast());
BENCHMARK_CAPTURE(copy, positions_1000, position_broadcast());
BENCHMARK_CAPTURE(decode, depth_65536, deep_book());
BENCHMARK_CAPTURE(encode, depth_65536, deep_book());
BENCHMARK_CAPTURE(copy, depth_65536, deep_book());

// ---- ticks through the market manager ---------------------------------------

class NullSink final : public EventSink {
public:
    bool emit(std::string_view, const Json&) override { return true; }
};

class NullLoader final : public data::PriceTickSink {
public:
    async::Task<void> send_price_tick(std::string_view, double, std::uint64_t) override { co_return; }
    bool takes_prices_of(std::string_view) const override { return true; }  // the lookup chooses
};

std::vector<Bytes> tick_payloads() {
    std::vector<Bytes> payloads;
    for (int i = 0; i < 1024; ++i)
        payloads.push_back(encode_binary_message(
            Tick{"SYM" + std::to_string(i % 32), 1.1, 1.2, 1.15 + i * 1e-5, 10, 1700000000000u + i, "Forex"}));
    return payloads;
}

void BM_DecodeTicks(benchmark::State& state) {
    const auto payloads = tick_payloads();
    for (auto _ : state)
        for (const auto& payload : payloads) {
            auto message = decode_binary_message(payload);
            benchmark::DoNotOptimize(message);
        }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(payloads.size()));
}
BENCHMARK(BM_DecodeTicks);

// Arg: chart loaders per symbol.
void BM_TicksThroughMarketManager(benchmark::State& state) {
    const auto payloads = tick_payloads();
    manager::MarketManager market;
    manager::ChartLoaderList loaders;
    for (int i = 0; i < state.range(0); ++i) loaders.push_back(std::make_shared<NullLoader>());
    market.set_app_handle({std::make_shared<NullSink>(), [loaders](std::string_view) { return loaders; }});
    for (auto _ : state)
        for (const auto& payload : payloads) {
            auto message = decode_binary_message(payload);
            process_tcp_market_data(*message, market);
        }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(payloads.size()));
}
BENCHMARK(BM_TicksThroughMarketManager)->Arg(0)->Arg(1);

}  // namespace
