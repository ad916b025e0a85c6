// The fixed agents: their replies line by line, their actions as the front
// end receives them, and the word tests of can_handle.
#include "ai/agents/agents.h"

#include <gtest/gtest.h>

#include "ai/agents/file_agent.h"
#include "core/async/runtime.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::testing {
namespace {

// One agent of each kind, built with the name that name() later reports. The fixture owns the set,
// so each test starts with new agents.
struct Agents {
    ai::TradingAgent trading{"Trading Agent"};
    ai::ChartAgent chart{"Chart Agent"};
    ai::BacktestAgent backtest{"Backtest Agent"};
    ai::FileAgent file{"File Agent"};
};

ai::AIMessage message(std::string content, std::optional<ai::AIContext> context = std::nullopt) {
    return ai::make_user_message(std::move(content), std::move(context));
}

// Runs the agents' asynchronous calls to completion on the fixture's own runtime, so the tests
// read as plain sequential code.
class AgentTest : public ::testing::Test {
protected:
    ai::AIResponse process(ai::AIAgent& agent, ai::AIMessage m) {
        auto response = async::block_on(runtime_, agent.process(std::move(m)));
        // A failed result is recorded without ending the test. The empty response returned in its
        // place lets the caller go on to its own comparisons instead of reading a value that is
        // not there.
        EXPECT_TRUE(response.has_value());
        return response.value_or(ai::AIResponse{});
    }
    bool can_handle(ai::AIAgent& agent, const std::string& content) {
        // A named local, so the message stays alive until block_on has finished the task.
        const auto m = message(content);
        return async::block_on(runtime_, agent.can_handle(m));
    }
    // Turns the whole list into one text, so a single comparison covers the number of actions,
    // their order and their fields.
    static std::string actions(const ai::AIResponse& r) { return json::write(r.actions).dump(); }

    // Members are destroyed in reverse order: the agents go first, then the runtime, and the
    // temporary home last.
    TempHome home_;
    async::Runtime runtime_{1};
    Agents agents_;
};

TEST_F(AgentTest, TradingAgentRepeatsTheRequest) {
    // Has to exist before the request is processed, or the agent's log line would be missed.
    LogCapture log;
    const auto r = process(agents_.trading, message("Hello"));
    EXPECT_EQ(r.content,
              "🤖 Trading Strategy Assistant\n"
              "\n"
              "I can help you with:\n"
              "📈 **Strategy Creation**: Generate complete trading strategies\n"
              "📊 **Technical Analysis**: Analyze market patterns and indicators\n"
              "⚡ **Optimization**: Improve existing strategies\n"
              "🎯 **Risk Management**: Position sizing and stop-loss strategies\n"
              "\n"
              "Your request: 'Hello'\n"
              "\n"
              "What specific trading task would you like me to help with?");
    EXPECT_EQ(actions(r), R"([{"ShowMessage":{"message":"Trading agent ready"}}])");
    EXPECT_FALSE(r.streaming);
    EXPECT_EQ(r.id.size(), 36u);
    // Compared before the further requests below, while exactly one request has been processed
    // under the capture.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"🤖 Trading Agent processing: Hello"});

    // The request goes in unchanged, apostrophes and line feeds included.
    const auto quoted = process(agents_.trading, message("it's\ntwo lines"));
    // The search text takes in the line feed before the label and the blank line after the closing
    // quote, so an escaped apostrophe or a folded line feed would make it fail.
    EXPECT_NE(quoted.content.find("\nYour request: 'it's\ntwo lines'\n\n"), std::string::npos);
    const auto empty = process(agents_.trading, message(""));
    EXPECT_NE(empty.content.find("\nYour request: ''\n"), std::string::npos);
}

TEST_F(AgentTest, ChartAgentNamesTheContextSymbolAndAlwaysOneHour) {
    // A context that keeps its default symbol is a different case from no context at all; both
    // have to end up at BTCUSDT.
    ai::AIContext no_symbol = ai::default_ai_context();
    ai::AIContext eth = ai::default_ai_context();
    eth.current_symbol = "ETHUSDT";
    // Set only to show that it has no effect: the action below still says 1h.
    eth.chart_timeframe = "4h";
    struct Case {
        std::optional<ai::AIContext> context;
        std::string symbol;
    };
    for (const Case& c : {Case{std::nullopt, "BTCUSDT"}, Case{no_symbol, "BTCUSDT"}, Case{eth, "ETHUSDT"}}) {
        const auto r = process(agents_.chart, message("look", c.context));
        // Only the beginning and the end of the reply are pinned; the lines of the list between
        // them can change without failing this test.
        EXPECT_TRUE(r.content.starts_with("📊 Chart Analysis for " + c.symbol + "\n\nI can analyze:\n")) << r.content;
        EXPECT_TRUE(r.content.ends_with("\n⚠️ **Risk Levels**: Stop-loss and take-profit zones\n\nYour request: 'look'\n\n"
                                        "Analyzing current chart data..."))
            << r.content;
        // The JSON quotes around the symbol belong to the neighbouring literals: the first ends
        // with the opening quote, the next begins with the closing one. For eth this gives
        // "symbol":"ETHUSDT","timeframe":"1h".
        EXPECT_EQ(actions(r), R"([{"AnalyzeChart":{"symbol":")" + c.symbol +
                                  R"(","timeframe":"1h"}},{"ShowMessage":{"message":"Chart analysis complete"}}])");
    }
}

