/*
 * Calls the workspace commands through the harness in a temporary home, then checks both the
 * answer, often down to its exact text, and what is left on disk. The tests often prepare files,
 * links and obstacles directly under the root and leave only the operation in question to a
 * command. They go from finding and initialising the root, through creating, updating, renaming
 * and refusing paths, to saves that must keep a file's identity and reads that must be bounded.
 * Each test has its own home and harness, but environment variables, signal handling and resource
 * limits belong to the whole process, so changes to them reach beyond the harness.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ide/file_write.h"
#include "ide_harness.h"
#include "platform/file_io.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;
using testing::root_of;

// Matches a whole line, so the expected text must include the full path as the command logs it.
bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(WorkspaceRoot, IsResolvedWithoutTouchingTheDisk) {
    TempHome home;
    IdeHarness h;
    auto root = h.call("fs_get_workspace_root");
    ASSERT_TRUE(root.ok);
    EXPECT_EQ(root.value, root_of(home).string());
    // Asking for the root must not create even its parent folder.
    EXPECT_FALSE(fs::exists(home.documents() / "Quintavo"));

    // Without the Documents variable the profile's Documents folder serves.
    ::unsetenv("XDG_DOCUMENTS_DIR");
    EXPECT_EQ(h.call("fs_get_workspace_root").value, (home.root() / "Documents/Quintavo/trading").string());

    ::unsetenv("HOME");
    // With both variables gone there is nothing to derive a root from, and each of these commands
    // has to give the same answer instead of falling back to some other folder.
    for (const char* name : {"fs_get_workspace_root", "fs_initialize_workspace", "fs_scan_workspace"}) {
        auto none = h.call(name);
        EXPECT_FALSE(none.ok) << name;
        EXPECT_EQ(none.value, "Could not determine workspace directory") << name;
    }
    auto file = h.call("fs_create_file", {{"relativePath", "a.md"}, {"content", "x"}});
    EXPECT_EQ(file.value, "Could not determine workspace directory");
}

TEST(WorkspaceInitialisation, CreatesTheLayoutAndTheTemplatesByteForByte) {
    TempHome home;
    IdeHarness h;
    auto first = h.call("fs_initialize_workspace");
    ASSERT_TRUE(first.ok) << first.value;
    EXPECT_EQ(first.value, root_of(home).string());
    for (const char* sub : {"strategies", "indicators", "scripts", "bots", "templates", "projects", "exports"})
        EXPECT_TRUE(fs::is_directory(root_of(home) / sub)) << sub;
    EXPECT_FALSE(fs::exists(root_of(home) / "tbc"));

    const auto pine = read_file(root_of(home) / "templates/strategy_template.pine");
    const auto mq5 = read_file(root_of(home) / "templates/strategy_template.mq5");
    const fs::path fixtures = QUINTAVO_IDE_FIXTURES;
    EXPECT_EQ(pine, read_file(fixtures / "strategy_template.pine"));
    EXPECT_EQ(mq5, read_file(fixtures / "strategy_template.mq5"));
    // Sizes and line counts are fixed here as well as in the fixtures, so changing a template and
    // its fixture together still fails until these numbers are changed too.
    EXPECT_EQ(pine.size(), 338u);
    EXPECT_EQ(mq5.size(), 1283u);
    EXPECT_EQ(std::count(pine.begin(), pine.end(), '\n'), 17);
    EXPECT_EQ(std::count(mq5.begin(), mq5.end(), '\n'), 41);
    EXPECT_TRUE(pine.starts_with("//@version=5\nstrategy(\"My Strategy\", overlay=true)\n\n"));
    EXPECT_TRUE(pine.ends_with("\n\n// Plot\nplot(ma, color=color.blue, title=\"Moving Average\")\n"));
    EXPECT_NE(mq5.find("\n//|                                  Copyright 2024, Your Name Here |\n"), std::string::npos);
    EXPECT_NE(mq5.find("\n#property link      \"\"\n#property version   \"1.00\"\n"), std::string::npos);
    EXPECT_TRUE(mq5.ends_with("         // Sell logic here\n      }\n   }\n}\n"));
    // Allows line feeds and printable ASCII only, which rules out carriage returns, tabs and byte
    // order marks. A byte above 0x7F fails whether char is signed or not: it is either negative or
    // too large.
    for (const auto& text : {pine, mq5})
        for (const char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);

    // Again: same answer, nothing replaced.
    EXPECT_EQ(h.call("fs_initialize_workspace").value, first.value);
}

TEST(WorkspaceInitialisation, LeavesWhatIsThereAndWarnsAboutFoldersItCannotMake) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    // Three things in the way: a template the user has edited, a folder bearing a template's name,
    // and a file where a layout folder should go. None may be replaced, and none makes the command
    // fail.
    write_file(root / "templates/strategy_template.pine", "// my own edits\n");
    fs::create_directories(root / "templates/strategy_template.mq5");
    write_file(root / "bots", "a file where a folder belongs");

    auto r = h.call("fs_initialize_workspace");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(read_file(root / "templates/strategy_template.pine"), "// my own edits\n");
    EXPECT_TRUE(fs::is_directory(root / "templates/strategy_template.mq5"));
    EXPECT_TRUE(fs::is_regular_file(root / "bots"));
    for (const char* sub : {"strategies", "indicators", "scripts", "templates", "projects", "exports"})
        EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    auto lines = h.lines();
    // Exactly one warning shows that the folders already present are not reported as failures; the
    // next check ties it to "bots".
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("⚠️ Failed to create folder "); }), 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("⚠️ Failed to create folder bots: "); }));

    // A deleted template comes back.
    fs::remove(root / "templates/strategy_template.pine");
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    EXPECT_EQ(read_file(root / "templates/strategy_template.pine"),
              read_file(fs::path(QUINTAVO_IDE_FIXTURES) / "strategy_template.pine"));
}

TEST(WorkspaceInitialisation, FailuresStopWithTheirTexts) {
    TempHome home;
    IdeHarness h;
    // Without its parent the root itself cannot be made, which ends the command, unlike a layout
    // folder that fails with only a warning.
    write_file(home.documents() / "Quintavo", "a file where the workspace's parent belongs");
    auto r = h.call("fs_initialize_workspace");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("Failed to create workspace: ")) << r.value;

    fs::remove(home.documents() / "Quintavo");
    // The blocked "templates" folder alone would be just a warning. The failure comes later, when
    // the first template has to be written into it.
    write_file(root_of(home) / "templates", "a file where the templates folder belongs");
    r = h.call("fs_initialize_workspace");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("Failed to create PineScript template: ")) << r.value;
    // The other layout folders were still made, so the blocked one did not end that stage and the
    // templates come after it.
    EXPECT_TRUE(fs::is_directory(root_of(home) / "exports"));
}

TEST(WorkspaceFiles, CreateReadUpdateWithTheirTextsAndLines) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);

    // Backslashes are taken as separators, and the missing folders on the way are created. The
    // answer is the full path with forward slashes.
    auto created = h.call("fs_create_file", {{"relativePath", "strategies\\deep\\er\\a.md"}, {"content", "one"}});
    ASSERT_TRUE(created.ok) << created.value;
    EXPECT_EQ(created.value, (root / "strategies/deep/er/a.md").string());
    EXPECT_EQ(read_file(root / "strategies/deep/er/a.md"), "one");
    EXPECT_TRUE(contains_line(h.lines(), "📁 Created file: " + (root / "strategies/deep/er/a.md").string()));

    // Creating over an existing file replaces it.
    ASSERT_TRUE(h.call("fs_create_file", {{"relativePath", "strategies/deep/er/a.md"}, {"content", "two"}}).ok);
    EXPECT_EQ(h.call("fs_read_file", {{"relativePath", "strategies/deep/er/a.md"}}).value, "two");

    // "strategies/x" does not exist; the path works because "x/.." is cancelled in the text before
    // the disk is asked. The content mixes a CRLF with a two-byte UTF-8 character to show that
    // bytes are written unchanged.
    auto updated = h.call("fs_update_file", {{"relativePath", "strategies/x/../deep/er/a.md"}, {"content", "3\r\n\xC3\xA9"}});
    ASSERT_TRUE(updated.ok) << updated.value;
    EXPECT_EQ(updated.value, true);
    EXPECT_EQ(read_file(root / "strategies/deep/er/a.md"), "3\r\n\xC3\xA9");
    EXPECT_TRUE(contains_line(h.lines(), "✏️ Updated file: " + (root / "strategies/deep/er/a.md").string()));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "strategies/deep/er"), fs::directory_iterator()), 1);

    // A missing file in an existing folder is created; a missing folder is not.
    ASSERT_TRUE(h.call("fs_update_file", {{"relativePath", "strategies/new.md"}, {"content", "n"}}).ok);
    EXPECT_EQ(read_file(root / "strategies/new.md"), "n");
    auto no_folder = h.call("fs_update_file", {{"relativePath", "missing/new.md"}, {"content", "n"}});
    EXPECT_FALSE(no_folder.ok);
    EXPECT_EQ(no_folder.value, "Failed to update file: No such file or directory");
    EXPECT_FALSE(fs::exists(root / "missing"));

    // The byte 0xFF cannot occur in UTF-8. The read must fail on it rather than hand back altered
    // text, which a later save would write over the file.
    write_file(root / "bad.txt", "ok\xFF");
    for (const auto& [relative, error] : std::vector<std::pair<std::string, std::string>>{
             {"bad.txt", "Failed to read file: stream did not contain valid UTF-8"},
             {"nothing.md", "Failed to read file: No such file or directory"},
             {"strategies", "Failed to read file: Is a directory"},
         }) {
        auto r = h.call("fs_read_file", {{"relativePath", relative}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, error) << relative;
    }
}

TEST(WorkspaceFiles, RefusedPathsTouchNothing) {
    TempHome home;
    IdeHarness h;
    // Paths that climb out, absolute ones in either style, and names with a colon. Some only show
    // themselves after resolution: "x/../a:b" becomes "a:b", and "a/link/../../../x.md" goes down
    // two levels and up three.
    for (const std::string bad : {"..", "../x.md", "strategies/../../x.md", "a/link/../../../x.md", "/tmp/x.md",
                                  "C:\\x.md", "\\\\server\\share\\x.md", "./a:b.tdsl", "x/../a:b", "./C:/Windows"}) {
        // The same paths go to reading, writing, deleting, renaming and opening commands, since a
        // check missing from just one of them would be enough to leave the workspace.
        for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
                 {"fs_create_file", {{"relativePath", bad}, {"content", "x"}}},
                 {"fs_update_file", {{"relativePath", bad}, {"content", "x"}}},
                 {"fs_read_file", {{"relativePath", bad}}},
                 {"fs_delete_item", {{"relativePath", bad}}},
                 {"fs_create_folder", {{"relativePath", bad}}},
                 {"fs_rename_item", {{"relativePath", bad}, {"newName", "y"}}},
                 {"fs_open_in_explorer", {{"relativePath", bad}}},
             }) {
            auto r = h.call(name, args);
            EXPECT_FALSE(r.ok) << name << " " << bad;
            EXPECT_TRUE(r.value.get<std::string>().starts_with("Invalid path: ")) << name << " " << r.value;
        }
    }
    // Refusal comes before any work on disk: not even the workspace's parent folder has been made,
    // although creating a file normally makes missing folders.
    EXPECT_FALSE(fs::exists(home.documents() / "Quintavo"));
    EXPECT_FALSE(fs::exists(home.root() / "x.md"));
    EXPECT_FALSE(fs::exists(home.documents() / "x.md"));
}

// A path the system could not name is refused before any folder of it is
// made; one just within the limit is taken.
TEST(WorkspaceFiles, PathsBeyondTheSystemsLimitAreRefusedWhole) {
    TempHome home;
    IdeHarness h;
    const std::string root = root_of(home).string() + "/";
    // 2100 times "a/" gives 4200 bytes, and "x.md" makes 4204. Each name is short, so only the
    // length of the whole path can be the reason for the refusal.
    std::string deep;
    while (deep.size() < 4200) deep += "a/";
    deep += "x.md";
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"fs_create_file", {{"relativePath", deep}, {"content", "x"}}},
             {"fs_update_file", {{"relativePath", deep}, {"content", "x"}}},
             {"fs_create_folder", {{"relativePath", deep}}},
         }) {
        auto r = h.call(name, args);
        EXPECT_FALSE(r.ok) << name;
        // The reported length includes the root and the slash after it, which is why root was
        // given its trailing slash above.
        EXPECT_EQ(r.value, fmt::format("Invalid path: {} bytes with the workspace folder, beyond the system's limit "
                                       "of 4096 bytes for a path",
                                       root.size() + deep.size()))
            << name;
    }
    // Making folders one by one until the system objects would have left this first one behind.
    EXPECT_FALSE(fs::exists(root_of(home) / "a"));

    // 4095 bytes in all, the most a path may hold.
    const std::size_t room = 4095 - root.size();
    // Ten bytes are added only while more than ten remain, so 1 to 10 are left for the last name
    // and it is never empty. With room for 4000, 399 rounds fill 3990 and the last name gets 10.
    std::string longest;
    while (room - longest.size() > 10) longest += "bbbbbbbbb/";
    longest += std::string(room - longest.size(), 'c');
    ASSERT_EQ(root.size() + longest.size(), 4095u);
    auto r = h.call("fs_create_folder", {{"relativePath", longest}});
    EXPECT_TRUE(r.ok) << r.value;
}

// ".." is resolved in the text: a link below the root cannot lead out of it.
TEST(WorkspaceFiles, DotDotAfterALinkStaysInsideTheRoot) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    fs::create_directories(root / "a");
    fs::create_directories(home.root() / "outside/deep");
    // Followed by the system, "a/link/../../x.md" would go to outside/deep, up to outside and up
    // again to the home, creating x.md there. In the text the two ".." cancel "link" and "a",
    // leaving x.md in the root.
    fs::create_directory_symlink(home.root() / "outside/deep", root / "a/link");
    auto r = h.call("fs_create_file", {{"relativePath", "a/link/../../x.md"}, {"content", "in"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, (root / "x.md").string());
    EXPECT_EQ(read_file(root / "x.md"), "in");
    EXPECT_FALSE(fs::exists(home.root() / "outside/x.md"));
    EXPECT_FALSE(fs::exists(home.root() / "x.md"));
}

// A write that fails half-way must not cost the file its old content.
TEST(WorkspaceFiles, AFailedReplacementLeavesTheOldContent) {
    TempHome home;
    IdeHarness h;
    const fs::path file = root_of(home) / "strategies/keep.md";
    write_file(file, "old content");
    // Going over the file size limit raises this signal, which by default ends the process.
    // Ignored, it lets the write fail with an error the command can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards. 64 bytes is far less
    // than the 4096 written below, so the write cannot complete.
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Both commands run while the limit is in force and their answers are checked only after it is
    // restored, because the limit applies to every file this process writes.
    auto r = h.call("fs_update_file", {{"relativePath", "strategies/keep.md"}, {"content", std::string(4096, 'n')}});
    auto c = h.call("fs_create_file", {{"relativePath", "strategies/keep.md"}, {"content", std::string(4096, 'n')}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Failed to update file: File too large");
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.value, "Failed to write file: File too large");
    EXPECT_EQ(read_file(file), "old content");
    // A single entry in the folder means the partly written replacement was cleaned up as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WorkspaceItems, FoldersAreMadeWithTheirParents) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    // An empty path stands for the workspace root itself, which is created if it is missing.
    auto r = h.call("fs_create_folder", {{"relativePath", ""}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(fs::is_directory(root));
    ASSERT_TRUE(h.call("fs_create_folder", {{"relativePath", "projects\\a\\b"}}).ok);
    EXPECT_TRUE(fs::is_directory(root / "projects/a/b"));
    // The previous call logged the same line for the same folder. Without clearing, the check
    // below would pass even if repeating the request logged nothing.
    h.clear_lines();
    ASSERT_TRUE(h.call("fs_create_folder", {{"relativePath", "projects/a/b"}}).ok);
    EXPECT_TRUE(contains_line(h.lines(), "📁 Created folder: " + (root / "projects/a/b").string()));
    write_file(root / "file", "x");
    // An existing folder is accepted, but a file of that name is not, and it is not replaced by a
    // folder.
    auto blocked = h.call("fs_create_folder", {{"relativePath", "file"}});
    EXPECT_FALSE(blocked.ok);
    EXPECT_TRUE(blocked.value.get<std::string>().starts_with("Failed to create folder: ")) << blocked.value;
}

TEST(WorkspaceItems, RenameKeepsTheItemInItsFolderAndNeverReplaces) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    write_file(root / "strategies/a.md", "a");
    write_file(root / "strategies/taken.md", "taken");
    write_file(root / "projects/p/inner.txt", "inner");

    ASSERT_TRUE(h.call("fs_rename_item", {{"relativePath", "strategies\\a.md"}, {"newName", "b.md"}}).ok);
    EXPECT_EQ(read_file(root / "strategies/b.md"), "a");
    EXPECT_FALSE(fs::exists(root / "strategies/a.md"));
    EXPECT_TRUE(contains_line(h.lines(), "✏️ Renamed: " + (root / "strategies/a.md").string() + " -> " +
                                             (root / "strategies/b.md").string()));
    // A folder is renamed with its contents, so the inner file must be found under the new name.
    ASSERT_TRUE(h.call("fs_rename_item", {{"relativePath", "projects/p"}, {"newName", "q"}}).ok);
    EXPECT_EQ(read_file(root / "projects/q/inner.txt"), "inner");

    // A plain rename on this system would silently replace the target file. The command has to
    // refuse instead, and both files must keep their content.
    auto over = h.call("fs_rename_item", {{"relativePath", "strategies/b.md"}, {"newName", "taken.md"}});
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.value, "Failed to rename: File exists");
    EXPECT_EQ(read_file(root / "strategies/taken.md"), "taken");
    EXPECT_EQ(read_file(root / "strategies/b.md"), "a");

    // The new name must be one plain name: separators of either kind would move the item to
    // another folder, and empty, "." and ".." name no new item. The colon form is refused as it is
    // in paths.
    for (const char* name : {"sub/b.md", "..\\b.md", "", ".", "..", "C:b.md"}) {
        auto r = h.call("fs_rename_item", {{"relativePath", "strategies/b.md"}, {"newName", name}});
        EXPECT_FALSE(r.ok) << name;
        EXPECT_TRUE(r.value.get<std::string>().starts_with("Invalid name: ")) << r.value;
    }
    // The empty path is the workspace root, which creating a folder accepts but renaming must not.
    EXPECT_FALSE(h.call("fs_rename_item", {{"relativePath", ""}, {"newName", "other"}}).ok);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(read_file(root / "strategies/b.md"), "a");

    auto missing = h.call("fs_rename_item", {{"relativePath", "strategies/none.md"}, {"newName", "x.md"}});
    EXPECT_EQ(missing.value, "Failed to rename: No such file or directory");
    // A missing argument is rejected with a message naming the command and the key, before a
    // rename is tried.
    auto no_args = h.call("fs_rename_item", {{"relativePath", "strategies/b.md"}});
    EXPECT_EQ(no_args.value,
              "invalid args `newName` for command `fs_rename_item`: command fs_rename_item missing required key newName");
}

}  // namespace
}  // namespace quintavo::ide

namespace quintavo::ide {
namespace {

// Follows links, so for a link it describes the target. If the call fails the test is marked as
// failed but goes on, and the caller gets a zeroed structure.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Every way a file is written over: the file stays what it was, only its
// content changes.
TEST(WorkspaceSaves, KeepTheFilesModeLinksAndOwner) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    write_file(root / "strategies/private.md", "p0");
    fs::permissions(root / "strategies/private.md", fs::perms::owner_read | fs::perms::owner_write);
    write_file(root / "strategies/real.md", "r0");
    fs::create_directories(root / "bots");
    fs::create_directories(root / "projects");
    // Two relative links to the same file, one beside it and one that climbs out of its own folder
    // but stays in the workspace. Both must be followed when written through, not replaced.
    fs::create_symlink("real.md", root / "strategies/link.md");
    fs::create_symlink("../strategies/real.md", root / "bots/up.md");
    write_file(root / "a.md", "a0");
    // Gives a.md a second name for the same file. A save that put a new file in place of one name
    // would separate the two.
    fs::create_hard_link(root / "a.md", root / "projects/b.md");

    struct Case {
        std::string command;  // a workspace command, or the editor's save
        std::string path;
        std::string content;
    };
    // Order matters, because the checks after the loop expect the last content of each shared
    // file: real.md gets r1 through one link and r2 through the other, a.md gets a1 directly and
    // a2 through its second name.
    const Case cases[] = {
        {"fs_update_file", "strategies/private.md", "p1"}, {"fs_create_file", "strategies/private.md", "p2"},
        {"editor", "strategies/private.md", "p3"},         {"fs_update_file", "strategies/link.md", "r1"},
        {"editor", "bots/up.md", "r2"},                     {"fs_update_file", "a.md", "a1"},
        {"editor", "projects/b.md", "a2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.path);
        // The editor saves by another route: the content is first changed in the open document and
        // reaches the disk only on save. It has to keep the same properties as the direct
        // commands.
        if (c.command == "editor") {
            ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", c.path}}).ok);
            ASSERT_TRUE(h.call("ide_update_content", {{"path", c.path}, {"content", c.content}}).ok);
            auto saved = h.call("ide_save_file", {{"path", c.path}});
            EXPECT_EQ(saved.value, true);
            h.call("ide_close_file", {{"path", c.path}});
        } else {
            auto r = h.call(c.command, {{"relativePath", c.path}, {"content", c.content}});
            EXPECT_TRUE(r.ok) << r.value;
        }
        // This reads through links, so it would also pass if a link had been replaced by a regular
        // file. The checks after the loop tell the two apart.
        EXPECT_EQ(read_file(root / c.path), c.content);
    }
    // The mask drops the file type and keeps the permission bits. Three saves over the private
    // file must not have widened it to the default mode.
    EXPECT_EQ(stat_of(root / "strategies/private.md").st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_symlink(root / "strategies/link.md"));
    EXPECT_TRUE(fs::is_symlink(root / "bots/up.md"));
    EXPECT_EQ(read_file(root / "strategies/real.md"), "r2");
    EXPECT_EQ(read_file(root / "a.md"), "a2");
    // Still two names for one file: the save through projects/b.md changed the shared content
    // instead of splitting the pair.
    EXPECT_EQ(stat_of(root / "a.md").st_nlink, 2u);
    // No temporary file was left behind anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST(WorkspaceSaves, KeepTheOwnerWhereTheSystemAllowsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a privileged user can give a file to someone else";
    TempHome home;
    IdeHarness h;
    const fs::path file = root_of(home) / "shared.md";
    write_file(file, "0");
    // User and group get different numbers, so mixing them up would show. The test runs as user 0,
    // so a replacement file left with its creator's owner would show too.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4243), 0);
    ASSERT_TRUE(h.call("fs_update_file", {{"relativePath", "shared.md"}, {"content", "1"}}).ok);
    EXPECT_EQ(stat_of(file).st_uid, 4242u);
    EXPECT_EQ(stat_of(file).st_gid, 4243u);
}

TEST(WorkspaceSaves, ALinkLeadingOutOfTheWorkspaceIsRefused) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    write_file(home.root() / "outside.md", "mine");
    fs::create_directories(root / "strategies");
    fs::create_symlink(home.root() / "outside.md", root / "strategies/absolute.md");
    // From the strategies folder, three steps up already lie above the workspace root, so this one
    // is refused without having an absolute target.
    fs::create_symlink("../../../outside.md", root / "strategies/relative.md");
    // The first hop stays inside the folder and only the second leaves. Checking just the first
    // target would let this one through.
    fs::create_symlink("absolute.md", root / "strategies/chain.md");
    for (const std::string link : {"absolute.md", "relative.md", "chain.md"}) {
        const std::string path = "strategies/" + link;
        auto r = h.call("fs_update_file", {{"relativePath", path}, {"content", "x"}});
        EXPECT_FALSE(r.ok) << path;
        // The message names the link that actually leaves, so a write to chain.md is reported for
        // absolute.md.
        const std::string refused = link == "chain.md" ? "strategies/absolute.md" : path;
        EXPECT_EQ(r.value, "Failed to update file: the link " + refused + " leads out of the workspace");
        EXPECT_FALSE(h.call("fs_create_file", {{"relativePath", path}, {"content", "x"}}).ok) << path;
    }
    EXPECT_EQ(read_file(home.root() / "outside.md"), "mine");
    // An absolute link into the workspace is followed.
    write_file(root / "in.md", "in");
    fs::create_symlink(root / "in.md", root / "strategies/inside.md");
    ASSERT_TRUE(h.call("fs_update_file", {{"relativePath", "strategies/inside.md"}, {"content", "in2"}}).ok);
    EXPECT_EQ(read_file(root / "in.md"), "in2");
}

// Another program swaps a folder for a link to an outside folder, over and
// over, while the page writes into it: a write lands in the folder or is
// refused, never outside.
TEST(WorkspaceSaves, AFolderSwappedForALinkDuringWritesNeverLetsOneOut) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    const fs::path outside = home.root() / "outside";
    write_file(outside / "keep.md", "outside");
    fs::create_directories(root / "strategies/race");
    fs::create_directory_symlink(outside, root / "strategies/swap");
    // Both are shared between the two threads: stop ends the swapper's loop, and swaps is read
    // once it has finished.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string a = (root / "strategies/race").string(), b = (root / "strategies/swap").string();
        // The exchange is one action, so "race" always exists, either as the folder or as the
        // link. A command that checks the path first and opens it by name afterwards could find
        // the other one at the second step.
        while (!stop) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    int written = 0;
    for (int i = 0; i < 400; ++i) {
        if (h.call("fs_update_file", {{"relativePath", "strategies/race/f.md"}, {"content", std::to_string(i)}}).ok)
            ++written;
        // Leaves the loop instead of asserting, because returning from the test before the thread
        // is joined would end the whole process.
        if (fs::exists(outside / "f.md")) break;
    }
    stop = true;
    swapper.join();
    // Without at least one swap and one successful write the race never took place, and the checks
    // below would prove nothing.
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(written, 0);
    EXPECT_FALSE(fs::exists(outside / "f.md"));
    // Counting the entries also catches a temporary file that landed outside under another name,
    // which the check for f.md would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(outside / "keep.md"), "outside");
}

// A name near the system's limit leaves no room for a long temporary name.
TEST(WorkspaceSaves, ANameNearTheSystemsLimitCanBeSavedAgain) {
    TempHome home;
    IdeHarness h;
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    // 247 letters and the five of ".tdsl" make 252 bytes. With the usual limit of 255 for one
    // name, only three bytes could be added to form a temporary name.
    const std::string name = std::string(247, 'n') + ".tdsl";
    ASSERT_EQ(name.size(), 252u);
    // The first round creates the file and the second writes over it, so both ways of saving meet
    // the long name.
    for (const char* content : {"created", "replaced"}) {
        auto r = h.call("fs_update_file", {{"relativePath", name}, {"content", content}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(read_file(root_of(home) / name), content);
    }
}

}  // namespace
}  // namespace quintavo::ide

namespace quintavo::ide {
namespace {

// A pipe would block a worker (or the thread that delivers commands) for
// ever; a device would fill memory.
TEST(WorkspaceReads, OnlyRegularFilesUpToTheBoundAreRead) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    fs::create_directories(root / "strategies");
    ASSERT_EQ(::mkfifo((root / "strategies/pipe.md").c_str(), 0600), 0);
    // This device never reports an end, so a read without a bound would go on until memory runs
    // out. Reaching it through a link also shows that the type is checked on the target, not on
    // the link.
    fs::create_symlink("/dev/zero", root / "strategies/zero.md");
    {
        // Sparse: one byte over the bound costs no disk.
        std::ofstream big(root / "strategies/big.md");
    }
    // The stream above had to be closed first. Growing the file this way leaves a hole rather than
    // written data, and one byte over is the smallest size that must be refused.
    fs::resize_file(root / "strategies/big.md", platform::kDefaultMaxReadBytes + 1);
    write_file(root / "strategies/ok.md", "fine");

    // The number is written out, so this text must be changed together with kDefaultMaxReadBytes.
    const std::string too_large = "the file is larger than 268435456 bytes";
    // Four commands read each of these files and must give the same cause, each behind its own
    // prefix. That includes the editor's open, which wraps the message of the workspace read.
    for (const auto& [name, cause] : std::vector<std::pair<std::string, std::string>>{
             {"pipe.md", "not a regular file"}, {"zero.md", "not a regular file"}, {"big.md", too_large}}) {
        const std::string relative = "strategies/" + name;
        SCOPED_TRACE(relative);
        EXPECT_EQ(h.call("fs_read_file", {{"relativePath", relative}}).value, "Failed to read file: " + cause);
        EXPECT_EQ(h.call("ide_open_file", {{"relativePath", relative}}).value,
                  "Failed to open file " + relative + ": File system error: Failed to read file: " + cause);
        const fs::path absolute = root / relative;
        EXPECT_EQ(h.call("read_file", {{"path", absolute.string()}}).value,
                  "Failed to read file " + absolute.string() + ": " + cause);
        // Prepending has to read the old content before it can write, so it is held to the same
        // bound and fails before changing anything.
        EXPECT_EQ(h.call("prepend_to_file", {{"path", absolute.string()}, {"content", "x"}}).value,
                  "Failed to prepend to file " + absolute.string() + ": " + cause);
    }
    // The refused prepend left the large file at its exact size.
    EXPECT_EQ(fs::file_size(root / "strategies/big.md"), platform::kDefaultMaxReadBytes + 1);
    EXPECT_EQ(h.call("fs_read_file", {{"relativePath", "strategies/ok.md"}}).value, "fine");
}

}  // namespace
}  // namespace quintavo::ide
