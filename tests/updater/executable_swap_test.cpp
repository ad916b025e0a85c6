// The swap of the executable on real files in a folder of the test's own,
// and the launch of real programs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.h"
#include "updater/executable_swap.h"

namespace quintavo::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

struct InstallFolder {
    testing::TempHome home;
    fs::path folder = home.root() / "install";
    std::string update = "new version";

    ProgramFiles files(std::string_view running_name = kProgramFileName) const {
        return ProgramFiles{folder / running_name, folder};
    }
    void place(std::string_view name, std::string_view text, fs::perms mode = fs::perms(0755)) const {
        write_file(folder / name, text);
        fs::permissions(folder / name, mode);
    }
    bool has(std::string_view name) const { return fs::exists(fs::symlink_status(folder / name)); }
    // The names in the folder, a swap's temporary files among them.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string text(std::string_view name) const { return read_file(folder / name); }
};

bool executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

TEST(ExecutableSwap, TheNewVersionTakesTheProgramNameAndEarlierOldAndBackupAreReplaced) {
    InstallFolder f;
    f.place("quintavo", "old version");
    f.place("quintavo.old", "older leftover");
    f.place("quintavo.backup", "older backup");
    ::umask(077);  // the new program is executable whatever the umask
    auto swapped = swap_in_update(f.files(), f.update, KeepBackup::Yes);
    ::umask(022);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(f.text("quintavo"), "new version");
    EXPECT_TRUE(executable(f.folder / "quintavo"));
    EXPECT_EQ(f.text("quintavo.old"), "old version");
    EXPECT_EQ(f.text("quintavo.backup"), "old version");
    EXPECT_TRUE(executable(f.folder / "quintavo.backup"));
    // Nothing of the temporary writes is left beside the program.
    EXPECT_EQ(f.names(), (std::vector<std::string>{"quintavo", "quintavo.backup", "quintavo.old"}));
}

TEST(ExecutableSwap, WithoutBackupNoBackupIsWritten) {
    InstallFolder f;
    f.place("quintavo", "old version");

    ASSERT_TRUE(swap_in_update(f.files(), f.update, KeepBackup::No));
    EXPECT_EQ(f.text("quintavo"), "new version");
    EXPECT_EQ(f.text("quintavo.old"), "old version");
    EXPECT_FALSE(f.has("quintavo.backup"));
}

TEST(ExecutableSwap, ARunningFileOfAnotherNameBecomesOldAndTheNewOneIsStillTheProgramName) {
    InstallFolder f;
    f.place("quintavo-dev", "old version");

    ASSERT_TRUE(swap_in_update(f.files("quintavo-dev"), f.update, KeepBackup::Yes));
    EXPECT_FALSE(f.has("quintavo-dev"));
    EXPECT_EQ(f.text("quintavo"), "new version");
    EXPECT_EQ(f.text("quintavo.old"), "old version");
    EXPECT_EQ(f.text("quintavo.backup"), "old version");
}

TEST(ExecutableSwap, ARunningPathThatIsGoneIsNeitherMovedNorBackedUp) {
    InstallFolder f;
    fs::create_directories(f.folder);

    ASSERT_TRUE(swap_in_update(f.files(), f.update, KeepBackup::Yes));
    EXPECT_EQ(f.text("quintavo"), "new version");
    EXPECT_FALSE(f.has("quintavo.old"));
    EXPECT_FALSE(f.has("quintavo.backup"));
}

// Whatever step fails, "quintavo" is as it was and no temporary file stays.
TEST(ExecutableSwap, AFailedStepLeavesTheProgramAsItWas) {
    struct Case {
        std::string name;
        std::string running;
        std::string in_the_way;  // a folder of that name makes the step fail
        std::string error;
    };
    const std::vector<Case> cases = {
        {"keeping the old file", "quintavo", "quintavo.old", "Failed to rename current exe: Is a directory"},
        {"the backup", "quintavo-dev", "quintavo.backup", "Failed to create backup: Is a directory"},
        {"the new file's rename", "quintavo-dev", "quintavo", "Failed to copy new exe: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFolder f;
        f.place(c.running, "old version");
        write_file(f.folder / c.in_the_way / "inside", "a folder in the way");

        auto swapped = swap_in_update(f.files(c.running), f.update, KeepBackup::Yes);
        ASSERT_FALSE(swapped);
        EXPECT_EQ(swapped.error(), c.error);
        EXPECT_EQ(f.text(c.running), "old version");
        for (const auto& name : f.names()) EXPECT_FALSE(name.starts_with(kSwapTempPrefix)) << name;
    }
}

TEST(ExecutableSwap, AFileThatCannotBeWrittenBesideTheProgramChangesNothing) {
    InstallFolder f;
    f.place("quintavo", "old version");
    auto swapped = swap_in_update(ProgramFiles{f.folder / "quintavo", f.folder / "missing"}, f.update, KeepBackup::Yes);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "Failed to copy new exe: No such file or directory");
    EXPECT_EQ(f.names(), std::vector<std::string>{"quintavo"});
}

