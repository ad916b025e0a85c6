// The Gemini provider against a loopback HTTPS peer: the exact request, the
// answers it turns into a reply or an error, the demo replies without a
// usable key, and the streamed reply.
#include "ai/providers/gemini_provider.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "provider_fixture.h"

namespace quintavo::testing {
namespace {

constexpr const char* kTarget = "/v1beta/models/gemini-2.0-flash-exp:generateContent";
constexpr const char* kKey = "AIzaTestKey-0123456789";

class GeminiPeer : public ProviderPeer {
protected:
    ai::GeminiProvider with_key(const std::string& key) {
        gemini_key_.set(key);
        return ai::GeminiProvider(client_);
    }
};

TEST_F(GeminiPeer, SendsThePromptWithTheKeyInAHeaderOnly) {
    LogCapture log;
    server_.route(kTarget, {200, gemini_reply("Buy low."), "application/json"});
    auto provider = with_key(kKey);
    ai::AIContext context;
    context.current_symbol = "EURUSD";
    context.open_files = {"strategies/a.tdsl"};

    auto reply = ask(provider, "Explain \"this\"\n", context);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Buy low.");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kTarget);
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Host", "Content-Type", "x-goog-api-key", "Content-Length"}));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-goog-api-key"), kKey);
    const std::string prompt = ai::build_gemini_prompt("Explain \"this\"\n", context);
    Json text = prompt;
    EXPECT_EQ(r.body, R"({"contents":[{"parts":[{"text":)" + text.dump() +
                          R"(}]}],"generation_config":{"temperature":0.7,"top_p":0.8,"top_k":40,"max_output_tokens":2048}})");
    EXPECT_TRUE(prompt.ends_with("Current symbol: EURUSD\nOpen files: strategies/a.tdsl\n\nUser request: Explain \"this\"\n"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(GeminiPeer, RepliesAndTheirErrors) {
    struct Case {
        ScriptedReply reply;
        bool ok;
        std::string expected;  // the reply, or the error text (a prefix where the parser's words follow)
    };
    const std::vector<Case> cases = {
        {{200, R"({"candidates":[{"content":{"parts":[{"text":"first"},{"text":"second"}],"role":"model"},"x":1},)"
               R"({"content":{"parts":[{"text":"other"}]}}],"usageMetadata":{}})", "application/json"},
         true, "firstsecond"},
        // An answer in several parts is their texts joined in order; a
        // thought is not the answer, and thoughts alone are none.
        {{200, R"({"candidates":[{"content":{"parts":[{"text":"Plan: ","thought":true},{"text":"```pine\nx = 1"},)"
               R"({"text":"\ny = 2\n```","thought":false}]},"finishReason":"STOP"}]})", "application/json"},
         true, "```pine\nx = 1\ny = 2\n```"},
        {{200, R"({"candidates":[{"content":{"parts":[{"text":"thinking","thought":true}]}}]})", "application/json"},
         false, "No response from Gemini API"},
        {{200, R"({"candidates":[{"content":{"parts":[{"text":"The "},{"text":"RSI"}]},"finishReason":"MAX_TOKENS"}]})",
          "application/json"},
         true, "⚠️ This answer was cut short: MAX_TOKENS\n\nThe RSI"},
        {{200, gemini_reply(""), "application/json"}, true, ""},
        {{500, R"({"error":{"code":500,"message":"internal"}})", "application/json"}, false,
         R"(Gemini API error: {"error":{"code":500,"message":"internal"}})"},
        {{400, "API key not valid. Please pass a valid API key.\n"}, false,
         "Gemini API error: API key not valid. Please pass a valid API key.\n"},
        {{429, ""}, false, "Gemini API error: "},
        {{502, "bad \xff gateway"}, false, "Gemini API error: bad \xEF\xBF\xBD gateway"},  // as text: U+FFFD
        {{200, R"({"candidates":[]})", "application/json"}, false, "No response from Gemini API"},
        {{200, R"({"candidates":[{"content":{"parts":[]}}]})", "application/json"}, false, "No response from Gemini API"},
        {{200, R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]})", "application/json"}, false,
         "error decoding response body: missing field `text`"},
        {{200, R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})", "application/json"}, false,
         "error decoding response body: invalid type: integer `5`, expected a string"},
        {{200, R"({"usageMetadata":{}})", "application/json"}, false,
         "error decoding response body: missing field `candidates`"},
        {{200, R"({"candidates":[{"finishReason":"STOP"}]})", "application/json"}, false, "No response from Gemini API"},
        // Early stops, as the API reports them: a block is an error naming
        // its reason (the text of a flagged answer is no answer); an answer
        // cut short says so before its text.
        {{200, R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]}})", "application/json"}, false,
         "Gemini blocked the prompt: SAFETY"},
        {{200, R"({"candidates":[],"promptFeedback":{"blockReason":"OTHER"}})", "application/json"}, false,
         "Gemini blocked the prompt: OTHER"},
        {{200, R"({"candidates":[{"finishReason":"SAFETY"}]})", "application/json"}, false,
         "Gemini blocked the answer: SAFETY"},
        {{200, R"({"candidates":[{"content":{"parts":[{"text":"partial"}]},"finishReason":"SAFETY"}]})",
          "application/json"},
         false, "Gemini blocked the answer: SAFETY"},
        {{200, R"({"candidates":[{"content":{"parts":[{"text":"as in"}]},"finishReason":"RECITATION",)"
               R"("finishMessage":"cited"}]})", "application/json"},
         false, "Gemini blocked the answer: RECITATION (cited)"},
        {{200, R"({"candidates":[{"content":{"parts":[{"text":"The RSI"}]},"finishReason":"MAX_TOKENS"}]})",
          "application/json"},
         true, "⚠️ This answer was cut short: MAX_TOKENS\n\nThe RSI"},
        {{200, R"({"candidates":[{"content":{"role":"model"},"finishReason":"OTHER","finishMessage":"stopped"}]})",
          "application/json"},
         false, "Gemini gave no answer: OTHER (stopped)"},
        {{204, ""}, false, "error decoding response body: "},
        {{200, "<html>busy</html>", "text/html"}, false, "error decoding response body: "},
        {{200, R"({"candidates":[)", "application/json"}, false, "error decoding response body: "},
    };
    auto provider = with_key(kKey);
    for (const auto& c : cases) {
        server_.route(kTarget, c.reply);
        auto reply = ask(provider, "hi");
        ASSERT_EQ(reply.has_value(), c.ok) << c.reply.body << " -> " << (reply ? *reply : reply.error());
        if (c.ok) EXPECT_EQ(*reply, c.expected);
        else if (c.expected.starts_with("error decoding") && c.expected.ends_with(": "))
            EXPECT_TRUE(reply.error().starts_with(c.expected) && reply.error().size() > c.expected.size()) << reply.error();
        else EXPECT_EQ(reply.error(), c.expected) << c.reply.body;
    }
    EXPECT_EQ(server_.requests().size(), cases.size());
}

