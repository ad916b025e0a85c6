#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "editor_fixture.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using testing::EditorTest;

TEST(EditorNames, LanguageFollowsTheLowerCasedExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.tdsl", "tradingdsl"}, {"a.TDSL", "tradingdsl"}, {"a.Tbc", "tradingdsl"}, {"a.tdc", "tradingdsl"},
        {"c.json", "json"},       {"c.toml", "toml"},       {"c.yaml", "yaml"},     {"c.yml", "yaml"},
        {"r.txt", "plaintext"},   {"r.md", "markdown"},     {"r.MD", "markdown"},   {"a.b.json", "json"},
        {"..tdsl", "tradingdsl"}, {".tdsl", "plaintext"},   {"a.", "plaintext"},    {"noext", "plaintext"},
        {"..", "plaintext"},      {"a.rs", "plaintext"},    {"untitled", "plaintext"},
    };
    for (const auto& [name, language] : cases) EXPECT_EQ(detect_language(name), language) << name;
}

TEST(EditorNames, NameIsTheFinalComponentOfEitherSeparator) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"strategies/a.tdsl", "a.tdsl"}, {"strategies\\b.md", "b.md"}, {"x", "x"},       {"a/", "a"},
        {"a/.", "a"},                    {"a/..", "untitled"},         {"", "untitled"}, {"/", "untitled"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(file_name_of(path), name) << path;
}

