/*
 * Supplies the trading agent's static traits and its reply, which is the same text for each
 * request apart from the quoted message. The context is not consulted, and the only action is a
 * message to show, so a request for a strategy generates none here.
 */
#include "ai/agents/agents.h"
#include "ai/agents/text.h"

namespace quintavo::ai {
namespace {

const FixedAgent::Traits& trading_traits() {
    // The words are matched as substrings of lower-cased content, so they must be lower-case;
    // "signal" also accepts "Signals". The base class keeps a reference, hence the static.
    static const FixedAgent::Traits traits{
        "🤖 Trading Agent processing: ",
        {"Strategy generation", "Technical analysis", "Risk management", "Strategy optimization"},
        {"strategy", "trading", "indicator", "signal"},
    };
    return traits;
}

}  // namespace

TradingAgent::TradingAgent(std::string name) : FixedAgent(std::move(name), trading_traits()) {}

AIResponse TradingAgent::reply(const AIMessage& message) const {
    std::string text = join_lines({
        "🤖 Trading Strategy Assistant",
        "",
        "I can help you with:",
        "📈 **Strategy Creation**: Generate complete trading strategies",
        "📊 **Technical Analysis**: Analyze market patterns and indicators",
        "⚡ **Optimization**: Improve existing strategies",
        "🎯 **Risk Management**: Position sizing and stop-loss strategies",
        "",
        "Your request: '" + message.content + "'",
        "",
        "What specific trading task would you like me to help with?",
    });
    return agent_response(std::move(text), {AIAction{AIAction::ShowMessage{"Trading agent ready"}}});
}

}  // namespace quintavo::ai