TEST_F(GeminiPeer, TransportFailuresNameNeitherKeyNorAddress) {
    auto provider = with_key(kKey);
    ::unsetenv("QUINTAVO_CA_FILE");  // the peer's certificate is then untrusted
    auto untrusted = ask(provider, "hi");
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with("error sending request: ")) << untrusted.error();

    ca_.trust();
    gemini_base_.set("https://127.0.0.1:1");
    auto refused = ask(ai::GeminiProvider(client_), "hi");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("error sending request: ")) << refused.error();

    for (const auto& error : {untrusted.error(), refused.error()}) {
        EXPECT_EQ(error.find(kKey), std::string::npos) << error;
        EXPECT_EQ(error.find("generateContent"), std::string::npos) << error;
    }
}

TEST_F(GeminiPeer, KeysAndTheirWarnings) {
    struct Case {
        std::optional<std::string> key;
        bool sends;
        std::string warning;  // the one start-up line, empty for none
    };
    const std::string format_warning =
        "⚠️  GEMINI_API_KEY format might be incorrect: Gemini API keys should start with 'AIza'.";
    const std::vector<Case> cases = {
        {std::nullopt, false, "⚠️  GEMINI_API_KEY not found in environment. Using demo mode."},
        {"", false, format_warning},
        {"AIza12345", false, ""},              // 9 characters: too short to send
        {"AIza123456", true, ""},              // 10 characters
        {"sk-wrong-prefix-key", true, format_warning},
        {"AI", false, format_warning},
        {"AIza\xff\xfe" "123456789", false, "⚠️  GEMINI_API_KEY not found in environment. Using demo mode."},
    };
    server_.route(kTarget, {200, gemini_reply("from the peer"), "application/json"});
    std::size_t sent = 0;
    for (const auto& c : cases) {
        LogCapture log;
        if (c.key) gemini_key_.set(*c.key);
        else ::unsetenv("GEMINI_API_KEY");
        ai::GeminiProvider provider(client_);
        EXPECT_EQ(log.lines(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
            << c.key.value_or("(unset)");
        auto reply = ask(provider, "hello");
        ASSERT_TRUE(reply) << reply.error();
        if (c.sends) {
            ++sent;
            EXPECT_EQ(*reply, "from the peer");
            ASSERT_EQ(server_.requests().size(), sent);
            EXPECT_EQ(server_.requests().back().header("x-goog-api-key"), *c.key);
        } else {
            EXPECT_EQ(*reply, ai::gemini_demo_reply("hello", std::nullopt));
            EXPECT_EQ(server_.requests().size(), sent) << c.key.value_or("(unset)");
        }
        // Longer than the prefix the format warning names.
        if (c.key && c.key->size() > 4) {
            for (const auto& line : log.lines()) EXPECT_EQ(line.find(*c.key), std::string::npos) << line;
        }
    }
}

TEST_F(GeminiPeer, ProviderFacts) {
    ai::GeminiProvider provider(client_);
    EXPECT_EQ(provider.name(), "Google Gemini");
    const auto caps = provider.capabilities();
    EXPECT_EQ(caps.max_tokens, 2048);
    EXPECT_TRUE(caps.streaming && caps.code_generation && caps.vision && caps.file_operations);
    EXPECT_TRUE(async::block_on(runtime_, provider.is_available()));
    gemini_key_.set(kKey);
    EXPECT_TRUE(async::block_on(runtime_, ai::GeminiProvider(client_).is_available()));
}

TEST_F(GeminiPeer, StreamsTheReplyInTenCharacterChunks) {
    auto provider = with_key(kKey);
    struct Case {
        std::string reply;
        std::vector<std::string> chunks;
    };
    const std::vector<Case> cases = {
        {"abcdefghijklmnopqrstuvwxy", {"abcdefghij", "klmnopqrst", "uvwxy"}},
        {"", {}},
        {"0123456789", {"0123456789"}},
        {"äöüßéèêëïî€📊x", {"äöüßéèêëïî", "€📊x"}},
    };
    for (const auto& c : cases) {
        server_.route(kTarget, {200, gemini_reply(c.reply), "application/json"});
        auto streamed = stream(provider, "go");
        ASSERT_TRUE(streamed) << streamed.error();
        EXPECT_EQ(streamed->chunks, c.chunks) << c.reply;
        // Paced: a pause follows every chunk, the last one included.
        if (c.chunks.size() == 3) {
            EXPECT_GE(streamed->until_end, std::chrono::milliseconds(150));
        }
    }

    server_.route(kTarget, {503, "overloaded"});
    auto failed = stream(provider, "go");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Gemini API error: overloaded");
}

TEST_F(GeminiPeer, ASlowReaderStillGetsEveryChunk) {
    auto provider = with_key(kKey);
    server_.route(kTarget, {200, gemini_reply("abcdefghijklmnopqrstuvwxy"), "application/json"});
    // By the time reading starts every chunk has been sent and the stream has ended.
    auto streamed = stream(provider, "go", std::chrono::milliseconds(400));
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(streamed->chunks, (std::vector<std::string>{"abcdefghij", "klmnopqrst", "uvwxy"}));
}

TEST_F(GeminiPeer, DemoRepliesStreamToo) {
    ai::GeminiProvider provider(client_);
    auto streamed = stream(provider, "hi");
    ASSERT_TRUE(streamed) << streamed.error();
    std::string joined;
    for (const auto& chunk : streamed->chunks) joined += chunk;
    EXPECT_EQ(joined, ai::gemini_demo_reply("hi", std::nullopt));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GeminiPeer, DroppingTheReceiverEndsTheSendingTask) {
    // About 4,100 characters: some 410 chunks, over 20 s if the task kept going.
    ai::GeminiProvider provider(client_);
    const std::string message(4'000, 'm');
    boost::asio::io_context io;
    std::optional<std::string> first;
    // Named: the coroutine reads its captures through the closure.
    auto read_one = [&]() -> async::Task<void> {
        auto streamed = co_await provider.stream_response(message, std::nullopt);
        if (streamed) first = co_await streamed->next();
    };
    boost::asio::co_spawn(io, read_one(), boost::asio::detached);
    const auto start = std::chrono::steady_clock::now();
    io.run();  // returns once no task is left
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(first, "Hello! I'm");
}

}  // namespace
}  // namespace quintavo::testing
