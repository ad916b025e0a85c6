// Actions carried out on the host: the four file actions inside the
// workspace root only, new code under a name of its own, the others a log
// line at most; a failed action never stops the ones after it.
#include "ai/integration/actions.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::testing {
namespace {

namespace fs = std::filesystem;
using A = ai::AIAction;

class Actions : public ::testing::Test {
protected:
    Actions() { fs::create_directories(root()); }
    fs::path root() const { return home_.documents() / "Quintavo" / "trading"; }
    bool run(A::Value action) { return async::block_on(runtime_, ai::execute_action(A{std::move(action)})).has_value(); }

    TempHome home_;
    async::Runtime runtime_{1};
};

TEST_F(Actions, FileActionsInTheWorkspace) {
    const std::string nested = "strategies/deep/new.pine";
    // EditFile creates no folders; CreateFile does.
    EXPECT_FALSE(run(A::EditFile{nested, "x"}));
    EXPECT_FALSE(fs::exists(root() / "strategies"));
    EXPECT_TRUE(run(A::CreateFile{nested, "first"}));
    EXPECT_EQ(read_file(root() / nested), "first");
    // Both replace the whole content; an absolute path inside the root is accepted.
    EXPECT_TRUE(run(A::CreateFile{(root() / nested).string(), "2"}));
    EXPECT_EQ(read_file(root() / nested), "2");
    EXPECT_TRUE(run(A::EditFile{"strategies\\deep\\new.pine", "third"}));
    EXPECT_EQ(read_file(root() / nested), "third");

    EXPECT_TRUE(run(A::ReadFile{nested}));
    EXPECT_FALSE(run(A::ReadFile{"missing.txt"}));
    write_file(root() / "bad.txt", std::string("\xc3\x28", 2));
    EXPECT_FALSE(run(A::ReadFile{"bad.txt"}));

    EXPECT_FALSE(run(A::DeleteFile{"strategies/deep"}));  // a folder
    EXPECT_TRUE(fs::exists(root() / "strategies" / "deep"));
    EXPECT_TRUE(run(A::DeleteFile{nested}));
    EXPECT_FALSE(fs::exists(root() / nested));
    EXPECT_FALSE(run(A::DeleteFile{nested}));  // gone for good, not in a trash
}

TEST_F(Actions, PathsOutsideTheRootAreRefusedBeforeAnyDiskAccess) {
    write_file(home_.root() / "outside.txt", "keep");
    const std::string outside = (home_.root() / "outside.txt").string();
    for (const std::string& path : {std::string("../../outside.txt"), std::string("a/../../../outside.txt"), outside,
                                    (root() / ".." / ".." / "outside.txt").string()}) {
        EXPECT_FALSE(run(A::CreateFile{path, "x"})) << path;
        EXPECT_FALSE(run(A::EditFile{path, "x"})) << path;
        EXPECT_FALSE(run(A::ReadFile{path})) << path;
        EXPECT_FALSE(run(A::DeleteFile{path})) << path;
    }
    EXPECT_FALSE(run(A::CreateFile{"../escape/new.txt", "x"}));
    EXPECT_FALSE(fs::exists(home_.documents() / "Quintavo" / "escape"));
    EXPECT_EQ(read_file(home_.root() / "outside.txt"), "keep");
}

TEST_F(Actions, OtherActionsOnlyLog) {
    LogCapture log;
    EXPECT_TRUE(run(A::PlaceOrder{"BTCUSDT", "buy", 0.5, "market"}));
    EXPECT_TRUE(run(A::PlaceOrder{"EURUSD", "sell", 2.0, "limit"}));
    EXPECT_TRUE(run(A::AnalyzeChart{"BTCUSDT", "1h"}));
    EXPECT_TRUE(run(A::RunBacktest{"s.rs", {{"a", "1"}, {"b", "2"}}}));
    EXPECT_TRUE(run(A::UpdateUI{"panel", "{}"}));
    EXPECT_TRUE(run(A::StreamResponse{"chunk"}));
    EXPECT_TRUE(run(A::ShowMessage{"hello"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "📈 Placing market order: buy 0.5 @ BTCUSDT",
                               "📈 Placing limit order: sell 2 @ EURUSD",
                               "📊 Analyzing chart: BTCUSDT on 1h",
                               "⚡ Running backtest: s.rs with 2 parameters",
                               "🖥️ Updating UI component: panel with data: {}",
                               "📡 Streaming response chunk: chunk",
                           }));
}

TEST_F(Actions, CreateFileReportsAFolderItCannotMake) {
    write_file(root() / "strategies", "a file where a folder should be");
    LogCapture log;
    EXPECT_FALSE(run(A::CreateFile{"strategies/x.pine", "x"}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("⚠️ Failed to create directory structure: ")) << log.lines()[0];
}

// New code never replaces a file: each name is created exclusively, and
// only "exists" moves on to the next one.
TEST_F(Actions, NewFilesTakeTheFirstFreeName) {
    const auto create = [this](const fs::path& path, std::string content) {
        return async::block_on(runtime_, ai::create_new_file(A::CreateFile{path.string(), std::move(content)}));
    };
    const fs::path first = root() / "indicators" / "rsi_indicator.pine";
    auto made = create(first, "one");  // missing folders are made
    ASSERT_TRUE(made) << made.error().reason;
    EXPECT_EQ(*made, first.string());
    write_file(root() / "indicators" / "rsi_indicator_2.pine", "mine");
    fs::create_directories(root() / "indicators" / "rsi_indicator_3.pine");  // a folder is taken too
    fs::create_symlink(root() / "nowhere", root() / "indicators" / "rsi_indicator_4.pine");  // and a dangling link
    made = create(first, "two");
    ASSERT_TRUE(made) << made.error().reason;
    EXPECT_EQ(*made, (root() / "indicators" / "rsi_indicator_5.pine").string());
    EXPECT_EQ(read_file(first), "one");
    EXPECT_EQ(read_file(root() / "indicators" / "rsi_indicator_2.pine"), "mine");
    EXPECT_EQ(read_file(*made), "two");
    EXPECT_FALSE(fs::exists(root() / "nowhere"));

    // Any other error fails at once with its text and the name it was met
    // on, whatever the later names.
    LogCapture log;
    const fs::path long_name = root() / "strategies" / (std::string(300, 'a') + ".pine");
    const auto too_long = create(long_name, "x");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().reason, "File name too long");
    EXPECT_EQ(too_long.error().path, long_name.string());
    EXPECT_TRUE(log.contains("⚠️ Failed to create file: File name too long"));
    write_file(root() / "strategies" / "a.pine", "a file");
    const auto under_a_file = create(root() / "strategies" / "a.pine" / "b.pine", "x");
    ASSERT_FALSE(under_a_file);
    EXPECT_TRUE(log.contains("⚠️ Failed to create directory structure: " + under_a_file.error().reason));
    EXPECT_FALSE(create("../outside.pine", "x"));
    EXPECT_FALSE(fs::exists(home_.documents() / "Quintavo" / "outside.pine"));
}

// A folder link leading out of the workspace takes neither a file nor a
// folder, for the model's new code and for a file action alike.
TEST_F(Actions, AFolderLinkedOutOfTheWorkspaceTakesNothing) {
    const fs::path outside = home_.root() / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root() / "strategies");
    LogCapture log;
    const auto made =
        async::block_on(runtime_, ai::create_new_file(A::CreateFile{"strategies/rsi.pine", "code"}));
    ASSERT_FALSE(made) << *made;
    EXPECT_NE(made.error().reason.find("leads out of the workspace"), std::string::npos) << made.error().reason;
    EXPECT_TRUE(log.contains("⚠️ Failed to create file: " + made.error().reason));
    EXPECT_FALSE(run(A::CreateFile{"strategies/sub/x.pine", "x"}));
    EXPECT_TRUE(fs::is_empty(outside));
}

