#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ide/ide_manager.h"
#include "ide_harness.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using testing::IdeHarness;

// The editor state is the process's one: every test closes what it opened.
class EditorCommands : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& file : ok("ide_get_open_files")) h.call("ide_close_file", {{"path", file["path"]}});
    }

    fs::path root() const { return home.documents() / "Quintavo" / "trading"; }
    void write(const std::string& relative, std::string_view text) { quintavo::testing::write_file(root() / relative, text); }
    std::string disk(const std::string& relative) const { return quintavo::testing::read_file(root() / relative); }

    Json ok(const std::string& name, Json args = Json::object()) {
        auto r = h.call(name, std::move(args));
        EXPECT_TRUE(r.ok) << name << ": " << r.value;
        return r.value;
    }
    std::string error(const std::string& name, Json args = Json::object()) {
        auto r = h.call(name, std::move(args));
        EXPECT_FALSE(r.ok) << name << ": " << r.value;
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }
    bool logged(const std::string& line) {
        const auto lines = h.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The open files' paths in the open-file map's order.
    std::vector<std::string> open_paths() {
        std::vector<std::string> paths;
        for (const auto& file : ok("ide_get_open_files")) paths.push_back(file["path"].get<std::string>());
        return paths;
    }

    quintavo::testing::TempHome home;
    IdeHarness h;
};

TEST_F(EditorCommands, OpenAnswersTheRecordAndUpdateTheChangeFlag) {
    write("strategies/a.tdsl", "x");
    h.clear_lines();
    const Json file = ok("ide_open_file", {{"relativePath", "strategies/a.tdsl"}});
    const std::string text = file.dump();
    EXPECT_TRUE(text.starts_with(R"({"path":"strategies/a.tdsl","name":"a.tdsl","content":"x","is_dirty":false,)"
                                 R"("language":"tradingdsl","last_modified":)")) << text;
    EXPECT_TRUE(text.ends_with(R"(,"size":1})")) << text;
    EXPECT_TRUE(file["last_modified"].is_number_integer());
    EXPECT_TRUE(h.lines().empty());

    EXPECT_EQ(ok("ide_update_content", {{"path", "strategies/a.tdsl"}, {"content", "x"}}), false);
    EXPECT_EQ(ok("ide_update_content", {{"path", "strategies/a.tdsl"}, {"content", "xy"}}), true);
    EXPECT_TRUE(logged("🖥️ IDE: Updating content for: strategies/a.tdsl (2 bytes)"));
    EXPECT_TRUE(logged("✏️ Updated content: strategies/a.tdsl (2 bytes)"));

    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ide_open_file", {{"relativePath", "nope.md"}},
         "Failed to open file nope.md: File system error: Failed to read file: No such file or directory"},
        {"ide_update_content", {{"path", "z.md"}, {"content", "c"}}, "Failed to update content for z.md: File not found: z.md"},
        {"ide_save_file", {{"path", "z.md"}}, "Failed to save file z.md: File not found: z.md"},
        {"ide_set_active_file", {{"path", "z.md"}}, "Failed to set active file z.md: File not found: z.md"},
        {"ide_get_file_content", {{"path", "z.md"}}, "Failed to get content for z.md: File not found: z.md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.name, c.args), c.error) << c.name;
        EXPECT_TRUE(logged("❌ IDE: " + c.error)) << c.name;
    }
    EXPECT_EQ(error("ide_open_file"),
              "invalid args `relativePath` for command `ide_open_file`: command ide_open_file missing required key relativePath");
    EXPECT_TRUE(error("ide_update_content", {{"path", "a"}, {"content", 5}})
                    .starts_with("invalid args `content` for command `ide_update_content`: "));
}

TEST_F(EditorCommands, SaveFileWritesOnlyADirtyBuffer) {
    write("a.md", "old");
    ok("ide_open_file", {{"relativePath", "a.md"}});
    h.clear_lines();
    EXPECT_EQ(ok("ide_save_file", {{"path", "a.md"}}), false);
    EXPECT_TRUE(logged("🖥️ IDE: Saving file: a.md"));
    EXPECT_FALSE(logged("✏️ Updated file: " + (root() / "a.md").string()));

    ok("ide_update_content", {{"path", "a.md"}, {"content", "new"}});
    EXPECT_EQ(ok("ide_is_file_dirty", {{"path", "a.md"}}), true);
    EXPECT_EQ(ok("ide_save_file", {{"path", "a.md"}}), true);
    EXPECT_EQ(disk("a.md"), "new");
    EXPECT_EQ(ok("ide_is_file_dirty", {{"path", "a.md"}}), false);
    EXPECT_EQ(ok("ide_is_file_dirty", {{"path", "never.md"}}), false);

    ok("ide_update_content", {{"path", "a.md"}, {"content", "newer"}});
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("HOME");
    EXPECT_EQ(error("ide_save_file", {{"path", "a.md"}}),
              "Failed to save file a.md: File system error: Could not determine workspace directory");
    EXPECT_EQ(error("ide_save_all"), "Failed to save all files: File system error: Could not determine workspace directory");
    EXPECT_EQ(ok("ide_is_file_dirty", {{"path", "a.md"}}), true);
}

