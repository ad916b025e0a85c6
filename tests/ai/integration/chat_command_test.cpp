// One chat turn end to end through ai_chat: the classified mode's prompt
// reaches the Gemini peer, the code of its reply lands in the workspace, and
// the history and metrics record the turn; agent modes and failures too.
#include <gtest/gtest.h>

#include "ai/integration/intent.h"
#include "ai/providers/gemini_provider.h"
#include "assistant_fixture.h"

namespace quintavo::testing {
namespace {

constexpr const char* kKey = "AIzaTestKey-0123456789";

const std::string kReply =
    "Here is your indicator:\n```pine\n//@version=5\nindicator(\"RSI\")\nplot(ta.rsi(close, 14))\n```\n"
    "Save the file as \"rsi_indicator.pine\".";
const std::string kCode = "//@version=5\nindicator(\"RSI\")\nplot(ta.rsi(close, 14))";

Json keys_of(const Json& object) {
    Json keys = Json::array();
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

using ChatCommand = AssistantApp;

TEST_F(ChatCommand, BeforeInitialisationEveryModeFailsAndTheMessageStays) {
    LogCapture log;
    EXPECT_EQ(call("ai_is_ready").value, false);
    struct Case {
        std::string message;
        std::string error;
    };
    for (const Case& c : {Case{"hello", "No AI provider available"}, Case{"buy now", "Trading agent not available"},
                          Case{"run a backtest", "Backtest agent not available"}}) {
        const auto answer = call("ai_chat", {{"message", c.message}, {"context", nullptr}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "AI processing failed: " + c.error);
        EXPECT_TRUE(log.contains("❌ AI processing failed: " + c.error));
    }
    const auto history = call("ai_get_history").value;
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["role"], "user");
    EXPECT_EQ(history[0]["content"], "hello");
    EXPECT_EQ(history[0]["context"], nullptr);
    EXPECT_EQ(call("ai_get_metrics").value.dump(), "{}");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ChatCommand, ArgumentErrorsLeaveTheAssistantAsItWas) {
    const auto bad = call("ai_chat", {{"message", "hi"}, {"context", {{"current_symbol", "BTCUSDT"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `context` for command `ai_chat`: ")) << bad.value;
    EXPECT_NE(bad.value.get<std::string>().find("missing field `open_files`"), std::string::npos) << bad.value;
    const auto no_message = call("ai_chat", Json::object());
    EXPECT_EQ(no_message.value, "invalid args `message` for command `ai_chat`: command ai_chat missing required key message");
    EXPECT_EQ(call("ai_get_history").value.dump(), "[]");
    EXPECT_FALSE(call("ai_update_context", {{"context", nullptr}}).ok);
    EXPECT_EQ(call("ai_update_context", {{"context", {{"open_files", Json::array()}}}}).value, true);
}

TEST_F(ChatCommand, ATurnEndToEnd) {
    gemini_key_.set(kKey);
    EXPECT_EQ(call("ai_initialize").value, true);
    ::unsetenv("GEMINI_API_KEY");  // read once: a second initialisation changes nothing
    EXPECT_EQ(call("ai_initialize").value, true);
    EXPECT_EQ(call("ai_is_ready").value, true);
    const Json current = {{"open_files", Json::array()}, {"current_symbol", "ETHUSDT"}, {"chart_timeframe", "4h"}};
    EXPECT_EQ(call("ai_update_context", {{"context", current}}).value, true);
    server_.route(kGeminiTarget, {200, gemini_reply(kReply), "application/json"});

    // Strategy generation: the prompt goes to the peer, the code into indicators/.
    const Json sent = {{"open_files", Json::array()}, {"trading_mode", "live"}};
    const std::string message = "Please create a new RSI indicator";
    LogCapture log;
    const auto first = call("ai_chat", {{"message", message}, {"context", sent}});
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(keys_of(first.value).dump(), R"(["id","content","actions","timestamp","streaming"])");
    EXPECT_EQ(first.value["content"], kReply);
    EXPECT_EQ(first.value["streaming"], false);
    const std::string first_path = (root() / "indicators" / "rsi_indicator.pine").string();
    EXPECT_EQ(first.value["actions"].dump(),
              Json::array({{{"CreateFile", {{"path", first_path}, {"content", kCode}}}}}).dump());
    EXPECT_EQ(read_file(first_path), kCode);

    ASSERT_EQ(server_.requests().size(), 1u);
    const std::string mode_prompt =
        "CONTEXT: You are in STRATEGY GENERATION mode. Current symbol: ETHUSDT on 4h timeframe.\n\n"
        "TASK: Create complete, functional trading code (Pine Script, MQL4/5, etc.). Focus on generating working code "
        "with proper syntax, logic, and file structure. Always include the complete code in code blocks and specify "
        "the filename.\n\n"
        "USER REQUEST: Please create a new RSI indicator";
    const auto message_context = ai::deserialize_ai_context(sent);
    ASSERT_TRUE(message_context);
    const Json body = Json::parse(server_.requests()[0].body);
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], ai::build_gemini_prompt(mode_prompt, *message_context));

    // The same answer again: the file written first stays, the new one takes the next name.
    const auto second = call("ai_chat", {{"message", message}, {"context", sent}});
    ASSERT_TRUE(second.ok) << second.value;
    const std::string second_path = (root() / "indicators" / "rsi_indicator_2.pine").string();
    EXPECT_EQ(second.value["actions"][0]["CreateFile"]["path"], second_path);
    EXPECT_EQ(read_file(second_path), kCode);
    write_file(first_path, "edited by hand");

    // An agent mode: the back-test agent's answer, its actions only logged.
    const auto third = call("ai_chat", {{"message", "run a backtest"}});
    ASSERT_TRUE(third.ok) << third.value;
    EXPECT_TRUE(third.value["content"].get<std::string>().starts_with("⚡ Ultra-Fast Backtesting Engine\n"));
    EXPECT_TRUE(log.contains("⚡ Backtest Agent processing: run a backtest"));
    EXPECT_TRUE(log.contains("⚡ Running backtest: strategy.rs with 4 parameters"));
    EXPECT_EQ(server_.requests().size(), 2u);

    // A failing peer fails the turn after its message went into the history.
    server_.route(kGeminiTarget, {500, "overloaded", "text/plain"});
    const auto fourth = call("ai_chat", {{"message", "what is the weather"}});
    EXPECT_FALSE(fourth.ok);
    EXPECT_TRUE(fourth.value.get<std::string>().starts_with("AI processing failed: AI provider error: ")) << fourth.value;
    EXPECT_TRUE(log.contains("❌ AI processing failed: AI provider error: "));
    EXPECT_EQ(read_file(first_path), "edited by hand");

    const Json history = call("ai_get_history").value;
    ASSERT_EQ(history.size(), 7u);
    const Json answers[] = {first.value, second.value, third.value};
    for (std::size_t turn = 0; turn < 3; ++turn) {
        const Json& user = history[2 * turn];
        const Json& assistant = history[2 * turn + 1];
        EXPECT_EQ(user["role"], "user");
        EXPECT_EQ(assistant["role"], "assistant");
        EXPECT_EQ(assistant["id"], answers[turn]["id"]);
        EXPECT_EQ(assistant["content"], answers[turn]["content"]);
        EXPECT_EQ(assistant["timestamp"], answers[turn]["timestamp"]);
        EXPECT_EQ(assistant["context"], user["context"]);
    }
    EXPECT_EQ(history[1]["context"]["trading_mode"], "live");
    EXPECT_EQ(history[5]["context"], nullptr);
    EXPECT_EQ(history[6]["content"], "what is the weather");

    const Json metrics = call("ai_get_metrics").value;
    ASSERT_EQ(metrics.size(), 3u);
    for (const Json& answer : answers) {
        const std::string id = answer["id"];
        ASSERT_TRUE(metrics.contains(id)) << id;
        EXPECT_TRUE(metrics[id].is_number_unsigned()) << metrics.dump();
    }
}

TEST_F(ChatCommand, ProviderModesWithoutAKeyAnswerTheDemoReply) {
    LogCapture log;
    EXPECT_EQ(call("ai_initialize").value, true);
    EXPECT_EQ(log.count("⚠️  GEMINI_API_KEY not found in environment. Using demo mode."), 1u);
    EXPECT_EQ(log.count("⚠️  OPENAI_API_KEY not found in environment. Using demo mode."), 1u);
    EXPECT_EQ(call("ai_initialize").value, true);  // registers once: no second warning
    EXPECT_EQ(log.lines().size(), 2u);
    const auto answer = call("ai_chat", {{"message", "hello there"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["content"], ai::gemini_demo_reply("hello there", std::nullopt));
    EXPECT_EQ(answer.value["actions"].dump(), R"([{"ShowMessage":{"message":"AI response generated"}}])");

    // A strategy reply without code: no action, nothing written.
    const auto strategy = call("ai_chat", {{"message", "create a strategy for me"}});
    ASSERT_TRUE(strategy.ok) << strategy.value;
    EXPECT_EQ(strategy.value["actions"].dump(), "[]");
    EXPECT_TRUE(log.contains("⚠️ Failed to extract filename or content"));
    EXPECT_TRUE(log.contains("⚠️ Content length: 0"));
    EXPECT_FALSE(std::filesystem::exists(root()));
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace quintavo::testing
