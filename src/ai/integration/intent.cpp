/*
 * Sorts a chat message into a mode by looking for fixed words, and builds the prompt that goes
 * with it. classify_intent first looks for a context in the open files and the recent messages,
 * then tests the message against that context's words, and falls back to message_only when nothing
 * fits. build_mode_prompt wraps the message in a context line and a task for the modes that have a
 * prompt. Nothing is stored between calls, but the order of the tests decides the result, so
 * moving one changes how messages are sorted.
 */
#include "ai/integration/intent.h"

#include <array>

#include "ai/agents/text.h"
#include "core/utf8.h"

namespace quintavo::ai {
namespace {

// N must equal the number of words listed. A larger N compiles but leaves empty entries at the
// end, and an empty string is found in every text, so the list would match everything.
template <std::size_t N>
using Words = std::array<std::string_view, N>;

// Entries here and below must be lower-case, as the texts they are tested on are. They match
// inside longer words too: "order" is found in "border".
constexpr Words<10> kCodeContext{"code",   "function", "variable", "class",      "method",
                                 "script", ".pine",    ".mq",      "strategy(", "indicator("};
constexpr Words<8> kChartContext{"chart", "price", "trend", "pattern", "support", "resistance", "breakout", "analysis"};
constexpr Words<8> kStrategyContext{"strategy", "entry", "exit", "signal", "rules", "logic", "condition", "trigger"};

// Tested before the review and create words, so "explain the change" counts as a modification.
constexpr Words<10> kCodeModify{"update", "edit", "modify", "change", "fix",
                                "improve", "optimize", "add", "remove", "refactor"};
constexpr Words<4> kCodeReview{"review", "explain", "what does", "how does"};
constexpr Words<3> kCodeCreate{"create", "new", "generate"};
constexpr Words<10> kChartAsk{"analyze", "pattern", "trend", "support", "resistance",
                              "breakout", "what",    "why",   "how",     "when"};
constexpr Words<6> kStrategyAsk{"strategy", "logic", "rules", "entry", "exit", "signal"};

constexpr Words<7> kStrategyWords{"strategy", "indicator", "tradingdsl", "dsl", ".tdsl", ".tdc", ".tbc"};
constexpr Words<3> kCreateWith{"code", "script", "bot"};
constexpr Words<6> kChartWords{"chart", "pattern", "analyze", "technical", "price", "market"};
constexpr Words<4> kBacktestWords{"backtest", "test strategy", "optimize", "performance"};
constexpr Words<5> kTradingWords{"trade", "buy", "sell", "order", "position"};

template <std::size_t N>
bool any_recent(const std::vector<std::string>& recent, const Words<N>& words) {
    // Stops at the first message that holds one of the words; with no messages the answer is
    // false.
    for (const auto& text : recent)
        if (contains_any(text, words)) return true;
    return false;
}

// The first list that hits wins. "sell at this price" is ChartAnalysis because "price" is tested
// before "sell", while "buy 2 lots" gets through to Trading.
AIMode message_only(std::string_view m) {
    if (contains_any(m, kStrategyWords)) return AIMode::StrategyGeneration;
    // "create" alone is not enough: "create a bot" is StrategyGeneration, but "create a chart"
    // falls through to the chart words.
    if (m.find("create") != std::string_view::npos && contains_any(m, kCreateWith)) return AIMode::StrategyGeneration;
    if (contains_any(m, kChartWords)) return AIMode::ChartAnalysis;
    if (contains_any(m, kBacktestWords)) return AIMode::Backtest;
    if (contains_any(m, kTradingWords)) return AIMode::Trading;
    return AIMode::General;
}

std::string or_unknown(const std::optional<std::string>& value) { return value.value_or("Unknown"); }

}  // namespace

AIMode classify_intent(std::string_view lowered, const std::vector<AIMessage>& recent, const AIContext& context) {
    std::vector<std::string> recent_lower;
    recent_lower.reserve(recent.size());
    // The caller lowers only the new message, so the recent ones are lowered here. As that message
    // is among them, its own words can set the context: "explain this function" with no file open
    // finds "function" and becomes CodeReview.
    for (const auto& m : recent) recent_lower.push_back(utf8::to_lower(m.content));

    // Only the first context that holds is tried. With a file open, "buy now" misses all three
    // code tests and goes straight to message_only, which gives Trading; the chart and strategy
    // branches are not looked at.
    if (!context.open_files.empty() || any_recent(recent_lower, kCodeContext)) {
        if (contains_any(lowered, kCodeModify)) return AIMode::CodeModification;
        if (contains_any(lowered, kCodeReview)) return AIMode::CodeReview;
        if (contains_any(lowered, kCodeCreate)) return AIMode::StrategyGeneration;
    } else if (context.current_symbol && context.chart_timeframe && any_recent(recent_lower, kChartContext)) {
        // Reached only when a symbol and a timeframe are both set, besides a chart word in the
        // recent messages.
        if (contains_any(lowered, kChartAsk)) return AIMode::ChartAnalysis;
    } else if (any_recent(recent_lower, kStrategyContext)) {
        if (contains_any(lowered, kStrategyAsk)) return AIMode::StrategyGeneration;
    }
    return message_only(lowered);
}

std::string build_mode_prompt(AIMode mode, const AIContext& context, std::string_view content) {
    const std::string symbol = or_unknown(context.current_symbol);
    const std::string timeframe = or_unknown(context.chart_timeframe);
    // Only the first open file is named in the prompt, however many are open.
    const std::string file = context.open_files.empty() ? "No file" : context.open_files.front();
    const std::string on = "Current symbol: " + symbol + " on " + timeframe + " timeframe.";
    std::string head, task;
    switch (mode) {
        case AIMode::ChartAnalysis:
            head = "CONTEXT: You are in CHART ANALYSIS mode. " + on;
            task = "TASK: Focus SOLELY on technical analysis, chart patterns, price action, and market insights. "
                   "Provide detailed analysis with specific levels, patterns, and trading insights.";
            break;
        case AIMode::StrategyGeneration:
            head = "CONTEXT: You are in STRATEGY GENERATION mode. " + on;
            task = "TASK: Create complete, functional trading code (Pine Script, MQL4/5, etc.). "
                   "Focus on generating working code with proper syntax, logic, and file structure. "
                   "Always include the complete code in code blocks and specify the filename.";
            break;
        case AIMode::CodeModification:
            head = "CONTEXT: You are in CODE MODIFICATION mode. Current file: '" + file + "'. " + on;
            task = "TASK: Modify/update/edit the existing code based on the user's request. "
                   "Focus ONLY on code changes. Provide the complete updated code.";
            break;
        case AIMode::CodeReview:
            head = "CONTEXT: You are in CODE REVIEW mode. Current file: '" + file + "'. " + on;
            task = "TASK: Review, explain, or analyze the existing code. "
                   "Focus ONLY on code understanding and explanation. No modifications.";
            break;
        default:
            // Backtest, Trading and General have no prompt here, so a caller must not send this
            // empty text on as the request.
            return {};
    }
    return head + "\n\n" + task + "\n\nUSER REQUEST: " + std::string(content);
}

}  // namespace quintavo::ai
