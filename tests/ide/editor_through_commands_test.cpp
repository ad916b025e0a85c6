// The editor through the real commands, as the page drives it: edits sent
// without waiting for the answers before them, saves and closes behind them;
// writes by the workspace and by other programs to open files; renames and
// deletes of open files; one file open in two tabs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "core/async/timer.h"
#include "ide/workspace_tabs.h"
#include "ide_harness.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quintavo::testing::eventually;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;
using testing::root_of;
using testing::Outcome;

Json path_arg(const std::string& path) { return {{"path", path}}; }
Json edit_arg(const std::string& path, const std::string& content) { return {{"path", path}, {"content", content}}; }

std::string content_of(IdeHarness& h, const std::string& path) {
    auto r = h.call("ide_get_file_content", path_arg(path));
    return r.ok ? r.value.get<std::string>() : "<" + r.value.dump() + ">";
}
bool dirty(IdeHarness& h, const std::string& path) { return h.call("ide_is_file_dirty", path_arg(path)).value == true; }

// Every auto-save started so far has ended.
void settle(IdeHarness& h) { ASSERT_TRUE(h.editor().wait_for_auto_saves(10s)); }

std::vector<std::string> open_paths(IdeHarness& h) {
    std::vector<std::string> paths;
    for (const auto& file : h.call("ide_get_open_files").value) paths.push_back(file["path"].get<std::string>());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// ---- arrival order -------------------------------------------------------

// How the page ends a burst of edits.
enum class Ending { SaveThenClose, BulkSaveThenClose, SaveAllThenClose };

struct OrderCase {
    const char* name;
    Ending ending;
    async::Duration auto_save_delay;
};

class EditorArrivalOrder : public ::testing::TestWithParam<OrderCase> {};

// 60 edits sent back to back, a save and a close behind them, then a reload:
// every edit lands in order, the save writes the last one, the close comes
// after it and the reload opens what was saved. Auto-saves of a short delay
// run through the burst.
TEST_P(EditorArrivalOrder, TheLastEditIsOnDiskAfterSaveAndCloseEveryTime) {
    const OrderCase& c = GetParam();
    TempHome home;
    IdeHarness h(c.auto_save_delay);
    const std::string path = "strategies/app.md";
    write_file(root_of(home) / path, "start");
    for (int repeat = 0; repeat < 30; ++repeat) {
        SCOPED_TRACE("repeat " + std::to_string(repeat));
        ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", path}}).ok);
        std::vector<std::shared_ptr<testing::PendingAnswer>> edits;
        const std::string last = "edit " + std::to_string(repeat) + ".59";
        for (int i = 0; i < 60; ++i)
            edits.push_back(h.send("ide_update_content", edit_arg(path, "edit " + std::to_string(repeat) + "." + std::to_string(i))));
        auto content = h.send("ide_get_file_content", path_arg(path));
        std::shared_ptr<testing::PendingAnswer> save;
        switch (c.ending) {
            case Ending::SaveThenClose: save = h.send("ide_save_file", path_arg(path)); break;
            case Ending::BulkSaveThenClose:
                save = h.send("ide_bulk_operations", {{"operations", Json::array({{{"type", "SaveFile"}, {"path", path}}})}});
                break;
            case Ending::SaveAllThenClose: save = h.send("ide_save_all"); break;
        }
        auto close = h.send("ide_close_file", path_arg(path));
        auto reload = h.send("ide_open_file", {{"relativePath", path}});
        auto close_again = h.send("ide_close_file", path_arg(path));

        for (auto& edit : edits) {
            const Outcome r = edit->wait();
            ASSERT_TRUE(r.ok && r.value == true) << r.value.dump();
        }
        EXPECT_EQ(content->wait().value, last);
        const Outcome saved = save->wait();
        ASSERT_TRUE(saved.ok) << saved.value.dump();
        switch (c.ending) {
            case Ending::SaveThenClose: EXPECT_EQ(saved.value, true); break;
            case Ending::BulkSaveThenClose: EXPECT_EQ(saved.value[0]["was_saved"], true); break;
            case Ending::SaveAllThenClose: EXPECT_EQ(saved.value, Json::array({path})); break;
        }
        EXPECT_EQ(close->wait().value, true);
        const Outcome reloaded = reload->wait();
        ASSERT_TRUE(reloaded.ok) << reloaded.value.dump();
        EXPECT_EQ(reloaded.value["content"], last);
        EXPECT_EQ(reloaded.value["is_dirty"], false);
        EXPECT_EQ(close_again->wait().value, true);
        settle(h);
        ASSERT_EQ(read_file(root_of(home) / path), last);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, EditorArrivalOrder,
                         ::testing::Values(OrderCase{"Save", Ending::SaveThenClose, 1ms},
                                           OrderCase{"BulkSave", Ending::BulkSaveThenClose, 1ms},
                                           OrderCase{"SaveAll", Ending::SaveAllThenClose, 1ms},
                                           OrderCase{"SaveWithoutAutoSaves", Ending::SaveThenClose, 1h}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- writes by the workspace -------------------------------------------

struct WriteCase {
    const char* command;
};

class EditorFollowsWorkspaceWrites : public ::testing::TestWithParam<WriteCase> {};

// A clean tab takes the new text; the next keystroke's auto-save writes it
// on top of the new text, not on top of the old one.
TEST_P(EditorFollowsWorkspaceWrites, ACleanTabTakesTheWrittenText) {
    TempHome home;
    IdeHarness h(20ms);
    const std::string path = "strategies/trend.tdsl";
    write_file(root_of(home) / path, "old text");
    ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", path}}).ok);

    ASSERT_TRUE(h.call(GetParam().command, {{"relativePath", path}, {"content", "rewritten"}}).ok);
    auto reopened = h.call("ide_open_file", {{"relativePath", path}});
    EXPECT_EQ(reopened.value["content"], "rewritten");
    EXPECT_EQ(reopened.value["is_dirty"], false);
    EXPECT_EQ(content_of(h, path), "rewritten");

    ASSERT_EQ(h.call("ide_update_content", edit_arg(path, "rewritten\n// mine")).value, true);
    ASSERT_TRUE(eventually([&] { return read_file(root_of(home) / path) == "rewritten\n// mine"; }));
    const auto events = h.events();
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) { return e.name == kFileChangedOnDisk; }));
}

// A dirty tab keeps the user's text and the page is told; no auto-save
// writes over the other change, an explicit save does.
TEST_P(EditorFollowsWorkspaceWrites, ADirtyTabKeepsItsTextAndOnlyAnExplicitSaveWritesIt) {
    TempHome home;
    IdeHarness h(20ms);
    const std::string path = "strategies/trend.tdsl";
    write_file(root_of(home) / path, "old text");
    ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", path}}).ok);
    ASSERT_EQ(h.call("ide_update_content", edit_arg(path, "mine")).value, true);

    ASSERT_TRUE(h.call(GetParam().command, {{"relativePath", path}, {"content", "theirs"}}).ok);
    ASSERT_TRUE(h.wait_for_events([](const auto& events) { return !events.empty(); }));
    EXPECT_EQ(h.events().front().name, kFileChangedOnDisk);
    EXPECT_EQ(h.events().front().payload, (Json{{"path", path}, {"exists", true}}));
    EXPECT_EQ(content_of(h, path), "mine");
    EXPECT_TRUE(dirty(h, path));

    ASSERT_EQ(h.call("ide_update_content", edit_arg(path, "mine 2")).value, true);
    std::this_thread::sleep_for(60ms);  // three auto-save delays
    settle(h);
    EXPECT_EQ(read_file(root_of(home) / path), "theirs");

    ASSERT_EQ(h.call("ide_save_file", path_arg(path)).value, true);
    EXPECT_EQ(read_file(root_of(home) / path), "mine 2");
    EXPECT_FALSE(dirty(h, path));
    ASSERT_EQ(h.call("ide_update_content", edit_arg(path, "mine 3")).value, true);
    ASSERT_TRUE(eventually([&] { return read_file(root_of(home) / path) == "mine 3"; }));
}

INSTANTIATE_TEST_SUITE_P(Commands, EditorFollowsWorkspaceWrites,
                         ::testing::Values(WriteCase{"fs_update_file"}, WriteCase{"fs_create_file"}),
                         [](const auto& info) { return std::string(info.param.command); });

// Another program's change, once the watcher sees it: a clean tab follows,
// a dirty one keeps its text and the page is told; the editor's own saves
// change nothing.
TEST(EditorFollowsOtherPrograms, TheWatcherBringsTheirChangesToTheTabs) {
    TempHome home;
    IdeHarness h(1h);
    const fs::path root = root_of(home);
    write_file(root / "strategies/clean.tdsl", "clean 1");
    write_file(root / "strategies/dirty.tdsl", "dirty 1");
    ASSERT_EQ(h.call("fs_start_watching").value, true);
    ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", "strategies/clean.tdsl"}}).ok);
    ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", "strategies/dirty.tdsl"}}).ok);
    ASSERT_EQ(h.call("ide_update_content", edit_arg("strategies/dirty.tdsl", "typed")).value, true);
    // The editor's own save: its echo tells the page nothing.
    ASSERT_EQ(h.call("ide_save_file", path_arg("strategies/dirty.tdsl")).value, true);
    ASSERT_EQ(h.call("ide_update_content", edit_arg("strategies/dirty.tdsl", "typed more")).value, true);

    // Whole, as an editor program saves (written in place, the file could be
    // seen half-way, and the page told twice).
    for (const auto& [name, text] : {std::pair{"clean.tdsl", "clean 2"}, std::pair{"dirty.tdsl", "dirty 2"}}) {
        write_file(root / "strategies/.theirs.tmp", text);
        fs::rename(root / "strategies/.theirs.tmp", root / "strategies" / name);
    }
    ASSERT_TRUE(eventually([&] { return content_of(h, "strategies/clean.tdsl") == "clean 2"; }));
    EXPECT_FALSE(dirty(h, "strategies/clean.tdsl"));
    ASSERT_TRUE(h.wait_for_events([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == kFileChangedOnDisk; });
    }));
    std::vector<Json> told;
    for (const auto& e : h.events())
        if (e.name == kFileChangedOnDisk) told.push_back(e.payload);
    EXPECT_EQ(told, (std::vector<Json>{{{"path", "strategies/dirty.tdsl"}, {"exists", true}}}));
    EXPECT_EQ(content_of(h, "strategies/dirty.tdsl"), "typed more");
    EXPECT_TRUE(dirty(h, "strategies/dirty.tdsl"));
}