// No back-test can run here: every request gets the back-tester's own
// answer and nothing that claims a run.
TEST_F(AgentTest, BacktestAgentSaysBackTestingIsNotAvailable) {
    // A bare request, one that names a symbol, a timeframe and a year, and an empty one: the
    // content makes no difference to the answer.
    for (const char* request : {"run it", "Backtest EURUSD on 5m from 2020", ""}) {
        const auto r = process(agents_.backtest, message(request));
        EXPECT_EQ(r.content, "Back-testing is not available in this build");
        EXPECT_EQ(actions(r), R"([{"ShowMessage":{"message":"Back-testing is not available in this build"}}])");
    }
}

TEST_F(AgentTest, CanHandleTestsLowerCasedSubstrings) {
    struct Case {
        // A reference, so the rows use the fixture's agents and copy none.
        ai::AIAgent& agent;
        std::string content;
        bool expected;
    };
    // Matches need no word boundary: "thread" contains "read". The word "test" alone does not
    // reach the back-tester. In "SİGNAL" the dotted capital leaves a combining dot after the i, so
    // the plain word "signal" is not in the lowered text. Empty content matches none of the four
    // agents.
    const Case cases[] = {
        {agents_.backtest, "BACKTEST this", true},
        {agents_.backtest, "run my test strategies", false},
        {agents_.backtest, "OPTİMİZE", false},  // İ lowers to i and a combining dot
        {agents_.file, "start a thread", true},
        {agents_.trading, "a SİGNAL", false},
        {agents_.trading, "Indicator please", true},
        {agents_.chart, "ANALYZE", true},
        {agents_.trading, "", false},
        {agents_.file, "", false},
        {agents_.chart, "", false},
        {agents_.backtest, "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(can_handle(c.agent, c.content), c.expected) << c.content;
}

TEST_F(AgentTest, NamesAndCapabilities) {
    EXPECT_EQ(agents_.trading.name(), "Trading Agent");
    EXPECT_EQ(agents_.file.name(), "File Agent");
    // The extra parentheses keep the commas of the braced list from being taken as separate macro
    // arguments. The comparison covers the order of the entries too.
    EXPECT_EQ(agents_.chart.capabilities(),
              (std::vector<std::string>{"Chart pattern recognition", "Technical analysis",
                                        "Support/resistance identification", "Trend analysis"}));
    // For this longer list only the length and the last entry are pinned, so adding a capability
    // or moving the last one fails here, while rewording an earlier one does not.
    EXPECT_EQ(agents_.file.capabilities().size(), 8u);
    EXPECT_EQ(agents_.file.capabilities().back(), "Generate Rust code");
}

}  // namespace
}  // namespace quintavo::testing
