/*
 * Drives the plain file commands (create, exists, read, append, prepend, delete) through the
 * headless application and checks both the answer and what is left on disk. These commands take
 * paths outside the workspace too; the one form treated specially is a leading "Documents/", which
 * stands for the user's documents folder. Each test sets up a temporary home before the harness,
 * and error texts are mostly compared in full, so rewording a message breaks a test here.
 */
#include <csignal>
#include <filesystem>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ide_harness.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;

Json at(const fs::path& p) { return {{"path", p.string()}}; }
Json with(const fs::path& p, std::string content) { return {{"path", p.string()}, {"content", std::move(content)}}; }

TEST(PlainFiles, DocumentsPrefixIsExactAndEverythingElseIsUsedAsGiven) {
    TempHome home;
    IdeHarness h;
    // Drops the lines written so far, since the check below compares the whole list of lines.
    h.clear_lines();
    auto made = h.call("create_directory", {{"path", "Documents/logs/2024"}});
    EXPECT_EQ(made.value, true);
    EXPECT_TRUE(fs::is_directory(home.documents() / "logs/2024"));
    // The line names the resolved folder, not the "Documents/" text that was passed in.
    EXPECT_EQ(h.lines(), std::vector<std::string>{"🖥️ HOST: Creating directory: " + (home.documents() / "logs/2024").string()});

    // With nothing after the slash the prefix names the documents folder itself.
    EXPECT_EQ(h.call("file_exists", {{"path", "Documents/"}}).value, true);
    write_file(home.documents() / "notes.txt", "doc");
    EXPECT_EQ(h.call("read_file", {{"path", "Documents/notes.txt"}}).value, "doc");
    // Lower case or a backslash do not qualify: relative to the current folder.
    EXPECT_EQ(h.call("file_exists", {{"path", "documents/notes.txt"}}).value, false);
    // A backslash is an ordinary character in a POSIX file name, so this asks for one file whose
    // name contains it.
    EXPECT_EQ(h.call("file_exists", {{"path", "Documents\\notes.txt"}}).value, false);

    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("HOME");
    // With both variables unset there is no documents folder to resolve. The commands must then
    // fail with an error, and not fall back to a folder named "Documents" under the current one.
    for (const char* name : {"create_directory", "file_exists", "read_file", "delete_file"}) {
        auto r = h.call(name, {{"path", "Documents/x"}});
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, "Could not find Documents directory") << name;
    }
    EXPECT_EQ(h.call("append_to_file", {{"path", "Documents/x"}, {"content", "a"}}).value,
              "Could not find Documents directory");
}

TEST(PlainFiles, CreateDirectoryAndExistenceAndDeletion) {
    TempHome home;
    IdeHarness h;
    const fs::path file = home.root() / "f.txt";
    write_file(file, "x");
    h.clear_lines();
    // The answer is true although a regular file, not a folder, holds the name: something is there
    // already.
    EXPECT_EQ(h.call("create_directory", at(file)).value, true);
    EXPECT_TRUE(h.lines().empty()) << "nothing is made where something exists";
    // A folder cannot be made below a regular file, and that comes back as the value false.
    EXPECT_EQ(h.call("create_directory", at(file / "under")).value, false);
    EXPECT_EQ(h.call("file_exists", at(home.root())).value, true);
    EXPECT_EQ(h.call("file_exists", at(home.root() / "none")).value, false);
    fs::create_symlink(home.root() / "none", home.root() / "broken");
    // The existence check follows links, so a link whose target is missing counts as missing.
    EXPECT_EQ(h.call("file_exists", at(home.root() / "broken")).value, false);

    EXPECT_EQ(h.call("delete_file", at(home.root() / "none")).value, false);
    fs::create_directories(home.root() / "empty");
    // Even an empty folder is not deleted; the command removes files.
    EXPECT_EQ(h.call("delete_file", at(home.root() / "empty")).value, false);
    EXPECT_TRUE(fs::is_directory(home.root() / "empty"));
    EXPECT_EQ(h.call("delete_file", at(file)).value, true);
    EXPECT_FALSE(fs::exists(file));
}

