// Code in a strategy reply becomes one CreateFile under the workspace
// folder of its category.
#include "ai/integration/strategy_files.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/async/runtime.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::testing {
namespace {

namespace fs = std::filesystem;

class StrategyFiles : public ::testing::Test {
protected:
    fs::path root() const { return home_.documents() / "Quintavo" / "trading"; }

    std::vector<ai::AIAction> extract(const std::string& reply) {
        return async::block_on(runtime_, ai::extract_filename_and_content(reply));
    }
    // The one CreateFile's path relative to the root, and its content.
    std::pair<std::string, std::string> created(const std::string& reply) {
        const auto actions = extract(reply);
        EXPECT_EQ(actions.size(), 1u) << reply;
        if (actions.size() != 1) return {};
        const auto& file = std::get<ai::AIAction::CreateFile>(actions[0].value);
        const std::string prefix = root().string() + "/";
        EXPECT_TRUE(file.path.starts_with(prefix)) << file.path;
        return {file.path.substr(std::min(prefix.size(), file.path.size())), file.content};
    }

    TempHome home_;
    async::Runtime runtime_{1};
};

TEST_F(StrategyFiles, NamesFoldersAndCode) {
    const std::string block = "Here it is:\n```pine\n//@version=5\nindicator(\"RSI\")\r\nplot(ta.rsi(close, 14))\n```\n";
    const std::string code = "//@version=5\nindicator(\"RSI\")\nplot(ta.rsi(close, 14))";
    struct Case {
        std::string reply;
        std::string path;
        std::string content;
    };
    const Case cases[] = {
        {block + "Save the file as \"rsi_indicator.pine\".", "indicators/rsi_indicator.pine", code},
        {block + "Create file \"breakout.pine\"", "bots/breakout.pine", code},  // "ea" makes a bot
        {block + "Save file \"EA_cross.pine\"", "strategies/EA_cross.pine", code},  // case-sensitive
        {block + "save as 'my_rsi.pine' please", "indicators/indicator_rsi.tdsl", code},  // apostrophe: nothing
        {block + "save as my_rsi.pine please", "strategies/my_rsi.pine", code},
        {block + "save as 'my_rsi.pine please", "strategies/my_rsi.pine", code},
        {"file one.pine\nfile two.pine\n" + block, "strategies/two.pine", code},  // the later line wins
        {block + "a line with .pine only", "indicators/indicator_rsi.tdsl", code},
        {block + "save \"x.mq5\" and y.pine", "indicators/indicator_rsi.tdsl", code},  // quoted text not .pine
        {"it's in my_strategy.pine\n" + block, "strategies/my_strategy.pine", code},
        // After the code only a line that asks to save names it; a mention
        // of another file there names nothing.
        {block + "It is better than the old file momentum.pine.", "indicators/indicator_rsi.tdsl", code},
        {"Save the file as \"rsi_indicator.pine\":\n" + block + "Unlike the old file momentum.pine, it waits.",
         "indicators/rsi_indicator.pine", code},
        {block + "save it as \"a.pine\".\nIt beats the old file b.pine.", "strategies/a.pine", code},
        {block + "save sub\\deep/n.pine now", "strategies/sub/deep/n.pine", code},
        // No name: the indicator words, in their order.
        {"An indicator with the RSI and an EMA:\n```\nx\n```", "indicators/indicator_ema_rsi.tdsl", "x"},
        {"remaining versions of the matrix\n```\nx\n```", "strategies/strategy_ema_rsi_atr.tdsl", "x"},
        // A block never closed runs to the end; a second block is ignored.
        {"```\na\n\nb", "strategies/strategy_" , ""},
        {"```\n\nfirst\n```\n```\nsecond\n```", "", "first"},
    };
    for (const Case& c : cases) {
        const auto [path, content] = created(c.reply);
        if (c.path.ends_with("_")) {
            EXPECT_TRUE(RE2::FullMatch(path, "strategies/strategy_[0-9]{8}_[0-9]{6}\\.tdsl")) << path;
            EXPECT_EQ(content, "a\n\nb");
            continue;
        }
        if (!c.path.empty()) {
            EXPECT_EQ(path, c.path) << c.reply;
        }
        EXPECT_EQ(content, c.content) << c.reply;
    }
}

TEST_F(StrategyFiles, CodeWithoutFences) {
    const std::string long_line = "    plot(ta.sma(close, 10) + ta.sma(close, 20) + ta.sma(close, 30) + ta.sma(close, 40) + 1)";
    const std::string reply = "Try this:\n// my comment\nstrategy(\"X\")\na = 1\n\n" + long_line +
                              "\n\n    strategy.entry(\"L\", strategy.long)\n";
    // From the first line that starts with "strategy" (the comment above is
    // skipped) to the first empty line after more than 100 bytes; an empty
    // line before that is taken.
    EXPECT_EQ(created(reply).second, "strategy(\"X\")\na = 1\n\n" + long_line + "\n");
    EXPECT_EQ(created("indicator x\n\ny").second, "indicator x\n\ny\n");
}

TEST_F(StrategyFiles, NoCodeOrABadNameGivesNothing) {
    LogCapture log;
    EXPECT_TRUE(extract("Save the file as \"rsi.pine\" when you are ready.").empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"⚠️ Failed to extract filename or content",
                                                     "⚠️ Filename: 'rsi.pine'", "⚠️ Content length: 0"}));
    // A name outside its folder saves nothing, and the answer says so.
    for (const std::string name : {"C:/x.pine", "../x.pine", "a/../x.pine", "/etc/x.pine", "\\\\server\\x.pine"}) {
        const auto actions = extract("```\ncode\n```\nsave file \"" + name + "\"");
        ASSERT_EQ(actions.size(), 1u) << name;
        const auto* said = std::get_if<ai::AIAction::ShowMessage>(&actions[0].value);
        ASSERT_NE(said, nullptr) << name;
        EXPECT_EQ(said->message,
                  "❌ Not saved: the file name \"" + name + "\" does not name a file inside the strategies folder");
    }
}

