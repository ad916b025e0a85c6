/*
 * Builds workspace trees in a temporary home, asks for them with fs_scan_workspace and compares
 * the nested JSON that comes back. The tests cover order, item types, sizes, modification times,
 * the depth limit, a missing or unusable root, and names that are left out with a warning. flatten
 * turns the nested answer into indented lines so that a whole tree can be compared as one list.
 * The harness supplies both the command call and the log lines.
 */
#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "ide/tree_scan.h"
#include "ide_harness.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;
using testing::root_of;

// Sets the access and modification times together, on a link itself and not its target. A failed
// ASSERT leaves just this helper, so the calling test runs on, marked as failed.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The tree as "path type size modified" lines in listing order, children
// indented under their folder.
void flatten(const Json& items, std::vector<std::string>& out, int indent = 0) {
    for (const auto& item : items) {
        std::string line(indent * 2, ' ');
        line += item["path"].get<std::string>() + " " + item["item_type"].get<std::string>();
        // The size is left off when it is null, as it is for folders.
        if (!item["size"].is_null()) line += " " + std::to_string(item["size"].get<std::uint64_t>());
        out.push_back(line);
        // Null children mark an entry that is not a folder. An empty folder has an empty array,
        // which adds no lines.
        if (!item["children"].is_null()) flatten(item["children"], out, indent + 1);
    }
}

TEST(TreeScan, OrdersFiltersAndClassifiesEntries) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    fs::create_directories(root / "strategies/sub");
    write_file(root / "strategies/sub/x.tdsl", "12345");
    write_file(root / "strategies/Zed.md", "");
    write_file(root / "b.tdsl", "bb");
    write_file(root / "A.json", "{}");
    // Upper-case extensions get the same type as lower-case ones: MODEL.TBC is bytecode and
    // settings.YML is a config.
    write_file(root / "MODEL.TBC", "");
    write_file(root / "archive.tar.gz", "");
    write_file(root / "settings.YML", "");
    write_file(root / "conf.ini", "");
    write_file(root / "noext", "");
    write_file(root / "a", "");
    write_file(root / "ab", "");
    // The two dot names and $RECYCLE.BIN below do not appear in the expected list, and .git is not
    // entered either.
    write_file(root / ".git/config", "");
    write_file(root / ".hidden.md", "");
    fs::create_directories(root / "$RECYCLE.BIN");
    fs::create_directories(root / "Bfolder");
    // A link to a folder is listed as a file and not entered, so a link back up the tree cannot
    // make the scan go round in circles. Its size is the length of the target's path, which is the
    // size of the link itself.
    fs::create_directory_symlink(root / "strategies", root / "link_to_folder");

    auto r = h.call("fs_scan_workspace");
    ASSERT_TRUE(r.ok) << r.value;
    std::vector<std::string> lines;
    flatten(r.value, lines);
    // Folders come before files, and within each group names are ordered by byte value, capitals
    // first: "MODEL.TBC" precedes "a", and "sub" precedes "Zed.md" just because it is a folder.
    const std::vector<std::string> expected = {
        "Bfolder Folder",
        "strategies Folder",
        "  strategies/sub Folder",
        "    strategies/sub/x.tdsl File 5",
        "  strategies/Zed.md File 0",
        "A.json Config 2",
        "MODEL.TBC TradingBytecode 0",
        "a File 0",
        "ab File 0",
        "archive.tar.gz File 0",
        "b.tdsl File 2",
        "conf.ini Config 0",
        "link_to_folder File " + std::to_string(fs::read_symlink(root / "link_to_folder").native().size()),
        "noext File 0",
        "settings.YML Config 0",
    };
    // Stops here on a different count, since the loop below uses the same index for both lists.
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
    const Json& folder = r.value[0];
    // The time of a fresh folder is not known in advance, so it is taken from the answer; the
    // comparison fixes the other keys. The empty folder has an empty array for children.
    EXPECT_EQ(folder, (Json{{"name", "Bfolder"}, {"path", "Bfolder"}, {"item_type", "Folder"}, {"size", nullptr},
                            {"modified", folder["modified"]}, {"children", Json::array()}}));
    // Entry 2 is A.json, after the two folders. A file has null here, not an empty array.
    EXPECT_TRUE(r.value[2]["children"].is_null());
}

TEST(TreeScan, ModifiedTimesBeforeNineteenSeventyAreNull) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    write_file(root / "before.md", "");
    write_file(root / "epoch.md", "");
    write_file(root / "later.md", "");
    // The three times lie one second before 1970, half a second after its start, and just under a
    // full second past 1700000000. They must give null, 0 and 1700000000: fractions are cut off,
    // not rounded. The names sort in this order, so the indexes below match.
    set_mtime(root / "before.md", -1, 0);
    set_mtime(root / "epoch.md", 0, 500000000);
    set_mtime(root / "later.md", 1700000000, 999999999);
    auto r = h.call("fs_scan_workspace");
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_EQ(r.value.size(), 3u);
    EXPECT_TRUE(r.value[0]["modified"].is_null());
    EXPECT_EQ(r.value[1]["modified"], 0);
    EXPECT_EQ(r.value[2]["modified"], 1700000000);
}

