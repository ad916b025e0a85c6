// The OpenAI provider against a loopback HTTPS peer: the exact request with
// its Bearer header, the answers it turns into a reply or an error, the demo
// reply without a key, and the streamed reply.
#include "ai/providers/openai_provider.h"

#include "provider_fixture.h"

namespace quintavo::testing::openai_provider_test {
namespace {

// An answer must be routed at this path before a test asks, and the requests recorded by the
// server are compared with it too.
constexpr const char* kTarget = "/v1/chat/completions";
constexpr const char* kKey = "sk-test-0123456789";

// dump() adds the quotes and escapes the content, so a reply holding quotes or line breaks still
// gives a valid body. Empty content becomes "content":"", which is a present but empty text and
// not a missing one.
std::string choices_body(std::string_view content) {
    Json text = content;
    return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)" + text.dump() +
           R"(},"finish_reason":"stop"}]})";
}

class OpenAIPeer : public ProviderPeer {
protected:
    // The variable is set before the constructor runs because the constructor already looks for
    // the key: without one it logs the demo mode warning, as the demo test below shows.
    ai::OpenAIProvider with_key(const std::string& key) {
        openai_key_.set(key);
        return ai::OpenAIProvider(client_);
    }
};

TEST_F(OpenAIPeer, SendsSystemTextAndMessageWithABearerKey) {
    // Capturing starts before the provider is built, so the check for an empty log at the end
    // covers construction as well as the request.
    LogCapture log;
    server_.route(kTarget, {200, choices_body("Sell high."), "application/json"});
    auto provider = with_key(kKey);
    ai::AIContext context;
    context.chart_timeframe = "15m";

    auto reply = ask(provider, "What \"now\"?\n", context);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Sell high.");

    const auto requests = server_.requests();
    // A fatal check, because the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kTarget);
    // The whole list is compared in order, so an added, dropped or moved header fails here.
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Host", "Authorization", "Content-Type", "Content-Length"}));
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Holding the prompt as Json lets dump() escape it the same way as in the body. The body is
    // compared byte for byte, so key order and number format count. Both sides use the same prompt
    // builder, which is why the timeframe line is looked for separately below.
    Json system = ai::build_openai_system_prompt(context);
    EXPECT_EQ(r.body, R"({"model":"gpt-4","messages":[{"role":"system","content":)" + system.dump() +
                          R"(},{"role":"user","content":"What \"now\"?\n"}],"temperature":0.7,"max_tokens":2048,"stream":false})");
    EXPECT_NE(system.get<std::string>().find("- Timeframe: 15m\n"), std::string::npos);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(OpenAIPeer, RepliesAndTheirErrors) {
    struct Case {
        ScriptedReply reply;
        bool ok;
        std::string expected;  // the reply, or the error text (a prefix where the parser's words follow)
    };
    // With two choices the first one wins, so "one" is the reply. An empty string is a valid
    // reply, while a null content is an error that names the refusal, then the finish reason, then
    // the lack of either. A content of the wrong type and an absent content are told apart as
    // decoding errors.
    const std::vector<Case> cases = {
        {{200, R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}],"usage":{}})",
          "application/json"},
         true, "one"},
        {{200, choices_body(""), "application/json"}, true, ""},
        {{401, R"({"error":{"message":"Incorrect API key provided"}})", "application/json"}, false,
         R"(OpenAI API error: {"error":{"message":"Incorrect API key provided"}})"},
        {{500, "down"}, false, "OpenAI API error: down"},
        {{200, R"({"choices":[]})", "application/json"}, false, "No response from OpenAI API"},
        // Stopped by the token limit: the text follows the cut-short line.
        {{200, R"({"choices":[{"message":{"role":"assistant","content":"```pine\nstrategy(\"x\")\nif ta.cross"},)"
               R"("finish_reason":"length"}]})", "application/json"},
         true, "⚠️ This answer was cut short: length\n\n```pine\nstrategy(\"x\")\nif ta.cross"},
        // No text: a refusal says why, else the finish reason.
        {{200, R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"I can't help with that."},)"
               R"("finish_reason":"stop"}]})", "application/json"},
         false, "OpenAI refused: I can't help with that."},
        {{200, R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":null},)"
               R"("finish_reason":"content_filter"}]})", "application/json"},
         false, "OpenAI gave no answer: content_filter"},
        {{200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})", "application/json"}, false,
         "OpenAI gave no answer: no finish_reason"},
        {{200, R"({"choices":[{"message":{"content":5}}]})", "application/json"}, false,
         "error decoding response body: invalid type: integer `5`, expected a string"},
        {{200, R"({"choices":[{"message":{"role":"assistant"}}]})", "application/json"}, false,
         "error decoding response body: missing field `content`"},
        {{200, R"({"choices":[{"text":"legacy"}]})", "application/json"}, false,
         "error decoding response body: missing field `message`"},
        {{200, R"({"object":"list"})", "application/json"}, false, "error decoding response body: missing field `choices`"},
        {{204, ""}, false, "error decoding response body: "},
        {{200, "not json"}, false, "error decoding response body: "},
    };
    auto provider = with_key(kKey);
    for (const auto& c : cases) {
        // Each pass replaces the answer at the same path, while one provider serves all the cases.
        server_.route(kTarget, c.reply);
        auto reply = ask(provider, "hi");
        // Fatal, since the checks below read either the value or the error and only one of them
        // exists.
        ASSERT_EQ(reply.has_value(), c.ok) << c.reply.body << " -> " << (reply ? *reply : reply.error());
        // An expected text ending in ": " is matched as a prefix and something must follow it, so
        // the bare "error decoding response body: " fails. Other errors, such as "OpenAI API
        // error: down", must match whole.
        if (c.ok) EXPECT_EQ(*reply, c.expected);
        else if (c.expected.ends_with(": "))
            EXPECT_TRUE(reply.error().starts_with(c.expected) && reply.error().size() > c.expected.size()) << reply.error();
        else EXPECT_EQ(reply.error(), c.expected) << c.reply.body;
    }
    // One request for each case: neither the 401 nor the 500 is retried.
    EXPECT_EQ(server_.requests().size(), cases.size());
}