// Each block under the name that introduces it, in the reply's order; a
// later block no name introduces is an example and is not saved, and a
// block whose name is refused is said not saved while the others are.
TEST_F(StrategyFiles, EveryNamedBlockUnderItsOwnName) {
    const auto files = [this](const std::string& reply) {
        std::vector<std::string> out;
        for (const auto& action : extract(reply)) {
            if (const auto* file = std::get_if<ai::AIAction::CreateFile>(&action.value))
                out.push_back(fs::relative(file->path, root()).string() + "=" + file->content);
            else
                out.push_back(std::get<ai::AIAction::ShowMessage>(action.value).message);
        }
        return out;
    };
    using Files = std::vector<std::string>;
    EXPECT_EQ(files("Create the file \"ema_cross.pine\":\n```pine\nA\n```\nThen create the file "
                    "\"rsi_filter.pine\":\n```pine\nB\n```\n"),
              (Files{"strategies/ema_cross.pine=A", "strategies/rsi_filter.pine=B"}));
    // The first block is the reply's code even unnamed; the later one is named after it.
    const Files unnamed_first = files("```\nA\n```\nUse it like this:\n```\nB\n```\nsave it as \"a.pine\".");
    ASSERT_EQ(unnamed_first.size(), 2u);
    EXPECT_TRUE(RE2::FullMatch(unnamed_first[0], "strategies/strategy_[0-9]{8}_[0-9]{6}\\.tdsl=A")) << unnamed_first[0];
    EXPECT_EQ(unnamed_first[1], "strategies/a.pine=B");
    EXPECT_EQ(files("Save the file as \"one.pine\":\n```\nA\n```\nAn example:\n```\nx = 1\n```\nAs the old file b.pine did."),
              (Files{"strategies/one.pine=A"}));
    EXPECT_EQ(files("Save the file as \"../one.pine\":\n```\nA\n```\nSave the file as \"indicator_two.pine\":\n```\nB\n```"),
              (Files{"❌ Not saved: the file name \"../one.pine\" does not name a file inside the strategies folder",
                     "indicators/indicator_two.pine=B"}));
}

// The name is the reply's: the writer, not the extraction, steps past an
// existing file, so the extraction leaves the disk as it was.
TEST_F(StrategyFiles, TheNameIsTheRepliesEvenWhenTaken) {
    const std::string reply = "```\nnew code\n```\nSave file \"rsi_indicator.pine\"";
    write_file(root() / "indicators" / "rsi_indicator.pine", "mine");
    EXPECT_EQ(created(reply).first, "indicators/rsi_indicator.pine");
    EXPECT_EQ(read_file(root() / "indicators" / "rsi_indicator.pine"), "mine");
}

TEST(SuggestFileName, WordsOrTheTime) {
    EXPECT_EQ(ai::suggest_file_name("strategy", "tdsl", "simple moving average and exponential moving average"),
              "strategy_sma_ema.tdsl");
    EXPECT_EQ(ai::suggest_file_name("indicator", "pine", "macd bollinger stochastic unique scalping trend"),
              "indicator_macd_bollinger_stochastic_unique_scalping_trend.pine");
    EXPECT_TRUE(RE2::FullMatch(ai::suggest_file_name("bot", "tdsl", "nothing here"), "bot_20[0-9]{6}_[0-9]{6}\\.tdsl"));
}

}  // namespace
}  // namespace quintavo::testing
