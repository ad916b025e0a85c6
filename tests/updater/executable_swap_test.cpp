// The swap of the executable on real files in a folder of the test's own,
// and the launch of real programs.
#include <chrono>
#include <filesystem>
#include <thread>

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
    fs::path update = home.tmp() / "Quintavo-0.1.34-update.exe";

    ProgramFiles files(std::string_view running_name = kProgramFileName) const {
        return ProgramFiles{folder / running_name, folder};
    }
    void place(std::string_view name, std::string_view text, fs::perms mode = fs::perms(0755)) const {
        write_file(folder / name, text);
        fs::permissions(folder / name, mode);
    }
    bool has(std::string_view name) const { return fs::exists(fs::symlink_status(folder / name)); }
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
    write_file(f.update, "new version");

    ASSERT_TRUE(swap_in_update(f.files(), f.update, KeepBackup::Yes));
    EXPECT_EQ(f.text("quintavo"), "new version");
    EXPECT_TRUE(executable(f.folder / "quintavo"));
    EXPECT_EQ(f.text("quintavo.old"), "old version");
    EXPECT_EQ(f.text("quintavo.backup"), "old version");
    EXPECT_TRUE(executable(f.folder / "quintavo.backup"));
    EXPECT_EQ(read_file(f.update), "new version");  // the download is the caller's to remove
    // Nothing of the temporary writes is left beside the program.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.folder)) ++entries;
    EXPECT_EQ(entries, 3u);
}

TEST(ExecutableSwap, WithoutBackupNoBackupIsWritten) {
    InstallFolder f;
    f.place("quintavo", "old version");
    write_file(f.update, "new version");

    ASSERT_TRUE(swap_in_update(f.files(), f.update, KeepBackup::No));
    EXPECT_EQ(f.text("quintavo"), "new version");
    EXPECT_EQ(f.text("quintavo.old"), "old version");
    EXPECT_FALSE(f.has("quintavo.backup"));
}

TEST(ExecutableSwap, ARunningFileOfAnotherNameBecomesOldAndTheNewOneIsStillTheProgramName) {
    InstallFolder f;
    f.place("quintavo-dev", "old version");
    write_file(f.update, "new version");

    ASSERT_TRUE(swap_in_update(f.files("quintavo-dev"), f.update, KeepBackup::Yes));
    EXPECT_FALSE(f.has("quintavo-dev"));
    EXPECT_EQ(f.text("quintavo"), "new version");
    EXPECT_EQ(f.text("quintavo.old"), "old version");
    EXPECT_EQ(f.text("quintavo.backup"), "old version");
}

TEST(ExecutableSwap, ARunningPathThatIsGoneIsNeitherMovedNorBackedUp) {
    InstallFolder f;
    fs::create_directories(f.folder);
    write_file(f.update, "new version");

    ASSERT_TRUE(swap_in_update(f.files(), f.update, KeepBackup::Yes));
    EXPECT_EQ(f.text("quintavo"), "new version");
    EXPECT_FALSE(f.has("quintavo.old"));
    EXPECT_FALSE(f.has("quintavo.backup"));
}

TEST(ExecutableSwap, AFailedMoveChangesNothing) {
    InstallFolder f;
    f.place("quintavo", "old version");
    write_file(f.folder / "quintavo.old" / "inside", "a folder in the way");
    write_file(f.update, "new version");

    auto swapped = swap_in_update(f.files(), f.update, KeepBackup::Yes);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().rfind("Failed to rename current exe: ", 0), 0u) << swapped.error();
    EXPECT_EQ(f.text("quintavo"), "old version");
    EXPECT_FALSE(f.has("quintavo.backup"));
}

TEST(ExecutableSwap, AFailedBackupPutsTheRunningFileBackUnderItsOwnName) {
    InstallFolder f;
    f.place("quintavo-dev", "old version");
    write_file(f.folder / "quintavo.backup" / "inside", "a folder in the way");
    write_file(f.update, "new version");

    auto swapped = swap_in_update(f.files("quintavo-dev"), f.update, KeepBackup::Yes);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().rfind("Failed to create backup: ", 0), 0u) << swapped.error();
    EXPECT_EQ(f.text("quintavo-dev"), "old version");
    EXPECT_FALSE(f.has("quintavo.old"));
    EXPECT_FALSE(f.has("quintavo"));
}

TEST(ExecutableSwap, AFailedCopyPutsOldBackUnderTheProgramNameEvenForAnotherRunningName) {
    InstallFolder f;
    f.place("quintavo-dev", "old version");
    const fs::path missing = f.home.tmp() / "gone.exe";

    auto swapped = swap_in_update(f.files("quintavo-dev"), missing, KeepBackup::Yes);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "Failed to copy new exe: No such file or directory");
    EXPECT_EQ(f.text("quintavo"), "old version");
    EXPECT_FALSE(f.has("quintavo.old"));
    EXPECT_FALSE(f.has("quintavo-dev"));
    EXPECT_EQ(f.text("quintavo.backup"), "old version");  // the backup stays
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
