/*
 * Supplies the chart agent's static traits and its reply text. The shared base class logs the
 * request, matches the words and calls the reply, which only picks a symbol and fills it into the
 * text and the chart action. No chart data is read on the way.
 */
#include "ai/agents/agents.h"
#include "ai/agents/text.h"

namespace quintavo::ai {
namespace {

const FixedAgent::Traits& chart_traits() {
    // Static because FixedAgent keeps a reference to the traits, not a copy; a local table would
    // be gone after the constructor.
    static const FixedAgent::Traits traits{
        "📊 Chart Agent processing: ",
        {"Chart pattern recognition", "Technical analysis", "Support/resistance identification", "Trend analysis"},
        {"chart", "pattern", "analyze", "technical"},
    };
    return traits;
}

}  // namespace

ChartAgent::ChartAgent(std::string name) : FixedAgent(std::move(name), chart_traits()) {}

AIResponse ChartAgent::reply(const AIMessage& message) const {
    std::string symbol = "BTCUSDT";
    // Both the context and its symbol are optional. With either one absent "BTCUSDT" stays, while
    // a symbol that is present but empty still replaces it.
    if (message.context && message.context->current_symbol) symbol = *message.context->current_symbol;
    std::string text = join_lines({
        "📊 Chart Analysis for " + symbol,
        "",
        "I can analyze:",
        "📈 **Trend Patterns**: Support/resistance, channels, triangles",
        "📊 **Technical Indicators**: RSI, MACD, Moving Averages",
        "🎯 **Entry/Exit Points**: Optimal trade timing",
        "⚠️ **Risk Levels**: Stop-loss and take-profit zones",
        "",
        "Your request: '" + message.content + "'",
        "",
        "Analyzing current chart data...",
    });
    // The timeframe is always "1h": the context's own is not used.
    std::vector<AIAction> actions{AIAction{AIAction::AnalyzeChart{symbol, "1h"}},
                                  AIAction{AIAction::ShowMessage{"Chart analysis complete"}}};
    return agent_response(std::move(text), std::move(actions));
}

}  // namespace quintavo::ai
