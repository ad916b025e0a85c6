#include "ai/agents/agents.h"
#include "tester/backtest.h"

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

// No back-test engine is built in, so the chat answers as the back-test
// command does, with no action that would read as a run.
AIResponse BacktestAgent::reply(const AIMessage&) const {
    const std::string text(tester::kBacktestUnavailable);
    return agent_response(text, {AIAction{AIAction::ShowMessage{text}}});
}

}  // namespace quintavo::ai