TEST_F(EditorCommands, SaveAllWritesWhatItCanInMapOrder) {
    h.clear_lines();
    EXPECT_EQ(ok("ide_save_all"), Json::array());
    EXPECT_TRUE(logged("🖥️ IDE: Saving all dirty files"));

    for (const char* path : {"a.md", "strategies/b.tdsl", "gone/c.md", "clean.md"}) {
        write(path, "0");
        ok("ide_open_file", {{"relativePath", path}});
    }
    for (const char* path : {"a.md", "strategies/b.tdsl", "gone/c.md"})
        ok("ide_update_content", {{"path", path}, {"content", std::string(path) + "!"}});
    fs::remove_all(root() / "gone");

    std::vector<std::string> expected;
    for (const auto& path : ok("ide_get_dirty_files"))
        if (path != "gone/c.md") expected.push_back(path.get<std::string>());
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(ok("ide_save_all"), Json(expected));
    // The one failure goes to standard error, not among the other lines.
    EXPECT_EQ(h.error_lines(),
              std::vector<std::string>{"❌ Failed to save gone/c.md: Failed to update file: No such file or directory"});
    EXPECT_FALSE(logged("❌ Failed to save gone/c.md: Failed to update file: No such file or directory"));
    EXPECT_EQ(disk("a.md"), "a.md!");
    EXPECT_EQ(disk("strategies/b.tdsl"), "strategies/b.tdsl!");
    EXPECT_EQ(ok("ide_get_dirty_files"), Json::array({"gone/c.md"}));
}

TEST_F(EditorCommands, QueriesAnswerFromTheBuffers) {
    EXPECT_EQ(ok("ide_get_active_file"), nullptr);
    EXPECT_TRUE(logged("ℹ️ IDE: No active file"));
    EXPECT_EQ(ok("ide_get_open_files"), Json::array());
    EXPECT_EQ(ok("ide_get_dirty_files"), Json::array());

    const std::string large(kLargeFileThreshold + 1, 'L');
    write("large.txt", large);
    write("small.md", "s");
    ok("ide_open_file", {{"relativePath", "large.txt"}});
    ok("ide_open_file", {{"relativePath", "small.md"}});
    fs::remove_all(root());
    EXPECT_EQ(ok("ide_get_file_content", {{"path", "large.txt"}}), large);
    EXPECT_EQ(ok("ide_get_file_content", {{"path", "small.md"}}), "s");

    EXPECT_EQ(ok("ide_set_active_file", {{"path", "large.txt"}}), true);
    error("ide_set_active_file", {{"path", "z.md"}});
    const Json active = ok("ide_get_active_file");
    EXPECT_EQ(active["path"], "large.txt");
    EXPECT_TRUE(logged("✅ IDE: Active file: large.txt"));

    const Json open = ok("ide_get_open_files");
    ASSERT_EQ(open.size(), 2u);
    for (const auto& file : open) EXPECT_EQ(file["content"], file["path"] == "large.txt" ? Json(large) : Json("s"));

    EXPECT_EQ(ok("ide_close_file", {{"path", "small.md"}}), true);
    EXPECT_EQ(ok("ide_close_file", {{"path", "small.md"}}), false);
    EXPECT_EQ(ok("ide_close_file", {{"path", "never.md"}}), false);
}

