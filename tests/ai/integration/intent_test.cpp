// The chat turn's classification into modes and its four prompts.
#include "ai/integration/intent.h"

#include <gtest/gtest.h>

#include "ai/agents/text.h"
#include "core/utf8.h"

namespace quintavo::testing {
namespace {

using ai::AIMode;

// The entry is built as a user message and only its role is replaced, so an assistant entry
// differs from a user one in nothing else.
ai::AIMessage entry(std::string content, std::string role = "user") {
    auto m = ai::make_user_message(std::move(content), std::nullopt);
    m.role = std::move(role);
    return m;
}

// Each flag fills one field, and a field left out keeps its value from default_ai_context(). This
// lets a case vary the open file, the symbol and the timeframe separately.
ai::AIContext context_with(bool open_file, bool symbol, bool timeframe) {
    ai::AIContext c = ai::default_ai_context();
    if (open_file) c.open_files = {"strategies/a.pine"};
    if (symbol) c.current_symbol = "BTCUSDT";
    if (timeframe) c.chart_timeframe = "1h";
    return c;
}

// The turn's view: the user's message first, then older entries, newest first.
AIMode classify(const std::string& message, const ai::AIContext& context, std::vector<ai::AIMessage> older = {}) {
    std::vector<ai::AIMessage> recent{entry(message)};
    for (auto& m : older) recent.push_back(std::move(m));
    // The limit of five includes the current message, so at most four older entries are seen.
    if (recent.size() > 5) recent.resize(5);
    // The message is lowercased here before it is passed in, while the entries in recent keep
    // their case. That is why "CHART please" and "Backtest my strategy" match in the table below.
    return ai::classify_intent(utf8::to_lower(message), recent, context);
}

TEST(Classification, ModesOfTheTable) {
    const auto none = context_with(false, false, false);
    const auto file = context_with(true, true, true);
    const auto chart = context_with(false, true, true);
    // A symbol without a timeframe is not enough for a chart context; the breakout cases below
    // show the difference.
    const auto symbol_only = context_with(false, true, false);
    struct Case {
        std::string message;
        ai::AIContext context;
        AIMode mode;
    };
    // The cases pin the order of the checks as much as the words. "run a backtest" gives Backtest,
    // but "Backtest my strategy" gives StrategyGeneration, so the strategy word wins when both are
    // present. "is this a breakout?" is ChartAnalysis only with both symbol and timeframe set,
    // whereas "CHART please" needs no context at all. With a file open, "fix the loop" modifies
    // and "explain this" reviews.
    const Case cases[] = {
        {"Please create a new RSI indicator", none, AIMode::StrategyGeneration},
        {"fix the loop", file, AIMode::CodeModification},
        {"explain this", file, AIMode::CodeReview},
        {"what is the trend", file, AIMode::General},  // the chart context is not tried
        {"show me the address field", file, AIMode::CodeModification},  // "address" holds "add"
        {"any news", file, AIMode::StrategyGeneration},                 // "news" holds "new"
        {"show it", chart, AIMode::General},
        {"run a backtest", none, AIMode::Backtest},
        {"Backtest my strategy", none, AIMode::StrategyGeneration},
        {"is this a breakout?", chart, AIMode::ChartAnalysis},
        {"is this a breakout?", symbol_only, AIMode::General},
        {"is this a breakout?", none, AIMode::General},
        {"CHART please", none, AIMode::ChartAnalysis},
        {"create a trading bot", none, AIMode::StrategyGeneration},
        {"buy 1 BTC", none, AIMode::Trading},
        {"optimize performance", none, AIMode::Backtest},
        {"hello", none, AIMode::General},
        {"an entry signal", none, AIMode::StrategyGeneration},
        {"a trigger now", none, AIMode::General},  // strategy context, no message hit, none of the rest
        {"my .tdsl file", none, AIMode::StrategyGeneration},
    };
    // The message is printed on failure because the loop gives every case the same line number.
    for (const Case& c : cases) EXPECT_EQ(classify(c.message, c.context), c.mode) << c.message;
}

TEST(Classification, RecentRepliesKeepTheCodeContext) {
    const auto none = context_with(false, false, false);
    // Entries are listed newest first, so the assistant's reply sits directly behind the current
    // message, ahead of the older request.
    const std::vector<ai::AIMessage> after_reply{entry("Here is the code", "assistant"), entry("make one")};
    // A reply with "code" among the five newest makes the code context.
    EXPECT_EQ(classify("update it", none, after_reply), AIMode::CodeModification);
    // The same words without the reply fall back to General, so the reply alone made the
    // difference above.
    EXPECT_EQ(classify("update it", none), AIMode::General);
    // Five newest only: the reply sixth from the top no longer counts.
    std::vector<ai::AIMessage> pushed_out{entry("a"), entry("b"), entry("c"), entry("d"),
                                          entry("strategy( x )", "assistant")};
    // The view is "update it", a, b, c, d, which already makes five, so the reply is cut off
    // before the classifier sees it.
    EXPECT_EQ(classify("update it", none, pushed_out), AIMode::General);
    // The old reply is swapped for one holding "indicator(", and then "a" is dropped from the
    // front. The view becomes "update it", b, c, d, "indicator(": the reply is now fifth, the last
    // place that still counts.
    pushed_out.pop_back();
    pushed_out.push_back(entry("indicator(", "assistant"));
    pushed_out.erase(pushed_out.begin());
    EXPECT_EQ(classify("update it", none, pushed_out), AIMode::CodeModification);
}

// The prompts are compared whole, so any change of wording, spacing or line breaks has to be made
// here as well. Between them the four modes are built from a filled context and an empty one.
TEST(Prompts, ByteForByte) {
    ai::AIContext full = ai::default_ai_context();
    full.current_symbol = "EURUSD";
    full.chart_timeframe = "4h";
    // Two files are open so that the code modification prompt can show which one is named: the
    // first in the list.
    full.open_files = {"strategies/rsi.pine", "b.pine"};
    // With nothing set, the prompts say "Unknown" for symbol and timeframe and 'No file' for the
    // current file.
    const ai::AIContext empty = ai::default_ai_context();
    // Capitals and quotes show that the request goes into the prompt as typed, neither lowercased
    // as for classification nor escaped.
    const std::string request = "Make It \"Faster\"";

    // The chart prompt leaves out the open files even though this context has two.
    EXPECT_EQ(ai::build_mode_prompt(AIMode::ChartAnalysis, full, request),
              "CONTEXT: You are in CHART ANALYSIS mode. Current symbol: EURUSD on 4h timeframe.\n\n"
              "TASK: Focus SOLELY on technical analysis, chart patterns, price action, and market insights. "
              "Provide detailed analysis with specific levels, patterns, and trading insights.\n\n"
              "USER REQUEST: Make It \"Faster\"");
    EXPECT_EQ(ai::build_mode_prompt(AIMode::StrategyGeneration, empty, request),
              "CONTEXT: You are in STRATEGY GENERATION mode. Current symbol: Unknown on Unknown timeframe.\n\n"
              "TASK: Create complete, functional trading code (Pine Script, MQL4/5, etc.). Focus on generating working "
              "code with proper syntax, logic, and file structure. Always include the complete code in code blocks and "
              "specify the filename.\n\n"
              "USER REQUEST: Make It \"Faster\"");
    // Only the code modification and code review prompts carry a current file, placed before the
    // symbol.
    EXPECT_EQ(ai::build_mode_prompt(AIMode::CodeModification, full, request),
              "CONTEXT: You are in CODE MODIFICATION mode. Current file: 'strategies/rsi.pine'. Current symbol: EURUSD "
              "on 4h timeframe.\n\n"
              "TASK: Modify/update/edit the existing code based on the user's request. Focus ONLY on code changes. "
              "Provide the complete updated code.\n\n"
              "USER REQUEST: Make It \"Faster\"");
    EXPECT_EQ(ai::build_mode_prompt(AIMode::CodeReview, empty, request),
              "CONTEXT: You are in CODE REVIEW mode. Current file: 'No file'. Current symbol: Unknown on Unknown "
              "timeframe.\n\n"
              "TASK: Review, explain, or analyze the existing code. Focus ONLY on code understanding and explanation. "
              "No modifications.\n\n"
              "USER REQUEST: Make It \"Faster\"");
}

}  // namespace
}  // namespace quintavo::testing