TEST(TreeScan, StopsListingBelowTheTenthLevel) {
    TempHome home;
    IdeHarness h;
    fs::path deep = root_of(home);
    // Makes l1/l2/.../l11 with a file in the innermost folder, one level more than is listed.
    for (int level = 1; level <= 11; ++level) deep /= "l" + std::to_string(level);
    write_file(deep / "below.md", "");
    auto r = h.call("fs_scan_workspace");
    ASSERT_TRUE(r.ok) << r.value;
    const Json* node = &r.value[0];
    // Ten steps lead from l1 to l11, with a single child at each.
    for (int level = 1; level < 11; ++level) {
        ASSERT_EQ((*node)["children"].size(), 1u) << level;
        node = &(*node)["children"][0];
    }
    EXPECT_EQ((*node)["path"], "l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11");
    // l11 itself is listed, but below.md inside it is not. Its children are an empty array, so a
    // folder cut off by the limit looks the same as an empty one.
    EXPECT_EQ((*node)["children"], Json::array());
}

TEST(TreeScan, AMissingRootIsInitialisedFirst) {
    TempHome home;
    IdeHarness h;
    auto r = h.call("fs_scan_workspace");
    ASSERT_TRUE(r.ok) << r.value;
    std::vector<std::string> lines;
    flatten(r.value, lines);
    // Nothing was made beforehand, so these folders and the two templates come from the scan's own
    // set-up. The sizes are the templates' lengths in bytes: a change to a template's text needs a
    // change here.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "bots Folder", "exports Folder", "indicators Folder", "projects Folder", "scripts Folder",
                         "strategies Folder", "templates Folder", "  templates/strategy_template.mq5 File 1283",
                         "  templates/strategy_template.pine File 338"}));
}

TEST(TreeScan, ARootThatIsAFileGivesAnEmptyListAndOneLine) {
    TempHome home;
    IdeHarness h;
    write_file(root_of(home), "not a folder");
    auto r = h.call("fs_scan_workspace");
    ASSERT_TRUE(r.ok) << r.value;
    // The call succeeds with an empty list; the cause is found in the log line alone.
    EXPECT_EQ(r.value, Json::array());
    auto lines = h.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
                  return l.starts_with("⚠️ Failed to read directory " + root_of(home).string() + ": ");
              }),
              1);
}

}  // namespace
}  // namespace quintavo::ide

namespace quintavo::ide {
namespace {

// A name the page cannot spell back would address another file: "\" is a
// separator there, and "caf\xE9.md" (not UTF-8) arrives as "caf\uFFFD.md",
// the name of a second file. Such names never reach the page.
TEST(TreeScan, NamesThePageCannotAddressAreLeftOutWithOneLineEach) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    write_file(root / "a/b.md", "the other file");
    write_file(root / "a\\b.md", "");
    // The folder x\y is refused as a whole, so inner.md gets no line of its own.
    write_file(root / "strategies/x\\y/inner.md", "");
    write_file(root / "strategies/kept.md", "");
    write_file(root / "caf\xE9.md", "");
    write_file(root / "caf\xEF\xBF\xBD.md", "the second file");
    write_file(root / "bots/\xFF\xFE/inner.md", "");
    h.clear_lines();
    auto scanned = h.call("fs_scan_workspace");
    ASSERT_TRUE(scanned.ok) << scanned.value;
    std::vector<std::string> lines;
    flatten(scanned.value, lines);
    // Both look-alikes, a/b.md and the file really named with U+FFFD, stay listed with their own
    // sizes. "bots" stays too, although its one entry was left out.
    EXPECT_EQ(lines, (std::vector<std::string>{"a Folder", "  a/b.md File 14", "bots Folder", "strategies Folder",
                                               "  strategies/kept.md File 0", "caf\xEF\xBF\xBD.md File 15"}));
    std::vector<std::string> expected;
    for (const char* name : {"a\\b.md", "strategies/x\\y"})
        expected.push_back("⚠️ Left out " + (root / name).string() + ": " + std::string(kBackslashName));
    // These names are not valid UTF-8, so the log shows them with U+FFFD in place of the bad
    // bytes, and the expected text has to go through the same conversion.
    for (const char* name : {"caf\xE9.md", "bots/\xFF\xFE"})
        expected.push_back("⚠️ Left out " + paths::path_to_string(root / name) + ": " + std::string(kNotUtf8Name));
    auto logged = h.lines();
    // Both lists are sorted because the order in which a folder's entries are read is not fixed.
    // Comparing them whole also shows that nothing else was logged.
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace quintavo::ide