TEST_F(OpenAIPeer, AnyKeyIsSentAndNoneGivesTheDemoReply) {
    // A one-letter key goes out as it is, and the refusal comes from the server, not from a check
    // of the key's form.
    server_.route(kTarget, {401, "rejected"});
    auto short_key = with_key("x");
    auto rejected = ask(short_key, "hi");
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(), "OpenAI API error: rejected");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer x");

    // Started only now, so the log holds what the demo provider writes and nothing from the one
    // before.
    LogCapture log;
    ::unsetenv("OPENAI_API_KEY");
    ai::OpenAIProvider demo(client_);
    // Checked before anything is asked, which ties the warning to construction.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"⚠️  OPENAI_API_KEY not found in environment. Using demo mode."});
    auto reply = ask(demo, "create file x");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, ai::openai_demo_reply("create file x"));
    // Still the one request from the short key: the demo reply never reached the server.
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(OpenAIPeer, TransportFailuresNameNeitherKeyNorAddress) {
    // Built while the test's authority is still trusted. The variable goes away afterwards, so the
    // first failure relies on the trust setting being looked up no earlier than the request.
    auto provider = with_key(kKey);
    ::unsetenv("QUINTAVO_CA_FILE");
    auto untrusted = ask(provider, "hi");
    ca_.trust();
    openai_base_.set("https://127.0.0.1:1");
    // A new provider is built after the base address changes. The temporary lives to the end of
    // this statement, and ask() blocks until the result is in, so the call cannot outlive it.
    auto refused = ask(ai::OpenAIProvider(client_), "hi");
    for (const auto* result : {&untrusted, &refused}) {
        ASSERT_FALSE(*result);
        EXPECT_TRUE(result->error().starts_with("error sending request: ")) << result->error();
        EXPECT_EQ(result->error().find(kKey), std::string::npos) << result->error();
        EXPECT_EQ(result->error().find("chat/completions"), std::string::npos) << result->error();
    }
}

TEST_F(OpenAIPeer, ProviderFacts) {
    // The fixture has removed the key, so these facts, availability included, hold in demo mode.
    ai::OpenAIProvider provider(client_);
    EXPECT_EQ(provider.name(), "OpenAI GPT-4");
    const auto caps = provider.capabilities();
    // The same figure as max_tokens in the request body checked above.
    EXPECT_EQ(caps.max_tokens, 2048);
    EXPECT_TRUE(caps.streaming && caps.code_generation && caps.file_operations);
    EXPECT_FALSE(caps.vision);
    EXPECT_TRUE(async::block_on(runtime_, provider.is_available()));
}

TEST_F(OpenAIPeer, StreamsTheReplyInEightCharacterChunks) {
    auto provider = with_key(kKey);
    struct Case {
        std::string reply;
        std::vector<std::string> chunks;
    };
    // Chunks are counted in characters, not bytes: 20 letters split as 8, 8 and 4, and the first
    // emoji chunk is 8 characters but 28 bytes. Cutting by bytes would split a character. An empty
    // reply gives no chunk at all.
    const std::vector<Case> cases = {
        {"abcdefghijklmnopqrst", {"abcdefgh", "ijklmnop", "qrst"}},
        {"", {}},
        {"📊📈🤖💻⚡🎯€ä|ö", {"📊📈🤖💻⚡🎯€ä", "|ö"}},
    };
    for (const auto& c : cases) {
        server_.route(kTarget, {200, choices_body(c.reply), "application/json"});
        auto streamed = stream(provider, "go");
        ASSERT_TRUE(streamed) << streamed.error();
        EXPECT_EQ(streamed->chunks, c.chunks) << c.reply;
        // Paced: a pause follows every chunk, the last one included.
        if (c.chunks.size() == 3) {
            // Three chunks in 120 ms come to 40 ms each. It is only a lower bound, so a slow
            // machine cannot fail it.
            EXPECT_GE(streamed->until_end, std::chrono::milliseconds(120));
        }
    }

    // The error comes back in place of a stream, before any chunk.
    server_.route(kTarget, {200, R"({"choices":[]})", "application/json"});
    auto failed = stream(provider, "go");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No response from OpenAI API");

    ::unsetenv("OPENAI_API_KEY");
    auto demo = stream(ai::OpenAIProvider(client_), "hi");
    ASSERT_TRUE(demo) << demo.error();
    std::string joined;
    for (const auto& chunk : demo->chunks) joined += chunk;
    EXPECT_EQ(joined, ai::openai_demo_reply("hi"));
    // The first eight characters of "OpenAI GPT-4", so the demo reply is cut up like a real one.
    EXPECT_EQ(demo->chunks.front(), "OpenAI G");
}

}  // namespace
}  // namespace quintavo::testing::openai_provider_test
