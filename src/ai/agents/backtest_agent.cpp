#include "ai/agents/agents.h"
#include "ai/agents/text.h"

namespace quintavo::ai {
namespace {

const FixedAgent::Traits& backtest_traits() {
    static const FixedAgent::Traits traits{
        "⚡ Backtest Agent processing: ",
        {"Strategy backtesting", "Performance analysis", "Parameter optimization", "Risk metrics calculation"},
        {"backtest", "test strategy", "optimize", "performance"},
    };
    return traits;
}

}  // namespace

BacktestAgent::BacktestAgent(std::string name) : FixedAgent(std::move(name), backtest_traits()) {}

AIResponse BacktestAgent::reply(const AIMessage& message) const {
    std::string text = join_lines({
        "⚡ Ultra-Fast Backtesting Engine",
        "",
        "I can run backtests using your existing Rust engine:",
        "🚀 **Ultra-Fast Execution**: Rust-powered performance",
        "📊 **Complete Analytics**: Win rate, drawdown, Sharpe ratio",
        "🎯 **Parameter Optimization**: Find optimal settings",
        "📈 **Multi-Timeframe Testing**: Test across different periods",
        "",
        "Your request: '" + message.content + "'",
        "",
        "Ready to run backtest with your existing portfolio engine!",
    });
    AIAction::RunBacktest run{"strategy.rs",
                              {{"symbol", "BTCUSDT"},
                               {"timeframe", "1h"},
                               {"start_date", "2024-01-01"},
                               {"end_date", "2024-12-31"}}};
    std::vector<AIAction> actions{AIAction{std::move(run)}, AIAction{AIAction::ShowMessage{"Backtest initiated"}}};
    return agent_response(std::move(text), std::move(actions));
}

}  // namespace quintavo::ai
