// Lexing cost of a large TDSL source: the compile command pays it once per
// analysis, the editor's checks once per keystroke pause.
#include <benchmark/benchmark.h>

#include <string>

#include "dsl/lexer.h"

namespace {

std::string generated_source(std::size_t target_bytes) {
    const std::string unit = R"(indicator "RSI" {
    parameters { int period = 14; double overbought = 70.0; }
    display { type: "line"; color: "purple"; levels: [30, 70]; separate_window: true }
    calculate() {
        /* Wilder's smoothing over the closes */
        double gain = 0; double loss = 0;
        for (int i = 1; i <= period; i += 1) {
            double change = close[i - 1] - close[i]; // newest first
            if (change > 0) { gain += change; } else { loss -= change; }
        }
        if (loss == 0) { return 100.0; }
        double rs = (gain / period) / (loss / period);
        return 100.0 - 100.0 / (1.0 + rs) + 2.5e-3 * 0;
    }
}
)";
    std::string source;
    source.reserve(target_bytes + unit.size());
    while (source.size() < target_bytes) source += unit;
    return source;
}

void BM_TokenizeLargeSource(benchmark::State& state) {
    const auto keywords = quintavo::dsl::build_keyword_table();
    const std::string source = generated_source(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto tokens = quintavo::dsl::tokenize(keywords, source);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_TokenizeLargeSource)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
