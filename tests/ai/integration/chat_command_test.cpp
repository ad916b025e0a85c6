// One chat turn end to end through ai_chat: the classified mode's prompt
// reaches the Gemini peer, the code of its reply lands in the workspace, and
// the history and metrics record the turn; agent modes and failures too.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/integration/intent.h"
#include "ai/providers/gemini_provider.h"
#include "assistant_fixture.h"
#include "support/eventually.h"
#include "tester/commands.h"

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

    // An agent mode: the back-test agent's answer, no provider asked.
    const auto third = call("ai_chat", {{"message", "run a backtest"}});
    ASSERT_TRUE(third.ok) << third.value;
    EXPECT_EQ(third.value["content"], "Back-testing is not available in this build");
    EXPECT_TRUE(log.contains("⚡ Backtest Agent processing: run a backtest"));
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

// A turn whose reply names a file that cannot be made answers all the same,
// but not as if the file were made: the action's place holds which file
// could not be made and why. (Each call has the fixture's bound, so a
// naming loop that never ends fails the test.)
TEST_F(ChatCommand, AFileThatCannotBeMadeIsNamedInTheAnswerWithItsReason) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    write_file(root() / "strategies" / "a.pine", "mine");
    struct Case {
        std::string name;
        std::string reason;  // the start of the reason the answer gives
        std::string logged;  // the line that carries the action's error
    };
    const Case cases[] = {
        {std::string(300, 'q') + ".pine", "File name too long", "⚠️ Failed to create file: File name too long"},
        {"a.pine/b.pine", "", "⚠️ Failed to create directory structure: "},  // a.pine is a file
        {"rsi.pine", "", "⚠️ Failed to create directory structure: "},     // strategies is a file, below
    };
    LogCapture log;
    std::size_t failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        if (c.name == "rsi.pine") {
            std::filesystem::remove_all(root() / "strategies");
            write_file(root() / "strategies", "a file where the folder goes");
        }
        const std::string reply = "```\nstrategy(\"X\")\n```\nSave the file as \"" + c.name + "\".";
        server_.route(kGeminiTarget, {200, gemini_reply(reply), "application/json"});
        const auto answer = call("ai_chat", {{"message", "Please create a new RSI indicator"}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value["content"], reply);
        ASSERT_EQ(answer.value["actions"].size(), 1u) << answer.value.dump();
        EXPECT_FALSE(answer.value["actions"][0].contains("CreateFile")) << answer.value.dump();
        const std::string said = answer.value["actions"][0]["ShowMessage"]["message"];
        const std::string opening = "❌ Could not create file " + (root() / "strategies" / c.name).string() + ": ";
        EXPECT_TRUE(said.starts_with(opening + c.reason)) << said;
        EXPECT_GT(said.size(), opening.size()) << "the reason is given";
        EXPECT_EQ(log.count("❌ Action failed"), ++failed);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    EXPECT_EQ(read_file(root() / "strategies"), "a file where the folder goes");
    EXPECT_EQ(call("ai_get_history").value.size(), 6u);
}

// Turns naming one file whose longest allowed name leaves no room for a
// free one: the first makes it, each later one answers that its file could
// not be made, and the first file keeps the first code.
TEST_F(ChatCommand, AFileThatCannotBeMadeTwiceOverOverwritesNothing) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    const std::string name = std::string(250, 'q') + ".pine";  // 255 bytes: "_2" makes it too long
    const auto turn = [&](const std::string& code) {
        server_.route(kGeminiTarget,
                      {200, gemini_reply("```pine\n" + code + "\n```\nSave the file as \"" + name + "\"."),
                       "application/json"});
        return call("ai_chat", {{"message", "Please create a new RSI strategy"}});
    };
    const std::string path = (root() / "strategies" / name).string();
    const auto first = turn("strategy(\"one\")");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value["actions"][0]["CreateFile"]["path"], path);
    for (const std::string code : {"strategy(\"two\")", "strategy(\"three\")"}) {
        const auto later = turn(code);
        ASSERT_TRUE(later.ok) << later.value;
        EXPECT_EQ(later.value["actions"].dump(),
                  Json::array({{{"ShowMessage",
                                 {{"message", "❌ Could not create file " + (root() / "strategies").string() + "/" +
                                                  std::string(250, 'q') + "_2.pine: File name too long"}}}}})
                      .dump());
        EXPECT_EQ(read_file(path), "strategy(\"one\")");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() / "strategies"),
                            std::filesystem::directory_iterator()),
              1)
        << "no other file was made";
}