TEST_F(EditorTest, OpenReadsTheFileCleanAndMakesItActive) {
    write("strategies/a.tdsl", "\xC3\xA9x");
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const IDEFile file = open("strategies/a.tdsl");
    EXPECT_EQ(file.path, "strategies/a.tdsl");
    EXPECT_EQ(file.name, "a.tdsl");
    EXPECT_EQ(file.content, "\xC3\xA9x");
    EXPECT_FALSE(file.is_dirty);
    EXPECT_EQ(file.language, "tradingdsl");
    EXPECT_EQ(file.size, 3u);
    EXPECT_GE(file.last_modified, before);
    EXPECT_EQ(active(), "strategies/a.tdsl");
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(EditorTest, OpeningAnOpenFileReturnsItsBufferWithoutReadingTheDisk) {
    write("a.md", "disk");
    write("b.md", "b");
    open("a.md");
    update("a.md", "edited");
    open("b.md");
    fs::remove(root() / "a.md");
    auto again = run(files.open_file("a.md"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->content, "edited");
    EXPECT_TRUE(again->is_dirty);
    EXPECT_EQ(active(), "b.md");

    // Another spelling of the same file is another open file.
    write("strategies/c.md", "c");
    open("strategies/c.md");
    open("strategies\\c.md");
    EXPECT_TRUE(record("strategies/c.md"));
    EXPECT_TRUE(record("strategies\\c.md"));
}

TEST_F(EditorTest, AFailedOpenChangesNothing) {
    write("a.md", "a");
    open("a.md");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing.md", "File system error: Failed to read file: No such file or directory"},
        {"../outside.md", ""},  // refused by the workspace before any disk access
    };
    for (const auto& [path, text] : cases) {
        auto failed = run(files.open_file(path));
        ASSERT_FALSE(failed) << path;
        EXPECT_EQ(failed.error().kind(), IDEError::Kind::FileSystemError);
        if (!text.empty()) {
            EXPECT_EQ(failed.error().text(), text);
        }
        EXPECT_FALSE(record(path));
    }
    EXPECT_EQ(active(), "a.md");
}

TEST_F(EditorTest, UpdatesMarkDirtyOnlyWhenTheContentChanges) {
    write("a.md", "same");
    open("a.md");
    auto equal = run(files.update_content("a.md", "same"));
    ASSERT_TRUE(equal);
    EXPECT_FALSE(*equal);
    EXPECT_FALSE(record("a.md")->file.is_dirty);
    EXPECT_FALSE(has_pending_auto_save("a.md"));

    auto changed = run(files.update_content("a.md", "\xC3\xA9t\xC3\xA9"));
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    const auto now = record("a.md")->file;
    EXPECT_TRUE(now.is_dirty);
    EXPECT_EQ(now.size, 5u);
    EXPECT_TRUE(has_pending_auto_save("a.md"));
    EXPECT_TRUE(log.has_line("✏️ Updated content: a.md (5 bytes)"));

    auto missing = run(files.update_content("nope.md", "x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "File not found: nope.md");
}

TEST_F(EditorTest, LargeBuffersKeepASecondCopyAboveOneMebibyte) {
    auto copy_of = [&](const std::string& path) {
        return run([](IDEManager& m, std::string p) -> async::Task<std::optional<std::string>> {
            auto large = co_await m.large_file_contents.read();
            auto it = large->find(p);
            if (it == large->end()) co_return std::nullopt;
            co_return it->second;
        }(manager, path));
    };
    const std::string limit(kLargeFileThreshold, 'a');
    const std::string above = limit + "b";
    write("exact.txt", limit);
    write("above.txt", above);
    open("exact.txt");
    open("above.txt");
    EXPECT_FALSE(copy_of("exact.txt"));
    EXPECT_EQ(copy_of("above.txt"), above);

    update("exact.txt", above + "c");
    EXPECT_EQ(copy_of("exact.txt"), above + "c");
    update("exact.txt", limit.substr(1) + "z");
    EXPECT_FALSE(copy_of("exact.txt"));

    run(files.close_file("above.txt"));
    EXPECT_FALSE(copy_of("above.txt"));
}

TEST_F(EditorTest, ClosingMovesTheActiveFileAndCancelsItsAutoSave) {
    for (const char* name : {"a.md", "b.md", "c.md"}) write(name, name);
    open("a.md");
    open("b.md");
    open("c.md");
    update("c.md", "changed");
    log.clear();

    EXPECT_TRUE(run(files.close_file("c.md")));
    EXPECT_EQ(log.starting_with("🚫 Cancelled auto-save for: c.md").size(), 1u);
    EXPECT_TRUE(log.has_line("🗑️ Closed file: c.md"));
    const auto next = active();
    EXPECT_TRUE(next == "a.md" || next == "b.md") << next.value_or("none");

    EXPECT_FALSE(run(files.close_file("c.md")));
    EXPECT_TRUE(run(files.close_file("a.md")));
    EXPECT_TRUE(run(files.close_file("b.md")));
    EXPECT_EQ(active(), std::nullopt);
    EXPECT_TRUE(run(files.get_dirty_files()).empty());
    EXPECT_EQ(disk("c.md"), "c.md");
}

TEST_F(EditorTest, SettingTheActiveFileNeedsAnOpenFile) {
    write("a.md", "a");
    write("b.md", "b");
    open("a.md");
    open("b.md");
    ASSERT_TRUE(run(files.set_active_file("a.md")));
    EXPECT_TRUE(log.has_line("🎯 Set active file: a.md"));
    auto missing = run(files.set_active_file("z.md"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "File not found: z.md");
    EXPECT_EQ(active(), "a.md");

    auto unknown = run(files.mark_clean("z.md"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "File not found: z.md");
    ASSERT_TRUE(run(files.mark_clean("a.md")));
    EXPECT_TRUE(log.has_line("✅ Marked clean: a.md"));
}

TEST_F(EditorTest, SavingWritesOnlyDirtyBuffersAndStopsTheirAutoSave) {
    write("a.md", "old");
    open("a.md");
    write("a.md", "changed elsewhere");
    auto clean = run(files.save_file("a.md"));
    ASSERT_TRUE(clean);
    EXPECT_FALSE(*clean);
    EXPECT_EQ(disk("a.md"), "changed elsewhere");

    update("a.md", "new");
    auto saved = run(files.save_file("a.md"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(*saved);
    EXPECT_EQ(disk("a.md"), "new");
    EXPECT_FALSE(record("a.md")->file.is_dirty);
    EXPECT_FALSE(has_pending_auto_save("a.md"));
    // The aborted auto-save has ended: it would otherwise sleep for an hour.
    EXPECT_TRUE(manager.wait_for_auto_saves(std::chrono::seconds(10)));
    EXPECT_EQ(log.starting_with("✏️ Updated file: ").size(), 1u);

    auto missing = run(files.save_file("z.md"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "File not found: z.md");

    // A write the system refuses keeps the file dirty with its auto-save.
    write("gone/b.md", "b");
    open("gone/b.md");
    update("gone/b.md", "b2");
    fs::remove_all(root() / "gone");
    auto refused = run(files.save_file("gone/b.md"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "File system error: Failed to update file: No such file or directory");
    EXPECT_TRUE(record("gone/b.md")->file.is_dirty);
    EXPECT_TRUE(has_pending_auto_save("gone/b.md"));
}

TEST_F(EditorTest, ActiveFileAndStatistics) {
    EXPECT_EQ(run(manager.get_active_file()), std::nullopt);
    EXPECT_EQ(run(manager.get_stats()).dump(),
              R"({"active_file":null,"dirty_file_paths":[],"dirty_files":0,"memory_usage":"optimized",)"
              R"("performance":"ultra-fast","total_files":0})");
    for (const char* name : {"a.md", "b.md", "c.md"}) write(name, name);
    open("a.md");
    open("c.md");
    open("b.md");
    update("b.md", "b2");
    auto active_file = run(manager.get_active_file());
    ASSERT_TRUE(active_file);
    EXPECT_EQ(active_file->content, "b2");
    EXPECT_EQ(run(manager.get_stats()).dump(),
              R"({"active_file":"b.md","dirty_file_paths":["b.md"],"dirty_files":1,"memory_usage":"optimized",)"
              R"("performance":"ultra-fast","total_files":3})");
}

}  // namespace
}  // namespace quintavo::ide

namespace quintavo::ide {
namespace {

// Two spellings of one file are two open buffers but one file on disk: their
// writes take one lock and see each other's written version.
TEST_F(EditorTest, EverySpellingOfAFileSharesItsWriteLock) {
    {
        auto guard = run(manager.lock_path("strategies/a.md"));
        guard.set_written_version(7);
    }
    for (const char* spelling : {"strategies\\a.md", "./strategies//a.md", "strategies/x/../a.md"}) {
        auto guard = run(manager.lock_path(spelling));
        EXPECT_EQ(guard.written_version(), 7u) << spelling;
    }
    auto other = run(manager.lock_path("strategies/b.md"));
    EXPECT_EQ(other.written_version(), 0u);
}

}  // namespace
}  // namespace quintavo::ide
