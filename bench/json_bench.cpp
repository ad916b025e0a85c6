// Decoding cost of a command argument object: every command pays it once.
#include <benchmark/benchmark.h>

#include "core/command_args.h"

namespace {

// Times parsing a JSON argument text and then reading one string and a nested array of doubles
// from it through CommandArgs, with the text built once outside the loop.
void BM_ParseAndReadArgs(benchmark::State& state) {
    const std::string text =
        R"({"instanceId":"chart-1","symbol":"BTCUSDT","interval":"1m","candles":[)" +
        [] {
            std::string s;
            // The comma goes before every row but the first: 500 rows of 37 characters and 499
            // commas make 18,999 bytes.
            for (int i = 0; i < 500; ++i) s += (i ? "," : "") + std::string("[1700000000000,1.1,1.2,1.0,1.15,1000]");
            return s;
        }() + "]}";
    for (auto _ : state) {
        auto args = quintavo::parse_json(text);
        quintavo::CommandArgs reader("rust_chart_data_lazy_loader_on_data_received", *args);
        auto symbol = reader.get<std::string>("symbol");
        auto candles = reader.get<std::vector<std::vector<double>>>("candles");
        benchmark::DoNotOptimize(symbol);
        benchmark::DoNotOptimize(candles);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndReadArgs);

}  // namespace