// A strategy asked for in the chat whose reply the model cut short in the
// middle of its code block: the answer says it was cut and that no file was
// saved, and none is.
TEST_F(ChatCommand, AStrategyReplyCutShortSavesNoFile) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    const std::string usage = R"("usageMetadata":{"promptTokenCount":93,"totalTokenCount":2141})";
    const std::string cut_code = "```pine\n//@version=5\nstrategy(\"cut2\")\nif ta.crossover(close, ta.sm";
    for (const char* reason : {"MAX_TOKENS", "OTHER"}) {
        SCOPED_TRACE(reason);
        Json part = Json::object();
        part["text"] = "Save the file as \"cut2.pine\".\n" + cut_code;
        const std::string body = R"({"candidates":[{"content":{"parts":[)" + part.dump() +
                                 R"(],"role":"model"},"finishReason":")" + reason + R"(","index":0}],)" + usage + "}";
        server_.route(kGeminiTarget, {200, body, "application/json"});
        const auto answer = call("ai_chat", {{"message", "Please create a new RSI strategy"}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_TRUE(answer.value["content"].get<std::string>().starts_with(
            std::string("⚠️ This answer was cut short: ") + reason + "\n\n"))
            << answer.value["content"];
        EXPECT_EQ(answer.value["actions"].dump(),
                  R"([{"ShowMessage":{"message":"No file was saved: this answer was cut short, so its code is incomplete"}}])");
    }
    EXPECT_FALSE(std::filesystem::exists(root() / "strategies"));
    // The same reply ended naturally is saved.
    server_.route(kGeminiTarget, {200, gemini_reply("Save the file as \"cut2.pine\".\n" + cut_code + "\n```"),
                                  "application/json"});
    const auto whole = call("ai_chat", {{"message", "Please create a new RSI strategy"}});
    ASSERT_TRUE(whole.ok) << whole.value;
    EXPECT_EQ(whole.value["actions"][0]["CreateFile"]["path"], (root() / "strategies" / "cut2.pine").string());
}

// A reply naming two files saves each block under the name that introduces
// it, and a file mentioned after the code names nothing; the answer names
// both files.
TEST_F(ChatCommand, EachNamedBlockOfAReplyLandsUnderItsOwnName) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    const std::string a = "strategy(\"EMA cross\")\nplot(ta.ema(close, 9))";
    const std::string b = "strategy(\"RSI filter\")\nplot(ta.rsi(close, 14))";
    const std::string reply = "Create the file \"ema_cross.pine\":\n```pine\n" + a +
                              "\n```\nThen create the file \"rsi_filter.pine\":\n```pine\n" + b +
                              "\n```\nThis is better than the old file momentum.pine because it waits for the cross.";
    server_.route(kGeminiTarget, {200, gemini_reply(reply), "application/json"});
    const auto answer = call("ai_chat", {{"message", "Please create a new RSI strategy"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const std::string first = (root() / "strategies" / "ema_cross.pine").string();
    const std::string second = (root() / "strategies" / "rsi_filter.pine").string();
    EXPECT_EQ(answer.value["actions"].dump(),
              Json::array({{{"CreateFile", {{"path", first}, {"content", a}}}},
                           {{"CreateFile", {{"path", second}, {"content", b}}}}})
                  .dump());
    EXPECT_EQ(read_file(first), a);
    EXPECT_EQ(read_file(second), b);
    EXPECT_FALSE(std::filesystem::exists(root() / "strategies" / "momentum.pine"));
}

// An answer the model sent in two text parts is answered and saved whole;
// a part marked as a thought is not part of it.
TEST_F(ChatCommand, AReplyInSeveralPartsIsAnsweredAndSavedWhole) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    const Json parts = Json::array({{{"text", "I will write it in Pine."}, {"thought", true}},
                                    {{"text", "Save the file as \"split.pine\":\n```pine\nstrategy(\"Split\")\nif ta.cross"}},
                                    {{"text", "over(close, ta.sma(close, 20))\n    strategy.entry(\"L\", strategy.long)\n```"}}});
    const Json body = {{"candidates", Json::array({{{"content", {{"parts", parts}, {"role", "model"}}},
                                                     {"finishReason", "STOP"}}})}};
    server_.route(kGeminiTarget, {200, body.dump(), "application/json"});
    const auto answer = call("ai_chat", {{"message", "Please create a new RSI strategy"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const std::string code = "strategy(\"Split\")\nif ta.crossover(close, ta.sma(close, 20))\n    strategy.entry(\"L\", strategy.long)";
    EXPECT_EQ(answer.value["content"], "Save the file as \"split.pine\":\n```pine\n" + code + "\n```");
    EXPECT_EQ(read_file(root() / "strategies" / "split.pine"), code);
}

// A back-test asked for in the chat answers as the back-test command does,
// with nothing that claims a run: no RunBacktest, no "Backtest initiated",
// no "Running backtest" line.
TEST_F(ChatCommand, ABacktestAskedForInTheChatIsNotReportedAsStarted) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    tester::register_tester_commands(commands_.dispatcher());
    const auto command = call("run_backtest", {{"config", Json::object()}, {"strategyCode", "plot(close)"}});
    ASSERT_FALSE(command.ok);
    LogCapture log;
    const auto answer = call("ai_chat", {{"message", "Run a backtest of my RSI idea on last year"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["content"], command.value);
    EXPECT_EQ(answer.value["actions"].dump(),
              Json::array({{{"ShowMessage", {{"message", command.value}}}}}).dump());
    EXPECT_FALSE(log.contains("⚡ Running backtest")) << "no run is claimed";
    EXPECT_TRUE(server_.requests().empty()) << "no model was asked";
}

// Turns at once whose replies name the same file each write a file of their
// own, and each answer names the file it wrote.
TEST_F(ChatCommand, TurnsAtOnceNamingOneFileEachWriteTheirOwn) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    const std::string code = "strategy(\"RSI\")\nplot(ta.rsi(close, 14))";
    server_.route(kGeminiTarget,
                  {200, gemini_reply("```pine\n" + code + "\n```\nSave the file as \"rsi.pine\"."), "application/json"});
    constexpr int kTurns = 4;
    std::vector<std::future<CommandApp::Outcome>> answers;
    for (int turn = 0; turn < kTurns; ++turn) {
        auto answer = std::make_shared<std::promise<CommandApp::Outcome>>();
        answers.push_back(answer->get_future());
        commands_.backend().invoke("ai_chat", {{"message", "Please create a new RSI strategy"}},
                                   [answer](bool ok, Json value) { answer->set_value({ok, std::move(value)}); });
    }
    std::set<std::string> named;
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto outcome = answer.get();
        ASSERT_TRUE(outcome.ok) << outcome.value;
        named.insert(outcome.value["actions"][0]["CreateFile"]["path"].get<std::string>());
    }
    std::set<std::string> expected = {(root() / "strategies" / "rsi.pine").string()};
    for (int n = 2; n <= kTurns; ++n) expected.insert((root() / "strategies" / ("rsi_" + std::to_string(n) + ".pine")).string());
    EXPECT_EQ(named, expected);
    for (const auto& path : expected) EXPECT_EQ(read_file(path), code) << path;
}

// The code of a reply lands under the name of a file open in a tab, which
// went away on disk meanwhile. A clean tab shows the code, and a keystroke's
// auto-save writes on top of it. Typing whose auto-save is due at the moment
// the turn writes (the keystroke comes while the peer holds its reply, the
// reply goes a little before to a little after the auto-save) is kept:
// either the turn came first, the code is in the file and the typing stays
// in its tab, held until the user saves it, and the page is told; or the
// auto-save made the file again first, and the code went to the next free
// name. Code and typing are never lost.
TEST_F(ChatCommand, CodeUnderTheNameOfAnOpenTabLosesNeitherTheCodeNorTheTyping) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    const std::string tab = "indicators/rsi_indicator.pine";
    const std::filesystem::path file = root() / tab;
    const std::filesystem::path next = root() / "indicators" / "rsi_indicator_2.pine";
    const auto open_gone = [&] {
        write_file(file, "first");
        ASSERT_TRUE(call("ide_open_file", {{"relativePath", tab}}).ok);
        std::filesystem::remove(file);  // by another program, no watcher running
    };
    const auto chat = [&](std::function<void()> before_reply) {
        ScriptedReply reply{200, gemini_reply(kReply), "application/json"};
        reply.before_reply = std::move(before_reply);
        server_.route(kGeminiTarget, std::move(reply));
        const auto answer = call("ai_chat", {{"message", "Please create a new RSI indicator"}});
        if (!answer.ok || !answer.value["actions"][0].contains("CreateFile")) return "no file: " + answer.value.dump();
        return answer.value["actions"][0]["CreateFile"]["path"].get<std::string>();
    };

    open_gone();
    EXPECT_EQ(chat({}), file.string());
    EXPECT_EQ(call("ide_get_file_content", {{"path", tab}}).value, kCode);
    EXPECT_EQ(call("ide_is_file_dirty", {{"path", tab}}).value, false);
    ASSERT_EQ(call("ide_update_content", {{"path", tab}, {"content", kCode + "\n// mine"}}).value, true);
    EXPECT_TRUE(eventually([&] { return read_file(file) == kCode + "\n// mine"; }));
    ASSERT_EQ(call("ide_close_file", {{"path", tab}}).value, true);
    std::filesystem::remove(file);

    std::mutex told_mutex;
    std::vector<Json> told;
    commands_.backend().on_event([&](std::string_view name, const Json& payload) {
        std::lock_guard lock(told_mutex);
        if (name == "ide-file-changed-on-disk") told.push_back(payload);
    });
    std::map<std::string, int> outcomes;
    // The fixture's auto-save comes 20 ms after the keystroke.
    for (int wait_ms = 9; wait_ms <= 20; ++wait_ms) {
        SCOPED_TRACE("reply " + std::to_string(wait_ms) + " ms after the keystroke");
        open_gone();
        const std::string typed = "typed " + std::to_string(wait_ms);
        std::promise<CommandApp::Outcome> edited;
        const std::string path = chat([&] {
            commands_.backend().invoke("ide_update_content", {{"path", tab}, {"content", typed}},
                                       [&edited](bool ok, Json value) { edited.set_value({ok, std::move(value)}); });
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        });
        ASSERT_EQ(edited.get_future().get().value, true);
        ASSERT_TRUE(editor().wait_for_auto_saves(std::chrono::seconds(10)));

        EXPECT_EQ(call("ide_get_file_content", {{"path", tab}}).value, typed);
        EXPECT_EQ(call("ide_is_file_dirty", {{"path", tab}}).value, true);
        if (path == file.string()) {
            ++outcomes["the turn first"];
            EXPECT_EQ(read_file(file), kCode) << "no auto-save wrote over the code";
            EXPECT_FALSE(std::filesystem::exists(next));
            std::lock_guard lock(told_mutex);
            EXPECT_EQ(told, (std::vector<Json>{{{"path", tab}, {"exists", true}}}));
        } else {
            ++outcomes["the auto-save first"];
            ASSERT_EQ(path, next.string());
            EXPECT_EQ(read_file(next), kCode);
            EXPECT_EQ(read_file(file), typed);
        }
        ASSERT_EQ(call("ide_close_file", {{"path", tab}}).value, true);
        std::filesystem::remove(file);
        std::filesystem::remove(next);
        std::lock_guard lock(told_mutex);
        told.clear();
    }
    commands_.backend().on_event([](std::string_view, const Json&) {});
    RecordProperty("outcomes", Json(outcomes).dump());
}

// Replies that stopped early, in the form the generateContent API sends
// them: a block fails the turn naming its reason; an answer cut short is
// answered with a line that says so.
TEST_F(ChatCommand, GeminiRepliesThatStoppedEarlySaySo) {
    gemini_key_.set(kKey);
    ASSERT_EQ(call("ai_initialize").value, true);
    const std::string ratings = R"("safetyRatings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","probability":"HIGH"}])";
    const std::string usage = R"("usageMetadata":{"promptTokenCount":93,"totalTokenCount":93},"modelVersion":"gemini-2.0-flash-exp")";
    struct Case {
        std::string body;
        std::string error;  // empty: the turn answers
    };
    const Case blocked[] = {
        {R"({"candidates":[{"content":{"parts":[{"text":"Step one: mix"}],"role":"model"},"finishReason":"SAFETY","index":0,)" +
             ratings + "}]," + usage + "}",
         "Gemini blocked the answer: SAFETY"},
        {R"({"candidates":[{"finishReason":"SAFETY","index":0,)" + ratings + "}]," + usage + "}",
         "Gemini blocked the answer: SAFETY"},
        {R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},)" + usage + "}",
         "Gemini blocked the prompt: PROHIBITED_CONTENT"},
        {R"({"candidates":[{"content":{"role":"model"},"finishReason":"OTHER","finishMessage":"Unexpected tool call.","index":0}],)" +
             usage + "}",
         "Gemini gave no answer: OTHER (Unexpected tool call.)"},
    };
    LogCapture log;
    for (const Case& c : blocked) {
        server_.route(kGeminiTarget, {200, c.body, "application/json"});
        const auto answer = call("ai_chat", {{"message", "what is the weather"}});
        EXPECT_FALSE(answer.ok) << c.body;
        EXPECT_EQ(answer.value, "AI processing failed: AI provider error: " + c.error) << c.body;
    }
    server_.route(kGeminiTarget,
                  {200, R"({"candidates":[{"content":{"parts":[{"text":"The RSI measures"}],"role":"model"},)"
                        R"("finishReason":"MAX_TOKENS","index":0}],)" + usage + "}",
                   "application/json"});
    const auto cut = call("ai_chat", {{"message", "what is the weather"}});
    ASSERT_TRUE(cut.ok) << cut.value;
    EXPECT_EQ(cut.value["content"], "⚠️ This answer was cut short: MAX_TOKENS\n\nThe RSI measures");
}

}  // namespace
}  // namespace quintavo::testing
