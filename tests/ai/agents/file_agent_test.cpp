// The file agent: which operation a request picks, the name and content the
// patterns take out of it, the TDSL skeletons byte for byte, and the read,
// the one operation it carries out itself.
#include "ai/agents/file_agent.h"

#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::testing {
namespace {

const std::string kStrategySkeleton =
    "// Trading DSL Strategy: @\n"
    "strategy \"@\" {\n"
    "    version: \"1.0\"\n"
    "    author: \"Trading DSL User\"\n"
    "\n"
    "    parameters {\n"
    "        int rsi_period = 14;\n"
    "        double oversold_level = 30.0;\n"
    "        double overbought_level = 70.0;\n"
    "        double position_size = 100.0;\n"
    "    }\n"
    "\n"
    "    initialize() {\n"
    "        double initial_balance = 10000.0;\n"
    "    }\n"
    "\n"
    "    process_tick() {\n"
    "        double rsi_val = rsi(rsi_period);\n"
    "\n"
    "        if (rsi_val < oversold_level) {\n"
    "            buy(position_size);\n"
    "        } else if (rsi_val > overbought_level) {\n"
    "            sell(position_size);\n"
    "        }\n"
    "    }\n"
    "}\n";

const std::string kIndicatorSkeleton =
    "// Trading DSL Indicator: @\n"
    "indicator \"@\" {\n"
    "    parameters {\n"
    "        int period = 14;\n"
    "        double multiplier = 1.0;\n"
    "    }\n"
    "\n"
    "    display {\n"
    "        type: \"line\";\n"
    "        color: \"blue\";\n"
    "        separate_window: true;\n"
    "    }\n"
    "\n"
    "    calculate() {\n"
    "        return rsi(period) * multiplier;\n"
    "    }\n"
    "}\n";

std::string named(std::string skeleton, const std::string& name) {
    for (auto at = skeleton.find('@'); at != std::string::npos; at = skeleton.find('@', at + name.size()))
        skeleton.replace(at, 1, name);
    return skeleton;
}

const std::string kHelp =
    "📁 I can help you with file operations! Here's what I can do:\n"
    "\n"
    "📝 **Create files**: \"Create file strategy.pine with a moving average strategy\"\n"
    "📖 **Read files**: \"Read file config.json\"\n"
    "✏️ **Edit files**: \"Edit file strategy.mq4 with new parameters\"\n"
    "🗑️ **Delete files**: \"Delete file old_strategy.rs\"\n"
    "\n"
    "I can generate code in:\n"
    "- PineScript (.pine)\n"
    "- MQL4/MQL5 (.mq4, .mq5)\n"
    "- NinjaScript (.cs)\n"
    "- Rust (.rs)\n"
    "\n"
    "What file operation would you like me to perform?";

std::string fenced(const std::string& head, const std::string& label, const std::string& body) {
    return head + "\n\n" + (label.empty() ? "" : label + "\n") + "```\n" + body + "\n```";
}

class FileAgentTest : public ::testing::Test {
protected:
    FileAgentTest() : saved_(std::filesystem::current_path()) {
        std::filesystem::create_directories(home_.root() / "work");
        std::filesystem::current_path(home_.root() / "work");
    }
    ~FileAgentTest() override { std::filesystem::current_path(saved_); }

    ai::AIResponse process(const std::string& request) {
        auto r = async::block_on(runtime_, agent_.process(ai::make_user_message(request, std::nullopt)));
        EXPECT_TRUE(r.has_value());
        return r.value_or(ai::AIResponse{});
    }

