// Generated strategy replies through ai_chat against the loopback Gemini
// peer: up to three fenced blocks, each named or not by the line before it,
// other files mentioned before and after the code, and the text split over
// several parts (a thought part among them). Every named block lands under
// its own name, the first unnamed one under a made-up name, and no file
// holds another block's code.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "assistant_fixture.h"
#include "support/session_seeds.h"

namespace quintavo::testing {
namespace {

namespace fs = std::filesystem;

struct GeneratedReply {
    std::string text;
    std::vector<std::string> parts;      // the text, split
    std::map<std::string, std::string> named;  // file name -> code
    std::optional<std::string> unnamed;  // the code saved under a made-up name
};

class ReplyWriter {
public:
    explicit ReplyWriter(std::uint64_t seed) : random_(seed) {}

    GeneratedReply next(std::size_t step) {
        GeneratedReply reply;
        std::string& text = reply.text;
        const int blocks = pick(0, 3);
        bool last_named = false;
        for (int j = 0; j < blocks; ++j) {
            const std::string code = fmt::format("strategy(\"S{}_{}\")\nplot(close * {})", step, j, pick(1, 99));
            const std::string name = fmt::format("s{}_{}.pine", step, j);
            last_named = pick(0, 2) > 0;
            if (last_named) {
                // A file mentioned before the naming line: the later line names.
                if (pick(0, 2) == 0) text += fmt::format("This replaces the old file old_{}.pine.\n", pick(0, 9));
                switch (pick(0, 2)) {
                    case 0: text += "Create the file \"" + name + "\":\n"; break;
                    case 1: text += "Then save file " + name + " with this:\n"; break;
                    default: text += "Save the file as \"" + name + "\"\n"; break;
                }
                reply.named[name] = code;
            } else if (j == 0) {
                reply.unnamed = code;
            }
            if (pick(0, 3) == 0) text += "It works like this.\n";
            text += "```pine\n" + code + "\n```\n";
        }
        if (blocks > 0 && !last_named && blocks > 1 && pick(0, 1) == 0) {
            const std::string name = fmt::format("s{}_{}.pine", step, blocks - 1);
            text += "Save the file as \"" + name + "\".\n";
            reply.named[name] = last_code(text);
        }
        if (pick(0, 1) == 0) text += fmt::format("It is better than the old file momentum_{}.pine.\n", pick(0, 9));
        // The same text over one to three parts.
        std::vector<std::size_t> cuts;
        const int pieces = pick(1, 3);
        for (int k = 1; k < pieces && !text.empty(); ++k)
            cuts.push_back(std::uniform_int_distribution<std::size_t>(0, text.size())(random_));
        std::sort(cuts.begin(), cuts.end());
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            reply.parts.push_back(text.substr(from, cut - from));
            from = cut;
        }
        reply.parts.push_back(text.substr(from));
        return reply;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // The code of the last block written.
    static std::string last_code(const std::string& text) {
        const auto close = text.rfind("\n```\n");
        const auto open = text.rfind("```pine\n", close);
        return text.substr(open + 8, close - open - 8);
    }

    std::mt19937_64 random_;
};

// The reply as the generateContent API sends it, a thought part first now and then.
std::string reply_body(const GeneratedReply& reply, bool with_thought) {
    Json parts = Json::array();
    if (with_thought)
        parts.push_back({{"text", "Create the file \"thought.pine\":\n```\nnot the answer\n```\n"}, {"thought", true}});
    for (const auto& part : reply.parts) parts.push_back({{"text", part}});
    Json body = {{"candidates", Json::array({{{"content", {{"parts", parts}, {"role", "model"}}}, {"finishReason", "STOP"}}})}};
    return body.dump();
}

// Every file under `folder`, relative, with its content.
std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
    return out;
}

using ReplyFilesSession = AssistantApp;

TEST_F(ReplyFilesSession, EveryNamedBlockLandsUnderItsOwnName) {
    gemini_key_.set("AIzaTestKey-0123456789");
    ASSERT_EQ(call("ai_initialize").value, true);
    for (const auto& run : session_runs(2, 15)) {
        SCOPED_TRACE(run.replay);
        ReplyWriter writer(run.seed);
        std::mt19937_64 random(run.seed + 17);
        for (std::size_t step = 0; step < run.steps; ++step) {
            const GeneratedReply reply = writer.next(step);
            SCOPED_TRACE(reply.text);
            fs::remove_all(root());
            server_.route(kGeminiTarget, {200, reply_body(reply, random() % 3 == 0), "application/json"});
            const auto answer = call("ai_chat", {{"message", "Please create a new RSI strategy"}});
            ASSERT_TRUE(answer.ok) << answer.value;
            EXPECT_EQ(answer.value["content"], reply.text);

            std::map<std::string, std::string> found = files_under(root() / "strategies");
            EXPECT_EQ(files_under(root()).size(), found.size()) << "only strategies/ is written";
            for (const auto& [name, code] : reply.named) {
                const auto it = found.find(name);
                ASSERT_NE(it, found.end()) << name << " was not saved";
                EXPECT_EQ(it->second, code) << name;
                found.erase(it);
            }
            if (reply.unnamed) {
                ASSERT_EQ(found.size(), 1u) << "the first block, unnamed, is saved once";
                EXPECT_TRUE(RE2::FullMatch(found.begin()->first, "strategy_[0-9]{8}_[0-9]{6}\\.tdsl"))
                    << found.begin()->first;
                EXPECT_EQ(found.begin()->second, *reply.unnamed);
                found.clear();
            }
            EXPECT_TRUE(found.empty()) << found.begin()->first << " holds code no name asked for";

            // The answer names every file it wrote.
            std::set<std::string> answered;
            for (const auto& action : answer.value["actions"]) {
                ASSERT_TRUE(action.contains("CreateFile")) << action;
                answered.insert(action["CreateFile"]["path"].get<std::string>());
            }
            std::set<std::string> written;
            for (const auto& [name, code] : files_under(root())) written.insert((root() / name).string());
            EXPECT_EQ(answered, written);
        }
    }
}

}  // namespace
}  // namespace quintavo::testing