TEST_F(EditorCommands, TabsStepThroughTheOpenFilesAndWrap) {
    h.clear_lines();
    EXPECT_EQ(ok("ide_switch_to_next_tab"), nullptr);
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"🖥️ IDE: Switching to next tab", "ℹ️ IDE: No next tab available"}));
    h.clear_lines();
    EXPECT_EQ(ok("ide_switch_to_previous_tab"), nullptr);
    EXPECT_EQ(h.lines(), std::vector<std::string>{"ℹ️ IDE: No previous tab available"});

    write("a.md", "a");
    ok("ide_open_file", {{"relativePath", "a.md"}});
    h.clear_lines();
    EXPECT_EQ(ok("ide_switch_to_previous_tab"), "a.md");
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"🎯 Set active file: a.md", "✅ IDE: Switched to previous tab: a.md"}));
    EXPECT_EQ(ok("ide_switch_to_next_tab"), "a.md");

    for (const char* path : {"b.md", "c.md", "d.md"}) {
        write(path, path);
        ok("ide_open_file", {{"relativePath", path}});
    }
    const auto tabs = open_paths();
    const std::size_t n = tabs.size();
    ASSERT_EQ(n, 4u);
    for (std::size_t i = 0; i < n; ++i) {
        ok("ide_set_active_file", {{"path", tabs[i]}});
        EXPECT_EQ(ok("ide_switch_to_next_tab"), tabs[(i + 1) % n]) << i;
        EXPECT_EQ(ok("ide_switch_to_previous_tab"), tabs[i]) << i;
        EXPECT_EQ(ok("ide_switch_to_previous_tab"), tabs[(i + n - 1) % n]) << i;
    }
    // n steps forward visit every file once and come back.
    ok("ide_set_active_file", {{"path", tabs[2]}});
    std::vector<std::string> visited;
    for (std::size_t i = 0; i < n; ++i) visited.push_back(ok("ide_switch_to_next_tab").get<std::string>());
    EXPECT_EQ(visited.back(), tabs[2]);
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md"}));
}

TEST_F(EditorCommands, StatsListTheirMembersInKeyOrder) {
    EXPECT_EQ(ok("ide_get_stats").dump(),
              R"({"active_file":null,"dirty_file_paths":[],"dirty_files":0,"memory_usage":"optimized",)"
              R"("performance":"ultra-fast","total_files":0})");
    for (const char* path : {"a.md", "b.md", "c.md"}) {
        write(path, path);
        ok("ide_open_file", {{"relativePath", path}});
    }
    ok("ide_update_content", {{"path", "b.md"}, {"content", "changed"}});
    ok("ide_set_active_file", {{"path", "b.md"}});
    EXPECT_EQ(ok("ide_get_stats").dump(),
              R"({"active_file":"b.md","dirty_file_paths":["b.md"],"dirty_files":1,"memory_usage":"optimized",)"
              R"("performance":"ultra-fast","total_files":3})");
}

TEST_F(EditorCommands, BulkOperationsRunInOrderWithOneResultEach) {
    EXPECT_EQ(ok("ide_bulk_operations", {{"operations", Json::array()}}), Json::array());

    write("a.md", "disk");
    const Json results = ok("ide_bulk_operations",
                            {{"operations", Json::parse(R"([
        {"type":"OpenFile","path":"a.md"},
        {"type":"UpdateContent","path":"a.md","content":"new"},
        {"type":"UpdateContent","path":"a.md","content":"new"},
        {"type":"SaveFile","path":"a.md"},
        {"type":"SaveFile","path":"a.md"},
        {"type":"UpdateContent","path":"z.md","content":"x"},
        {"type":"SaveFile","path":"z.md"},
        {"type":"CloseFile","path":"z.md"}])")}});
    ASSERT_EQ(results.size(), 8u);
    const std::string opened = results[0].dump();
    EXPECT_TRUE(opened.starts_with(R"({"type":"FileOpened","file":{"path":"a.md","name":"a.md","content":"disk",)"
                                   R"("is_dirty":false,"language":"markdown","last_modified":)")) << opened;
    const std::vector<std::string> rest = {
        R"({"type":"ContentUpdated","path":"a.md","changed":true})",
        R"({"type":"ContentUpdated","path":"a.md","changed":false})",
        R"({"type":"FileSaved","path":"a.md","was_saved":true})",
        R"({"type":"FileSaved","path":"a.md","was_saved":false})",
        R"j({"type":"Error","operation":"UpdateContent(z.md)","message":"File not found: z.md"})j",
        R"j({"type":"Error","operation":"SaveFile(z.md)","message":"File not found: z.md"})j",
        R"({"type":"FileClosed","path":"z.md","was_open":false})",
    };
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(results[i + 1].dump(), rest[i]) << i;
    EXPECT_EQ(disk("a.md"), "new");
    EXPECT_EQ(ok("ide_is_file_dirty", {{"path", "a.md"}}), false);

    // One unreadable element: nothing runs.
    write("b.md", "b");
    EXPECT_EQ(error("ide_bulk_operations",
                    {{"operations", Json::parse(R"([{"type":"OpenFile","path":"b.md"},{"path":"c.md"}])")}}),
              "invalid args `operations` for command `ide_bulk_operations`: missing field `type`");
    EXPECT_TRUE(error("ide_bulk_operations",
                      {{"operations", Json::parse(R"([{"type":"OpenFile","path":"b.md"},{"type":"openfile","path":"b.md"}])")}})
                    .starts_with("invalid args `operations` for command `ide_bulk_operations`: unknown variant `openfile`"));
    EXPECT_EQ(open_paths(), std::vector<std::string>{"a.md"});
}

}  // namespace
}  // namespace quintavo::ide