    TempHome home_;
    std::filesystem::path saved_;
    async::Runtime runtime_{1};
    ai::FileAgent agent_{"File Agent"};
};

TEST_F(FileAgentTest, RepliesAndActionsByRequest) {
    const std::string moving = "Create file strategy.pine with a moving average strategy";
    const std::string rsi = "Create file rsi.tdsl for an RSI";
    struct Case {
        std::string request;
        std::string reply;
        std::string actions;
    };
    const Case cases[] = {
        // No content of its own: the strategy skeleton named after the request.
        {moving, fenced("✅ Created file: strategy.pine", "Content:", named(kStrategySkeleton, moving)),
         json::write(std::vector<ai::AIAction>{{ai::AIAction::CreateFile{"strategy.pine", named(kStrategySkeleton, moving)}}}).dump()},
        {rsi, fenced("✅ Created file: rsi.tdsl", "Content:", named(kIndicatorSkeleton, rsi)),
         json::write(std::vector<ai::AIAction>{{ai::AIAction::CreateFile{"rsi.tdsl", named(kIndicatorSkeleton, rsi)}}}).dump()},
        // A one-line fenced block, trimmed.
        {"create file a.pine ```pine plot(close) ```", fenced("✅ Created file: a.pine", "Content:", "pine plot(close)"),
         R"j([{"CreateFile":{"path":"a.pine","content":"pine plot(close)"}}])j"},
        // The only double-quoted text is the name: it is the content too.
        {"write file \"x.pine\"", fenced("✅ Created file: x.pine", "Content:", "x.pine"),
         R"([{"CreateFile":{"path":"x.pine","content":"x.pine"}}])"},
        // A fenced block over several lines is not the first pattern; "content:" and
        // Unicode white space (a no-break space and a line feed) before the rest of the line.
        {"create file b.rs ```rust\nfn main() {}\n``` content:\u00a0\n  fn x() {}  ",
         fenced("✅ Created file: b.rs", "Content:", "fn x() {}"),
         R"([{"CreateFile":{"path":"b.rs","content":"fn x() {}"}}])"},
        {"Delete file old.rs", "🗑️ Deleted file: old.rs", R"([{"DeleteFile":{"path":"old.rs"}}])"},
        // No name with an extension, no quotes: the later rows, then the help.
        {"delete file notes", kHelp, "[]"},
        {"please tidy up", kHelp, "[]"},
        // An edit without content anywhere edits to an empty text.
        {"Edit file `conf`", fenced("✏️ Edited file: conf", "New content:", ""),
         R"([{"EditFile":{"path":"conf","content":""}}])"},
        // "show file" (row 2) comes before "edit file" (row 3).
        {"edit file or show file missing.json", "❌ Could not read file: missing.json",
         R"([{"ReadFile":{"path":"missing.json"}}])"},
        // Phrases of two rows: the first row whose name test succeeds wins, and the
        // name pattern reads the whole request.
        {"create file, remove file c.txt", fenced("✅ Created file: c.txt", "Content:", named(kStrategySkeleton, "create file, remove file c.txt")),
         json::write(std::vector<ai::AIAction>{{ai::AIAction::CreateFile{"c.txt", named(kStrategySkeleton, "create file, remove file c.txt")}}}).dump()},
    };
    for (const Case& c : cases) {
        const auto r = process(c.request);
        EXPECT_EQ(r.content, c.reply) << c.request;
        EXPECT_EQ(json::write(r.actions).dump(), c.actions) << c.request;
    }
}

TEST_F(FileAgentTest, ReadsFromTheWorkingFolderOnly) {
    write_file(home_.root() / "work" / "config.json", "{\"a\": 1}\n");
    write_file(home_.root() / "work" / "bad.txt", std::string("\xff\xfe", 2));
    write_file(home_.root() / "outside.txt", "secret");
    LogCapture log;
    EXPECT_EQ(process("Read file config.json").content, fenced("📖 File content of config.json:", "", "{\"a\": 1}\n"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"📁 File Agent processing: Read file config.json"});
    EXPECT_EQ(process("read file bad.txt").content, "❌ Could not read file: bad.txt");
    // A name that leaves the working folder is not read.
    for (const std::string& name : {std::string("../outside.txt"), (home_.root() / "outside.txt").string()}) {
        const auto r = process("show file " + name);
        EXPECT_EQ(r.content, "❌ Could not read file: " + name);
        EXPECT_EQ(json::write(r.actions).dump(), json::write(std::vector<ai::AIAction>{{ai::AIAction::ReadFile{name}}}).dump());
    }
}

TEST(FileAgentPatterns, NamesAndContents) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"save sub/dir\\x-y_1.final.PINE now", "sub/dir\\x-y_1.final.PINE", std::nullopt},
        {"call it \" my file \"", " my file ", "my file"},
        {"call it `my file`", "my file", std::nullopt},
        {"no name here", std::nullopt, std::nullopt},
        {"open quote \"unclosed text  ", std::nullopt, "unclosed text"},
        {"``````", std::nullopt, ""},
        {"content: \t", std::nullopt, ""},  // the rest of the line is the tab, trimmed away
        {"content:\n\u3000value here", std::nullopt, "value here"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ai::extract_file_name_pattern(c.text), c.name) << c.text;
        EXPECT_EQ(ai::extract_code_content(c.text), c.content) << c.text;
    }
}

}  // namespace
}  // namespace quintavo::testing
