#include "platform/child_process.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace quintavo::platform {
namespace {

TEST(ChildProcess, CapturesBothOutputsAndTheExitCode) {
    testing::TempHome home;
    ProcessRequest request{"/bin/sh",
                           {"-c", "printf 'out:%s' \"$QV_VALUE\"; printf 'err:%s' \"$(pwd)\" >&2; exit 3"},
                           home.tmp(),
                           {{"QV_VALUE", "a b; $(not run)"}}};
    auto out = run_process(request);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(out->stdout_text, "out:a b; $(not run)");
    EXPECT_EQ(out->stderr_text, "err:" + home.tmp().string());
    EXPECT_FALSE(out->timed_out);
}

TEST(ChildProcess, ArgumentsAreNeverInterpretedByAShell) {
    auto out = run_process({"printf", {"%s|", "a b", "$(echo no)", ";", "*"}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "a b|$(echo no)|;|*|");
}

TEST(ChildProcess, StandardInputIsClosed) {
    auto out = run_process({"/bin/cat", {}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stdout_text, "");
}

TEST(ChildProcess, ATimeOutKillsTheChildAndItsChildren) {
    auto out = run_process({"/bin/sh", {"-c", "sleep 30 & sleep 30"}, {}, {}, std::chrono::milliseconds(200)});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->signal, SIGKILL);
}

// A child that closes both outputs is still bound by the time-out: it is
// killed and reaped, not waited for until it ends by itself.
TEST(ChildProcess, ATimeOutHoldsAfterTheChildClosesItsOutputs) {
    testing::TempHome home;
    const auto pid_file = home.tmp() / "child.pid";
    const auto started = std::chrono::steady_clock::now();
    auto out = run_process({"/bin/sh",
                            {"-c", "echo $$ > \"$1\"; exec >&- 2>&-; exec sleep 30", "sh", pid_file.string()},
                            {},
                            {},
                            std::chrono::milliseconds(500)});
    ASSERT_TRUE(out) << out.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->signal, SIGKILL);

    const pid_t child = std::stoi(testing::read_file(pid_file));
    EXPECT_EQ(::kill(child, 0), -1) << "the child is still there";
    EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, AMissingProgramIsAnError) {
    auto out = run_process({"/nonexistent/program", {}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "No such file or directory");
}

}  // namespace
}  // namespace quintavo::platform
