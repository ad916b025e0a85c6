#include "platform/single_instance.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::platform {
namespace {
namespace fs = std::filesystem;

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
    quintavo::testing::LogCapture log;

    ASSERT_EQ(ensure_single_instance(), InstanceCheck::Owner);
    EXPECT_TRUE(std::filesystem::exists(home.root() / "runtime" / "Global_QuintavoMainAppMutex_v2.lock"));
    EXPECT_EQ(check_in_child(), InstanceCheck::AnotherRunning);

    release_single_instance_mutex();
    release_single_instance_mutex();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"🔓 Releasing single instance mutex before restart..."});
    EXPECT_EQ(check_in_child(), InstanceCheck::Owner);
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

const std::string kLockName = "Global_QuintavoMainAppMutex_v2.lock";

fs::path private_temp_folder(const testing::TempHome& home) {
    return home.tmp() / ("quintavo-runtime-" + std::to_string(::getuid()));
}

fs::path private_data_folder(const testing::TempHome& home) { return home.local_data() / "Quintavo" / "runtime"; }

void make_folder(const fs::path& path, fs::perms mode) {
    fs::create_directories(path);
    fs::permissions(path, mode, fs::perm_options::replace);
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

bool is_there(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string passed_over(const fs::path& folder, std::string_view why) {
    return fmt::format("⚠️ Single instance: not using {} for the lock: {}", folder.string(), why);
}

// A runtime folder that someone else could enter, replace or own could hold
// another user's lock: it is passed over for the private folder under the
// temporary folder, and left exactly as it was.
TEST(SingleInstance, ARuntimeFolderOthersCouldUseIsPassedOverAndLeftAsItWas) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string why;
    };
    std::vector<Case> cases = {
        {"open to everyone", [](const fs::path& p) { make_folder(p, fs::perms::all); },
         "other users have access (mode 0777)"},
        {"open to its group",
         [](const fs::path& p) { make_folder(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec); },
         "other users have access (mode 0750)"},
        {"a link to a private folder",
         [](const fs::path& p) {
             make_folder(p.parent_path() / "target", fs::perms::owner_all);
             fs::create_directory_symlink(p.parent_path() / "target", p);
         },
         "it is a symbolic link"},
        {"a file", [](const fs::path& p) { testing::write_file(p, "x"); }, "it is not a folder"},
    };
    // Only root can make a folder that belongs to another user; as anyone
    // else the owner check is not exercised here.
    if (::getuid() == 0) {
        cases.push_back({"another user's",
                         [](const fs::path& p) {
                             make_folder(p, fs::perms::owner_all);
                             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                         },
                         "it belongs to another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempHome home;
        const fs::path session = home.root() / "session";
        c.make(session);
        ::setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
        const fs::perms before = mode_of(session);
        struct stat owner_before {};
        ::lstat(session.c_str(), &owner_before);

        quintavo::testing::LogCapture log;
        ASSERT_EQ(ensure_single_instance(), InstanceCheck::Owner);
        EXPECT_EQ(log.lines(), std::vector<std::string>{passed_over(session, c.why)});
        EXPECT_TRUE(is_there(private_temp_folder(home) / kLockName));
        EXPECT_FALSE(is_there(session / kLockName));
        EXPECT_EQ(mode_of(session), before);
        struct stat owner_after {};
        ::lstat(session.c_str(), &owner_after);
        EXPECT_EQ(owner_after.st_uid, owner_before.st_uid);
        release_single_instance_mutex();
    }
}

// The folder under the temporary folder may have been made by someone else
// first: then the lock goes to a private folder in the user's own data, and
// a second start makes the same choice.
TEST(SingleInstance, ATakenTempFolderIsPassedOverForOneInTheUsersData) {
    testing::TempHome home;
    ::unsetenv("XDG_RUNTIME_DIR");
    make_folder(private_temp_folder(home), fs::perms::all);

    quintavo::testing::LogCapture log;
    ASSERT_EQ(ensure_single_instance(), InstanceCheck::Owner);
    EXPECT_EQ(log.lines(), std::vector<std::string>{passed_over(private_temp_folder(home),
                                                                "other users have access (mode 0777)")});
    EXPECT_TRUE(is_there(private_data_folder(home) / kLockName));
    EXPECT_EQ(mode_of(private_data_folder(home)), fs::perms::owner_all);
    EXPECT_FALSE(is_there(private_temp_folder(home) / kLockName));
    EXPECT_EQ(mode_of(private_temp_folder(home)), fs::perms::all);
    EXPECT_EQ(check_in_child(), InstanceCheck::AnotherRunning);
    release_single_instance_mutex();
}

TEST(SingleInstance, WithNoPrivateFolderTheCheckFailsWithALine) {
    testing::TempHome home;
    const fs::path session = home.root() / "session";
    make_folder(session, fs::perms::all);
    ::setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
    make_folder(private_temp_folder(home), fs::perms::all);
    make_folder(private_data_folder(home), fs::perms::owner_all | fs::perms::others_exec);

    quintavo::testing::LogCapture log;
    EXPECT_EQ(ensure_single_instance(), InstanceCheck::Failed);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             passed_over(session, "other users have access (mode 0777)"),
                             passed_over(private_temp_folder(home), "other users have access (mode 0777)"),
                             passed_over(private_data_folder(home), "other users have access (mode 0701)"),
                             "❌ Single instance: no private folder for the lock, not starting",
                         }));
}

// Not followed even where it points nowhere: opening it would create the
// file it names and lock that.
TEST(SingleInstance, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    testing::TempHome home;
    const fs::path lock = home.root() / "runtime" / kLockName;
    fs::create_symlink(home.root() / "elsewhere.lock", lock);

    quintavo::testing::LogCapture log;
    EXPECT_EQ(ensure_single_instance(), InstanceCheck::Failed);
    EXPECT_FALSE(is_there(home.root() / "elsewhere.lock"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                             "❌ Single instance: cannot open the lock {}: Too many levels of symbolic links",
                             lock.string())});
}

}  // namespace
}  // namespace quintavo::platform