// The leftover removal never takes the only program: ".old" goes only when
// "quintavo" is there, and at start not when it is the running file.
TEST(ExecutableSwap, TheLeftoverRemovalKeepsTheOnlyProgram) {
    struct Case {
        std::string name;
        std::vector<std::string> present;
        std::string running;
        std::vector<std::string> after;
    };
    const std::string temp = std::string(kSwapTempPrefix) + "killed";
    const std::vector<Case> cases = {
        {"after an update", {"quintavo", "quintavo.old"}, "quintavo", {"quintavo"}},
        {"only the old file", {"quintavo.old"}, "quintavo", {"quintavo.old"}},
        {"started from the old file", {"quintavo", "quintavo.old"}, "quintavo.old", {"quintavo", "quintavo.old"}},
        {"a killed swap's file", {"quintavo", temp}, "quintavo", {"quintavo"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallFolder f;
        for (const auto& name : c.present) f.place(name, name);
        remove_leftovers(f.files(c.running));
        EXPECT_EQ(f.names(), c.after);
    }
    InstallFolder f;
    f.place("quintavo.old", "the only program");
    EXPECT_TRUE(remove_old_program(f.files()));
    EXPECT_TRUE(f.has("quintavo.old"));
}

TEST(SwapLock, OneHolderAtATime) {
    InstallFolder f;
    f.place("quintavo", "program");
    {
        auto first = SwapLock::take(f.files());
        ASSERT_TRUE(first) << first.error();
        auto second = SwapLock::take(f.files());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "Another update is being applied");
    }
    EXPECT_TRUE(SwapLock::take(f.files()));
}

TEST(ExecutableSwap, AfterAFailedLaunchTheOldProgramIsBackAndRemovingOldIsQuietWhenItIsGone) {
    InstallFolder f;
    f.place("quintavo", "new version");
    f.place("quintavo.old", "old version");

    put_old_program_back(f.files());
    EXPECT_EQ(f.text("quintavo"), "old version");
    EXPECT_FALSE(f.has("quintavo.old"));

    // Without ".old" nothing is taken away.
    put_old_program_back(f.files());
    EXPECT_EQ(f.text("quintavo"), "old version");
    EXPECT_TRUE(remove_old_program(f.files()));

    f.place("quintavo.old", "old version");
    EXPECT_TRUE(remove_old_program(f.files()));
    EXPECT_FALSE(f.has("quintavo.old"));
}

bool wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path) && !read_file(path).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ExecutableLaunch, TheProgramRunsWithoutArgumentsInTheInheritedFolderAndEnvironment) {
    InstallFolder f;
    const fs::path report = f.home.root() / "report";
    ::setenv("QUINTAVO_LAUNCH_REPORT", report.c_str(), 1);
    f.place("quintavo", "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$#\" \"$(pwd)\" \"$HOME\" > \"$QUINTAVO_LAUNCH_REPORT\"\n");

    const fs::path before = fs::current_path();
    fs::current_path(f.home.root());
    auto launched = launch_program(f.folder / "quintavo");
    fs::current_path(before);
    ::unsetenv("QUINTAVO_LAUNCH_REPORT");
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(wait_for_file(report));
    EXPECT_EQ(read_file(report), "0|" + f.home.root().string() + "|" + f.home.root().string() + "\n");
}

TEST(ExecutableLaunch, AProgramThatCannotRunIsAFailureWithTheSystemsReason) {
    InstallFolder f;
    f.place("missing-interpreter", "#!/nonexistent/sh\nexit 0\n");
    f.place("not-executable", "#!/bin/sh\nexit 0\n", fs::perms(0644));
    struct Case {
        fs::path program;
        std::string reason;
    };
    for (const Case& c : {Case{f.folder / "missing-interpreter", "No such file or directory"},
                          Case{f.folder / "not-executable", "Permission denied"},
                          Case{f.folder / "absent", "No such file or directory"}}) {
        auto launched = launch_program(c.program);
        ASSERT_FALSE(launched) << c.program;
        EXPECT_EQ(launched.error(), c.reason) << c.program;
    }
}

}  // namespace
}  // namespace quintavo::updater
