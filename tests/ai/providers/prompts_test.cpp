// The texts the providers build: the Gemini prompt and its demo replies,
// the OpenAI system text and its demo reply.
#include <gtest/gtest.h>

#include "ai/providers/gemini_provider.h"
#include "ai/providers/openai_provider.h"

namespace quintavo::ai {
namespace {

// Spelled out in full rather than taken from the builder, so a change of wording there has to be
// repeated here. It ends with a blank line, and the expected texts below continue right after it.
const std::string kGeminiIntro =
    "You are an expert trading AI assistant integrated into a professional trading platform. You can help with:\n"
    "- Creating and editing trading strategies (PineScript, MQL, NinjaScript, Rust)\n"
    "- Analyzing charts and market patterns\n"
    "- File operations (read/write/edit files like Cursor IDE)\n"
    "- Backtesting strategies\n"
    "- Live trading assistance\n"
    "- Risk management\n"
    "\n";

const std::string kOpenAIIntro =
    "You are an expert trading AI assistant integrated into a professional trading platform. You specialize in:\n"
    "- Creating trading strategies in PineScript, MQL, NinjaScript, and Rust\n"
    "- Technical analysis and chart pattern recognition\n"
    "- File operations and code editing like Cursor IDE\n"
    "- Backtesting and strategy optimization\n"
    "- Risk management and position sizing\n"
    "- Live trading assistance and market analysis\n"
    "\n";

// The last line of the system text, with or without a context, and with no line break after it.
const std::string kOpenAIClose = "Provide practical, actionable responses with code examples when appropriate.";

// Sets each field the prompts print, plus three they must leave out.
AIContext full_context() {
    AIContext c;
    c.current_symbol = "BTCUSDT";
    c.chart_timeframe = "1h";
    c.trading_mode = "paper";
    // Two files, so that the ", " between them shows.
    c.open_files = {"strategies/a.tdsl", "indicators/b.pine"};
    // If a builder began to print one of these three fields, the word "ignored" would turn up in
    // its text and the whole-text comparisons would fail.
    c.chart_data = "ignored";
    c.market_data = "ignored";
    c.portfolio = "ignored";
    return c;
}

// Takes a pointer to the member to set, so one helper serves each optional text field. The others
// keep their defaults. Passing "" makes a field that is present but empty, which the prompts treat
// differently from an absent one.
AIContext only(std::optional<std::string> AIContext::*field, std::string value) {
    AIContext c;
    c.*field = std::move(value);
    return c;
}

TEST(GeminiPrompt, ContextLinesOnlyWhenPresent) {
    struct Case {
        std::optional<AIContext> context;
        std::string after_intro;
    };
    // open_files is a list and not an optional text, so only() cannot set it. A single name must
    // come out without a comma.
    AIContext one_file;
    one_file.open_files = {"a.tdsl"};
    // No context and an empty context differ: the first goes straight to "User request:", the
    // second adds a line break before it. A present but empty symbol still prints "Current symbol:
    // ", while an empty file list prints no line. The full context fixes the order of the lines.
    const std::vector<Case> cases = {
        {std::nullopt, "User request: Hi\n there"},
        {AIContext{}, "\nUser request: Hi\n there"},
        {full_context(),
         "Current symbol: BTCUSDT\nCurrent timeframe: 1h\nTrading mode: paper\n"
         "Open files: strategies/a.tdsl, indicators/b.pine\n\nUser request: Hi\n there"},
        {only(&AIContext::current_symbol, ""), "Current symbol: \n\nUser request: Hi\n there"},
        {only(&AIContext::chart_timeframe, "4h"), "Current timeframe: 4h\n\nUser request: Hi\n there"},
        {only(&AIContext::trading_mode, "live"), "Trading mode: live\n\nUser request: Hi\n there"},
        {one_file, "Open files: a.tdsl\n\nUser request: Hi\n there"},
    };
    // The same message serves all the cases, and its line break must pass through unchanged.
    for (const auto& c : cases) EXPECT_EQ(build_gemini_prompt("Hi\n there", c.context), kGeminiIntro + c.after_intro);
}

TEST(GeminiDemoReply, KeywordsDecideInOrder) {
    struct Case {
        std::string message;
        std::string first_line;
    };
    const std::string file = "I can help you create files! Here's what I would do:";
    const std::string chart = "I can analyze charts for BTCUSDT! Here's what I would look for:";
    const std::string strategy = "I can generate trading strategies! Here's what I would create:";
    // Some messages match two groups, to fix the order: "write file and analyze the chart" gets
    // the file answer, and "Analyze this strategy" the chart answer. Case is ignored for plain
    // letters. "createfile" lacks the space and "ÀNALYZE" does not start with a plain A, so both
    // fall through to the greeting, which quotes the message in its own spelling.
    const std::vector<Case> cases = {
        {"Please CREATE FILE notes.md", file},
        {"write file and analyze the chart", file},
        {"Analyze this strategy", chart},
        {"show the Chart", chart},
        {"an RSI Indicator", strategy},
        {"my STRATEGY", strategy},
        {"createfile", "Hello! I'm your AI trading assistant. I understand you said: 'createfile'"},
        {"Ünïcode ÀNALYZE", "Hello! I'm your AI trading assistant. I understand you said: 'Ünïcode ÀNALYZE'"},
    };
    for (const auto& c : cases) {
        const auto reply = gemini_demo_reply(c.message, std::nullopt);
        // Only the first line is compared, as it alone tells which answer was chosen; the full
        // texts are checked in WholeTexts.
        EXPECT_EQ(reply.substr(0, reply.find('\n')), c.first_line) << c.message;
    }
}

TEST(GeminiDemoReply, ChartNamesTheContextSymbol) {
    const std::string tail = "! Here's what I would look for:";
    auto first_line = [](const std::string& reply) { return reply.substr(0, reply.find('\n')); };
    // BTCUSDT stands in when there is no context and also when the context has no symbol.
    EXPECT_EQ(first_line(gemini_demo_reply("chart", std::nullopt)), "I can analyze charts for BTCUSDT" + tail);
    EXPECT_EQ(first_line(gemini_demo_reply("chart", AIContext{})), "I can analyze charts for BTCUSDT" + tail);
    EXPECT_EQ(first_line(gemini_demo_reply("chart", only(&AIContext::current_symbol, "EURUSD"))),
              "I can analyze charts for EURUSD" + tail);
    // An empty symbol counts as given, so the default is not used and the line reads "charts for
    // !".
    EXPECT_EQ(first_line(gemini_demo_reply("chart", only(&AIContext::current_symbol, ""))),
              "I can analyze charts for " + tail);
}

TEST(GeminiDemoReply, WholeTexts) {
    // The keyword matches whatever its case, yet the message is quoted as it was typed.
    EXPECT_EQ(gemini_demo_reply("Create File x", std::nullopt),
              "I can help you create files! Here's what I would do:\n\n1. Analyze your request: 'Create File x'\n"
              "2. Determine the file type and content needed\n3. Create the file with appropriate content\n"
              "4. Ensure proper formatting and syntax\n\n"
              "To enable full functionality, please set your GEMINI_API_KEY environment variable.");
    // Unlike the other three answers, this one does not quote the message; the symbol is its only
    // variable part.
    EXPECT_EQ(gemini_demo_reply("chart", only(&AIContext::current_symbol, "ETHUSDT")),
              "I can analyze charts for ETHUSDT! Here's what I would look for:\n\n📊 Technical Analysis:\n"
              "- Support and resistance levels\n- Trend patterns (ascending/descending triangles, flags, etc.)\n"
              "- Volume analysis\n- RSI, MACD, and other indicators\n\n📈 Current Market Context:\n"
              "- Market sentiment\n- Recent price action\n- Key levels to watch\n\n"
              "To get real-time analysis, please set your GEMINI_API_KEY environment variable.");
    // Braces in the message must come out untouched, and the keyword is found between them.
    EXPECT_EQ(gemini_demo_reply("a {strategy}", std::nullopt),
              "I can generate trading strategies! Here's what I would create:\n\n🤖 Strategy for: 'a {strategy}'\n\n"
              "📝 Available Languages:\n- PineScript (TradingView)\n- MQL4/MQL5 (MetaTrader)\n"
              "- NinjaScript (NinjaTrader)\n- Rust (Ultra-fast execution)\n\n⚡ Features I would include:\n"
              "- Entry and exit conditions\n- Risk management\n- Position sizing\n- Stop loss and take profit\n"
              "- Backtesting compatibility\n\n"
              "To generate actual code, please set your GEMINI_API_KEY environment variable.");
    // The full context is passed to show that the greeting uses none of it.
    EXPECT_EQ(gemini_demo_reply("Hi", full_context()),
              "Hello! I'm your AI trading assistant. I understand you said: 'Hi'\n\n🤖 I'm ready to help with:\n"
              "📝 File operations (create, edit, read files)\n📊 Chart analysis and pattern recognition\n"
              "🔧 Strategy generation (PineScript, MQL, NinjaScript, Rust)\n⚡ Backtesting and optimization\n"
              "🎯 Live trading assistance\n\n💡 Currently running in demo mode. To unlock full AI capabilities, "
              "please set your GEMINI_API_KEY environment variable.\n\nWhat would you like me to help you with?");
}

TEST(OpenAISystemPrompt, ContextLinesOnlyWhenPresent) {
    struct Case {
        std::optional<AIContext> context;
        std::string after_intro;
    };
    // Without a context the heading "Current trading context:" is left out, but the line break
    // before the closing sentence stays. An empty context prints the heading with nothing under
    // it. As in the Gemini prompt, a present but empty field keeps its line, here "- Mode: ".
    const std::vector<Case> cases = {
        {std::nullopt, "\n" + kOpenAIClose},
        {AIContext{}, "Current trading context:\n\n" + kOpenAIClose},
        {full_context(),
         "Current trading context:\n- Symbol: BTCUSDT\n- Timeframe: 1h\n- Mode: paper\n"
         "- Open files: strategies/a.tdsl, indicators/b.pine\n\n" + kOpenAIClose},
        {only(&AIContext::trading_mode, ""), "Current trading context:\n- Mode: \n\n" + kOpenAIClose},
        {only(&AIContext::current_symbol, ""), "Current trading context:\n- Symbol: \n\n" + kOpenAIClose},
    };
    // Intro and remainder are joined and compared as one text, so a stray or missing line break
    // between the two parts fails as well.
    for (const auto& c : cases) EXPECT_EQ(build_openai_system_prompt(c.context), kOpenAIIntro + c.after_intro);
}

TEST(OpenAIDemoReply, QuotesTheMessageWhateverItSays) {
    // "create file" would pick the file answer from the Gemini demo, but here the message chooses
    // nothing and is only quoted, braces included.
    const std::string expected =
        "OpenAI GPT-4 (Demo Mode)\n\nI understand your request: 'create file {x}'\n\n"
        "As a trading AI assistant, I would help you with:\n🤖 Strategy development and optimization\n"
        "📊 Advanced technical analysis\n💻 Code generation in multiple languages\n⚡ High-performance backtesting\n"
        "🎯 Risk management strategies\n\n"
        "To enable full OpenAI capabilities, please set your OPENAI_API_KEY environment variable.\n\n"
        "Currently using Gemini as the primary provider.";
    EXPECT_EQ(openai_demo_reply("create file {x}"), expected);
}

}  // namespace
}  // namespace quintavo::ai