// A failed action never fails the answer: each prints its line and the
// next runs; a failed file action's place in the answer says what could
// not be done to which file, and why.
TEST_F(Actions, FailedActionsOfOneAnswerEachPrintTheirLineAndSayWhy) {
    std::vector<A> actions = {A{A::ReadFile{"missing.txt"}}, A{A::DeleteFile{"missing.txt"}},
                              A{A::CreateFile{"strategies/after.pine", "written"}}, A{A::ShowMessage{"done"}}};
    LogCapture log;
    async::block_on(runtime_, ai::carry_out_actions(actions, false));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"❌ Action failed", "❌ Action failed"}));
    EXPECT_EQ(read_file(root() / "strategies" / "after.pine"), "written");
    ASSERT_EQ(actions.size(), 4u);
    const auto said = [&](std::size_t i) { return std::get<A::ShowMessage>(actions[i].value).message; };
    EXPECT_TRUE(said(0).starts_with("❌ Could not read file missing.txt: ")) << said(0);
    EXPECT_EQ(said(1), "❌ Could not delete file missing.txt: No such file");
    EXPECT_EQ(std::get<A::CreateFile>(actions[2].value).path, "strategies/after.pine");
    EXPECT_EQ(said(3), "done");
    // New code from a reply: the path in the answer becomes the one written.
    std::vector<A> code = {A{A::CreateFile{(root() / "strategies" / "after.pine").string(), "new"}}};
    async::block_on(runtime_, ai::carry_out_actions(code, true));
    EXPECT_EQ(std::get<A::CreateFile>(code[0].value).path, (root() / "strategies" / "after_2.pine").string());
    EXPECT_EQ(read_file(root() / "strategies" / "after.pine"), "written");
    // And a new file that cannot be made is not in the answer as made.
    std::vector<A> refused = {A{A::CreateFile{"../outside.pine", "x"}}};
    async::block_on(runtime_, ai::carry_out_actions(refused, true));
    EXPECT_TRUE(std::get<A::ShowMessage>(refused[0].value).message.starts_with("❌ Could not create file ../outside.pine: "))
        << std::get<A::ShowMessage>(refused[0].value).message;
}

}  // namespace
}  // namespace quintavo::testing
