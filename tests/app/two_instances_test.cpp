// Two real starts of the program on an X server of the test's own: the
// second finds the first one's window, brings it to the front and exits 0.
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop_windows.h"
#include "support/ipc_client.h"
#include "support/temp_home.h"
#include "support/window_search_support.h"

namespace quintavo {
namespace {

using Clock = std::chrono::steady_clock;

class TwoInstances : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.ok()) GTEST_SKIP() << "no private X server: " << display_.error();
        const char* old = std::getenv("DISPLAY");
        saved_display_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("DISPLAY", display_.name().c_str(), 1);
    }
    void TearDown() override {
        if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }

    // Waits until a window titled "Quintavo" is on the display, giving up at
    // once when `owner` ends. The bound is generous: the first WebKit start
    // on a new machine can take long.
    std::optional<platform::DesktopWindows::Handle> wait_for_window(testing::ProgramProcess& owner,
                                                                    std::chrono::seconds patience = std::chrono::seconds(60)) {
        platform::DesktopWindows desktop(display_.name());
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline && owner.running()) {
            seen_.clear();
            for (auto w : desktop.top_level_windows()) {
                seen_ += "'" + desktop.title(w) + "' ";
                if (desktop.title(w) == "Quintavo") return w;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    testing::TempHome home_;
    testing::PrivateDisplay display_;
    std::optional<std::string> saved_display_;
    std::string seen_;  // the titles on the display at the last look
};

TEST_F(TwoInstances, TheSecondStartRaisesTheFirstWindowAndExitsWithZero) {
    testing::ProgramProcess first(testing::program_path(), {}, home_.root());
    auto window = wait_for_window(first);
    ASSERT_TRUE(window) << "windows: " << seen_ << "\n" << first.output();

    testing::ProgramProcess second(testing::program_path(), {}, home_.root());
    ASSERT_EQ(second.wait(std::chrono::seconds(20)), 0) << second.output();
    const std::string out = second.output();
    EXPECT_NE(out.find("🔍 Searching for existing Quintavo window to bring to front...\n"
                       "👀 Looking for windows containing: [\"Quintavo\", \"quintavo\", \"Quin\"]\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("✅ Found matching window: 'Quintavo' (searching for 'Quintavo')\n"), std::string::npos) << out;
    EXPECT_NE(out.find("✅ Successfully brought window to front (attempt 1)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("❌ No matching Quintavo window found"), std::string::npos) << out;
    EXPECT_EQ(out.find("Trading platform initialized"), std::string::npos) << out;

    // The first instance is undisturbed and still shows its window.
    EXPECT_TRUE(wait_for_window(first)) << "windows: " << seen_ << "\n" << first.output();
    EXPECT_TRUE(first.running()) << first.output();
    EXPECT_NE(first.output().find("Trading platform initialized: true\n"), std::string::npos);
}

TEST_F(TwoInstances, WithoutAMatchingWindowTheSecondStartSaysSoAndExitsWithZero) {
    // A headless first instance holds the lock but shows no window.
    const auto socket = home_.root() / "q.sock";
    testing::ProgramProcess first(testing::program_path(), {"--headless", "--ipc", socket.string()}, home_.root());
    ASSERT_TRUE(testing::IpcClient::connect(socket)) << first.output();

    testing::ProgramProcess second(testing::program_path(), {}, home_.root());
    ASSERT_EQ(second.wait(std::chrono::seconds(20)), 0) << second.output();
    EXPECT_NE(second.output().find("❌ No matching Quintavo window found to bring to front\n"), std::string::npos)
        << second.output();
}

// The same private display, one start, ended by a termination request or
// by a hang-up of the terminal or session that started it.
class WindowedProgram : public TwoInstances, public ::testing::WithParamInterface<int> {};

TEST_P(WindowedProgram, TheSignalEndsItLikeClosingTheWindow) {
    testing::ProgramProcess program(testing::program_path(), {}, home_.root());
    ASSERT_TRUE(wait_for_window(program)) << "windows: " << seen_ << "\n" << program.output();
    program.terminate(GetParam());
    // 0, not death by the signal: the loop ended and the orderly exit ran.
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowedProgram, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sighup"; });

}  // namespace
}  // namespace quintavo