// A change the watcher saw, still being followed when the application stops:
// its task waits for the file's write lock, which a task of the test holds
// until the stopped runtime destroys it; the follow task, holding the
// application and so the editor last, is then destroyed unrun.
TEST(EditorFollowsOtherPrograms, AChangeFollowedAsTheApplicationStopsLetsItStop) {
    TempHome home;
    auto h = std::make_unique<IdeHarness>(3ms);
    const fs::path root = root_of(home);
    write_file(root / "strategies/dirty.tdsl", "dirty 1");
    ASSERT_EQ(h->call("fs_start_watching").value, true);
    ASSERT_TRUE(h->call("ide_open_file", {{"relativePath", "strategies/dirty.tdsl"}}).ok);
    ASSERT_EQ(h->call("ide_update_content", edit_arg("strategies/dirty.tdsl", "typed")).value, true);
    settle(*h);

    auto locked = std::make_shared<std::promise<void>>();
    auto taken = locked->get_future();
    h->editor().runtime().spawn([](IDEManager& editor, std::shared_ptr<std::promise<void>> locked) -> async::Task<void> {
        auto writes = co_await editor.lock_path("strategies/dirty.tdsl");
        locked->set_value();
        co_await async::sleep_for(1h);
    }(h->editor(), locked));
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    write_file(root / "strategies/.theirs.tmp", "dirty 2");
    fs::rename(root / "strategies/.theirs.tmp", root / "strategies/dirty.tdsl");
    // The watcher's task has started once the editor counts a task alive.
    ASSERT_TRUE(eventually([&] { return !h->editor().wait_for_auto_saves(0ms); }));

    // On a thread of its own, so that a stop that never ends fails here.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    std::thread([&h, stopped] {
        h.reset();
        stopped->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the application did not stop";
}

