#include "platform/single_instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/temp_home.h"

namespace quintavo::platform {
namespace {

// The check in a forked child, as a second start would do it.
InstanceCheck check_in_child() {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(static_cast<int>(ensure_single_instance()));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<InstanceCheck>(WEXITSTATUS(status));
}

TEST(SingleInstance, SecondProcessSeesTheFirstUntilItReleases) {
    testing::TempHome home;
    std::vector<std::string> lines;
    set_log_observer([&](std::string_view l) { lines.emplace_back(l); });

    ASSERT_EQ(ensure_single_instance(), InstanceCheck::Owner);
    EXPECT_EQ(check_in_child(), InstanceCheck::AnotherRunning);

    release_single_instance_mutex();
    release_single_instance_mutex();
    EXPECT_EQ(lines, std::vector<std::string>{"🔓 Releasing single instance mutex before restart..."});
    EXPECT_EQ(check_in_child(), InstanceCheck::Owner);
    set_log_observer({});
}

TEST(SingleInstance, ALockHeldByADeadProcessIsFree) {
    testing::TempHome home;
    const pid_t pid = ::fork();
    if (pid == 0) {
        (void)ensure_single_instance();
        ::_exit(9);  // dies holding it
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 9);
    EXPECT_EQ(ensure_single_instance(), InstanceCheck::Owner);
    release_single_instance_mutex();
}

TEST(SingleInstance, AnUnusableRuntimeFolderFailsTheCheck) {
    testing::TempHome home;
    testing::write_file(home.root() / "not-a-folder", "x");
    ::setenv("XDG_RUNTIME_DIR", (home.root() / "not-a-folder").c_str(), 1);
    EXPECT_EQ(ensure_single_instance(), InstanceCheck::Failed);
}

}  // namespace
}  // namespace quintavo::platform
