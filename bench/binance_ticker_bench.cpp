// Frames per second of the Binance ticker path against a simdjson
// parse-only floor, one core: the adapter reading the frame's text itself
// (what the market connection does), and the general path of a parsed
// value plus the adapter's tests and parse (what it falls back to).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "account/providers/binance_provider.h"
#include "core/json.h"

namespace {

const std::string kFrame =
    R"({"stream":"btcusdt@ticker","data":{"e":"24hrTicker","E":1700000000123,"s":"BTCUSDT","p":"-12.50000000",)"
    R"("P":"-0.030","w":"42001.12345678","x":"42012.50000000","c":"42000.00000000","Q":"0.01200000",)"
    R"("b":"41999.90000000","B":"1.50000000","a":"42000.10000000","A":"2.25000000","o":"42012.50000000",)"
    R"("h":"42500.00000000","l":"41000.25000000","v":"1234.50000000","q":"51848291.23000000","O":1699913600123,)"
    R"("C":1700000000123,"F":3000000,"L":3050000,"n":50001}})";

void frames(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrame.size()));
}

// The floor: simdjson's full (DOM) parse of the frame, nothing read from it.
void BM_SimdjsonParseOnly(benchmark::State& state) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(kFrame);
    for (auto _ : state) {
        auto document = parser.parse(padded);
        benchmark::DoNotOptimize(document.error());
    }
    frames(state);
}
BENCHMARK(BM_SimdjsonParseOnly);

// What the market connection does per frame: parse, then the adapter.
void BM_TickerFrame(benchmark::State& state) {
    const quintavo::providers::BinanceProvider binance;
    for (auto _ : state) {
        auto message = quintavo::parse_json(kFrame);
        if (!binance.is_trading_message(*message) && binance.is_ticker_message(*message)) {
            auto ticker = binance.parse_ticker(*message);
            benchmark::DoNotOptimize(ticker);
        }
    }
    frames(state);
}
BENCHMARK(BM_TickerFrame);

// What the market connection does per frame now: the adapter reads the
// frame's text with simdjson's on-demand parser.
void BM_TickerFrameOnDemand(benchmark::State& state) {
    const quintavo::providers::BinanceProvider binance;
    std::string padded = kFrame;
    padded.reserve(kFrame.size() + quintavo::providers::kFramePadding);
    const std::string_view text(padded.data(), kFrame.size());
    for (auto _ : state) {
        auto record = binance.read_market_frame(text);
        benchmark::DoNotOptimize(record);
    }
    frames(state);
}
BENCHMARK(BM_TickerFrameOnDemand);

// The program's JSON parse alone.
void BM_ParseJsonOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto message = quintavo::parse_json(kFrame);
        benchmark::DoNotOptimize(message);
    }
    frames(state);
}
BENCHMARK(BM_ParseJsonOnly);

// The adapter's own share: the tests and the ticker parse of a parsed frame.
void BM_AdapterOnParsedFrame(benchmark::State& state) {
    const quintavo::providers::BinanceProvider binance;
    const auto message = *quintavo::parse_json(kFrame);
    for (auto _ : state) {
        if (!binance.is_trading_message(message) && binance.is_ticker_message(message)) {
            auto ticker = binance.parse_ticker(message);
            benchmark::DoNotOptimize(ticker);
        }
    }
    frames(state);
}
BENCHMARK(BM_AdapterOnParsedFrame);

}  // namespace