TEST(PlainFiles, ReadAppendAndPrepend) {
    TempHome home;
    IdeHarness h;
    const fs::path log = home.root() / "a/b/log.txt";
    // The first append also makes the missing folders a and b, and the second adds to the end of
    // the same file.
    EXPECT_EQ(h.call("append_to_file", with(log, "a")).value, true);
    EXPECT_EQ(h.call("append_to_file", with(log, "b")).value, true);
    EXPECT_EQ(read_file(log), "ab");
    // Empty content still creates the file.
    EXPECT_EQ(h.call("append_to_file", with(home.root() / "empty.txt", "")).value, true);
    EXPECT_TRUE(fs::exists(home.root() / "empty.txt"));

    write_file(home.root() / "abc.txt", "abc");
    EXPECT_EQ(h.call("prepend_to_file", with(home.root() / "abc.txt", "x")).value, true);
    EXPECT_EQ(read_file(home.root() / "abc.txt"), "xabc");
    // Prepending to a missing file makes its folder and then the file, as if the old text had been
    // empty.
    EXPECT_EQ(h.call("prepend_to_file", with(home.root() / "new/p.txt", "x")).value, true);
    EXPECT_EQ(read_file(home.root() / "new/p.txt"), "x");
    EXPECT_EQ(h.call("read_file", at(home.root() / "abc.txt")).value, "xabc");

    const fs::path bad = home.root() / "bad.txt";
    // Neither FF nor FE can occur in UTF-8. Prepending has to read the old text first, so it fails
    // with the same cause as reading, and the bytes must still be there afterwards.
    write_file(bad, "\xFF\xFE");
    const std::string cause = "stream did not contain valid UTF-8";
    EXPECT_EQ(h.call("read_file", at(bad)).value, "Failed to read file " + bad.string() + ": " + cause);
    EXPECT_EQ(h.call("prepend_to_file", with(bad, "x")).value, "Failed to prepend to file " + bad.string() + ": " + cause);
    EXPECT_EQ(read_file(bad), "\xFF\xFE");
    EXPECT_EQ(h.call("read_file", at(home.root() / "none")).value,
              "Failed to read file " + (home.root() / "none").string() + ": No such file or directory");

    write_file(home.root() / "blocker", "a file");
    // "blocker" is a file, so the folder blocker/x cannot be made. The failure is told apart from
    // a failed open by its opening words.
    auto parents = h.call("append_to_file", with(home.root() / "blocker/x/y.txt", "a"));
    EXPECT_FALSE(parents.ok);
    EXPECT_TRUE(parents.value.get<std::string>().starts_with("Failed to create parent directories: ")) << parents.value;
    // "a" is the folder that the first append of this test made, so opening it for writing fails.
    auto open = h.call("append_to_file", with(home.root() / "a", "x"));
    EXPECT_EQ(open.value, "Failed to open file " + (home.root() / "a").string() + ": Is a directory");
}

// Prepending creates or truncates the file itself: its links and its other
// names see the new text, and a folder we cannot write to does not matter.
TEST(PlainFiles, PrependRewritesTheFileInPlace) {
    TempHome home;
    IdeHarness h;
    const fs::path file = home.root() / "folder/keep.txt";
    write_file(file, "abc");
    // A hard link is a second name for the same inode. Had the command written a new file and
    // renamed it over the old one, this name would still show "abc".
    fs::create_hard_link(file, home.root() / "other-name.txt");
    fs::create_symlink(file, home.root() / "link.txt");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Without write permission on the folder no temporary file could be made beside the target,
    // whereas rewriting the file needs permission on the file alone. The permission is given back
    // right after the call, as entries of the folder cannot be removed without it.
    fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);

    EXPECT_EQ(h.call("prepend_to_file", with(home.root() / "link.txt", "x")).value, true);
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The same inode number before and after shows that the file was rewritten, not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(fs::is_symlink(home.root() / "link.txt"));
    EXPECT_EQ(read_file(home.root() / "other-name.txt"), "xabc");

    // A failed write is reported; the file may be left cut short.
    std::signal(SIGXFSZ, SIG_IGN);
    // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with "File too large" instead.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The new text is 100 bytes plus the old "xabc", 104 in all, well past 16. Lowering just the
    // soft limit means it can be raised again without privileges.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit holds for the whole process, so it is lifted before the result is checked.
    auto r = h.call("prepend_to_file", with(file, std::string(100, 'x')));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r.value, "Failed to prepend to file " + file.string() + ": File too large");
}

}  // namespace
}  // namespace quintavo::ide