// ---- renames and deletes of open files ----------------------------------

struct MoveCase {
    const char* name;
    const char* command;
    const char* item;      // what the command names
    const char* new_name;  // for a rename
    const char* moved_to;  // where the tab is afterwards; null for a delete
};

class EditorTabsFollowRenamesAndDeletes : public ::testing::TestWithParam<MoveCase> {};

// The pending auto-save of unsaved typing goes with its tab to the new path,
// or is cancelled by a delete: the old name is never re-created; the typing
// stays in the tab, dirty, and an explicit save still writes it.
TEST_P(EditorTabsFollowRenamesAndDeletes, UnsavedTypingNeverBringsTheOldNameBack) {
    const MoveCase& c = GetParam();
    TempHome home;
    IdeHarness h(150ms);
    const fs::path root = root_of(home);
    const std::string path = "strategies/sub/app.md";
    write_file(root / path, "saved");
    ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", path}}).ok);
    ASSERT_EQ(h.call("ide_update_content", edit_arg(path, "typed")).value, true);

    Json args = {{"relativePath", c.item}};
    if (c.new_name) args["newName"] = c.new_name;
    const Outcome r = h.call(c.command, args);
    ASSERT_TRUE(r.ok) << r.value.dump();
    std::this_thread::sleep_for(300ms);  // past the auto-save's delay
    settle(h);

    EXPECT_FALSE(fs::exists(root / path));
    const std::string tab = c.moved_to ? c.moved_to : path;
    EXPECT_EQ(open_paths(h), std::vector<std::string>{tab});
    EXPECT_EQ(content_of(h, tab), "typed");
    EXPECT_TRUE(dirty(h, tab));
    if (c.moved_to) {
        EXPECT_EQ(read_file(root / c.moved_to), "typed");
    } else {
        // Further typing is not auto-saved either.
        ASSERT_EQ(h.call("ide_update_content", edit_arg(tab, "typed more")).value, true);
        std::this_thread::sleep_for(300ms);
        settle(h);
        EXPECT_FALSE(fs::exists(root / path));
    }
    // A save creates no folder: the page makes it again first.
    if (!fs::exists((root / tab).parent_path())) ASSERT_TRUE(h.call("fs_create_folder", {{"relativePath", "strategies/sub"}}).ok);
    ASSERT_EQ(h.call("ide_save_file", path_arg(tab)).value, true);
    EXPECT_EQ(read_file(root / tab), c.moved_to ? "typed" : "typed more");
    EXPECT_FALSE(dirty(h, tab));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EditorTabsFollowRenamesAndDeletes,
    ::testing::Values(
        MoveCase{"RenameFile", "fs_rename_item", "strategies/sub/app.md", "app-renamed.md", "strategies/sub/app-renamed.md"},
        MoveCase{"RenameFolder", "fs_rename_item", "strategies\\sub", "moved", "strategies/moved/app.md"},
        MoveCase{"DeleteFile", "fs_delete_item", "strategies/sub/app.md", nullptr, nullptr},
        MoveCase{"DeleteFolderToTrash", "fs_delete_item_to_recycle_bin", "strategies/sub", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A rename onto the path of an open tab would replace that tab: refused.
TEST(EditorTabsFollowRenamesAndDeletes, ARenameOntoAnOpenTabsPathIsRefused) {
    TempHome home;
    IdeHarness h(1h);
    const fs::path root = root_of(home);
    write_file(root / "strategies/a.md", "a");
    write_file(root / "strategies/b.md", "b");
    ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", "strategies/b.md"}}).ok);
    ASSERT_EQ(h.call("ide_update_content", edit_arg("strategies/b.md", "typed in b")).value, true);
    ASSERT_TRUE(h.call("fs_delete_item", {{"relativePath", "strategies/b.md"}}).ok);
    const Outcome r = h.call("fs_rename_item", {{"relativePath", "strategies/a.md"}, {"newName", "b.md"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Failed to rename: strategies/b.md is open in the editor");
    EXPECT_EQ(read_file(root / "strategies/a.md"), "a");
    EXPECT_EQ(content_of(h, "strategies/b.md"), "typed in b");
}

// ---- one file in two tabs ---------------------------------------------------

struct TwoTabsCase {
    const char* name;
    const char* second;  // the second tab's spelling of strategies/a.md
};

class EditorOneFileInTwoTabs : public ::testing::TestWithParam<TwoTabsCase> {};

// An explicit save writes its own tab's text, whichever was typed in last;
// the other tab becomes dirty and its older auto-save does not write over
// the save.
TEST_P(EditorOneFileInTwoTabs, AnExplicitSaveWritesItsTabAndTheOtherBecomesDirty) {
    TempHome home;
    IdeHarness h(30ms);
    const fs::path root = root_of(home);
    write_file(root / "strategies/a.md", "saved");
    fs::create_symlink("a.md", root / "strategies/link.md");
    const std::string first = "strategies/a.md", second = GetParam().second;
    ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", first}}).ok);
    ASSERT_TRUE(h.call("ide_open_file", {{"relativePath", second}}).ok);

    ASSERT_EQ(h.call("ide_update_content", edit_arg(first, "typed first")).value, true);
    ASSERT_EQ(h.call("ide_update_content", edit_arg(second, "typed second")).value, true);
    ASSERT_EQ(h.call("ide_save_file", path_arg(first)).value, true);
    EXPECT_EQ(read_file(root / "strategies/a.md"), "typed first");
    EXPECT_FALSE(dirty(h, first));
    EXPECT_TRUE(dirty(h, second));
    std::this_thread::sleep_for(100ms);
    settle(h);
    EXPECT_EQ(read_file(root / "strategies/a.md"), "typed first");

    ASSERT_EQ(h.call("ide_save_file", path_arg(second)).value, true);
    EXPECT_EQ(read_file(root / "strategies/a.md"), "typed second");
    EXPECT_TRUE(dirty(h, first));
    EXPECT_FALSE(dirty(h, second));
    EXPECT_TRUE(fs::is_symlink(root / "strategies/link.md"));
    // A clean tab's save writes nothing and says so.
    EXPECT_EQ(h.call("ide_save_file", path_arg(second)).value, false);
}

INSTANTIATE_TEST_SUITE_P(Spellings, EditorOneFileInTwoTabs,
                         ::testing::Values(TwoTabsCase{"ThroughALink", "strategies/link.md"},
                                           TwoTabsCase{"Backslashes", "strategies\\a.md"},
                                           TwoTabsCase{"DotComponent", "strategies/./a.md"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quintavo::ide
