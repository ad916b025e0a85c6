/*
 * Changes files in a watched workspace and checks which "file-system-changed" events reach the
 * page. The usual order is to initialise the workspace, start watching, make a change, and then
 * call events_until. Events arrive on another thread, so events_until writes a sentinel file and
 * waits for its event; what was recorded before it belongs to the step under test. Further tests
 * cover replacing and stopping the watcher, an overflowing kernel queue, names the page cannot
 * address and folders that cannot be watched, and one uses platform::FileWatcher directly.
 */
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "ide/tree_scan.h"
#include "ide_harness.h"
#include "platform/file_watcher.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;
using testing::root_of;
using Events = std::vector<IdeHarness::Event>;

// Builds a payload exactly as it is reported. Comparisons take in all three keys, so the folder
// flag has to match too.
Json change(std::string type, std::string path, bool folder = false) {
    return {{"event_type", std::move(type)}, {"path", std::move(path)}, {"is_directory", folder}};
}

bool saw(const Events& events, const Json& payload) {
    return std::any_of(events.begin(), events.end(), [&](auto& e) { return e.payload == payload; });
}

std::vector<Json> payloads(const Events& events) {
    std::vector<Json> out;
    for (const auto& e : events) {
        // An event of another name fails the test but is still collected.
        EXPECT_EQ(e.name, "file-system-changed");
        out.push_back(e.payload);
    }
    return out;
}

// Each step's change, then a sentinel file whose event marks the end.
std::vector<Json> events_until(IdeHarness& h, const TempHome& home, const std::string& sentinel) {
    // The name must be new to the workspace, as writing to an existing file gives no "created"
    // event, and its extension must be one the watcher reports. Because changes are reported in
    // order, those made before this write come before its event.
    write_file(root_of(home) / sentinel, "");
    const Json done = change("created", sentinel);
    EXPECT_TRUE(h.wait_for_events([&](const Events& e) { return saw(e, done); })) << sentinel;
    auto all = payloads(h.events());
    h.clear_events();
    // Cuts off the sentinel and what was recorded after it. If the wait ran out, the sentinel is
    // not found and the list stays whole, so the comparison in the test shows what did arrive.
    all.erase(std::find(all.begin(), all.end(), done), all.end());
    return all;
}

TEST(WorkspaceWatcher, ReportsRealChangesOncePerPath) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    ASSERT_EQ(h.call("fs_start_watching").value, true);

    write_file(root / "strategies/Notes.MD", "");
    // The extension is matched in upper case too, and an empty new file gives one event, with no
    // "modified" after it.
    EXPECT_EQ(events_until(h, home, "s1.md"), (std::vector<Json>{change("created", "strategies/Notes.MD")}));

    // Truncating and writing are two changes; the kernel may fold them.
    write_file(root / "strategies/Notes.MD", "more");
    auto modified = events_until(h, home, "s2.md");
    // Folds equal neighbours only, so an event for another path or of another type would still
    // show up in the comparison.
    modified.erase(std::unique(modified.begin(), modified.end()), modified.end());
    EXPECT_EQ(modified, (std::vector<Json>{change("modified", "strategies/Notes.MD")}));

    fs::rename(root / "strategies/Notes.MD", root / "strategies/b.md");
    // A rename inside the tree comes out as "modified" for the old name and then for the new one,
    // not as deleted and created.
    EXPECT_EQ(events_until(h, home, "s3.md"),
              (std::vector<Json>{change("modified", "strategies/Notes.MD"), change("modified", "strategies/b.md")}));

    fs::remove(root / "strategies/b.md");
    EXPECT_EQ(events_until(h, home, "s4.md"), (std::vector<Json>{change("deleted", "strategies/b.md")}));

    // A new folder and what is made in it at once.
    fs::create_directories(root / "exports/2024/q1");
    // This file may exist before the watcher has reached its new folder. It must be reported all
    // the same, and once only even if it is noticed in two ways.
    write_file(root / "exports/2024/q1/report.json", "");
    auto made = events_until(h, home, "s5.md");
    // Counts are checked, not the whole list, so additional events of another type in this step do
    // no harm.
    EXPECT_EQ(std::count(made.begin(), made.end(), change("created", "exports/2024", true)), 1);
    EXPECT_EQ(std::count(made.begin(), made.end(), change("created", "exports/2024/q1", true)), 1);
    EXPECT_EQ(std::count(made.begin(), made.end(), change("created", "exports/2024/q1/report.json")), 1);
    // Later changes below it are seen as well.
    write_file(root / "exports/2024/q1/later.txt", "");
    EXPECT_EQ(events_until(h, home, "s6.md"), (std::vector<Json>{change("created", "exports/2024/q1/later.txt")}));

    // A removed folder is no folder any more: only its extension can pass.
    fs::create_directories(root / "old.md");
    fs::create_directories(root / "plain");
    // Called to use up the events of making the two folders, so that the next step starts with
    // none.
    events_until(h, home, "s7.md");
    fs::remove(root / "old.md");
    fs::remove(root / "plain");
    // A removed path can no longer be looked up, so "old.md" is reported with the folder flag
    // false, while "plain" has no extension and is dropped.
    EXPECT_EQ(events_until(h, home, "s8.md"), (std::vector<Json>{change("deleted", "old.md")}));

    // A folder renamed inside the tree keeps being watched under its new name.
    fs::rename(root / "exports/2024", root / "exports/2025");
    // The events of the rename itself are of no interest here and are thrown away.
    events_until(h, home, "s9.md");
    write_file(root / "exports/2025/q1/moved.md", "");
    // The path carries the new name although q1 was already watched under the old one, so the
    // paths kept for folders further down have to follow the rename as well.
    EXPECT_EQ(events_until(h, home, "s10.md"), (std::vector<Json>{change("created", "exports/2025/q1/moved.md")}));
}

TEST(WorkspaceWatcher, FiltersHiddenTemporaryAndUnlistedNames) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    ASSERT_EQ(h.call("fs_start_watching").value, true);
    // Hidden folders count at any depth of the path. Three of the names have ".tmp" or ".temp" in
    // the middle, not at the end, and the last two have an extension that is not listed or none at
    // all.
    for (const char* dropped : {".vscode/settings.json", "strategies/.hidden/a.md", "~lock.json", "old.tmp.md",
                                "notes.temperature.md", "plan.tmpl.txt", "conf.ini", "noext"})
        write_file(root / dropped, "");
    // The upper-case ".TMP" does not mark a temporary name, so this file appears in the expected
    // set.
    write_file(root / "report.TMP.json", "");
    // TDSL sources are reported too: open tabs of strategies follow them.
    for (const char* ext : {"md", "txt", "tbc", "yml", "yaml", "json", "toml", "tdsl"})
        write_file(root / ("scripts/k." + std::string(ext)), "");
    // A replacing save goes through a temporary file that is never reported.
    ASSERT_TRUE(h.call("fs_update_file", {{"relativePath", "report.TMP.json"}, {"content", "{}"}}).ok);

    // A set, since a path may be reported more than once, as created and then as modified. It
    // compares paths alone, and being exact it also shows that the dropped names and the temporary
    // file of the save are absent.
    std::set<std::string> paths;
    for (const auto& p : events_until(h, home, "zz.md")) paths.insert(p["path"].get<std::string>());
    EXPECT_EQ(paths, (std::set<std::string>{"report.TMP.json", "scripts/k.md", "scripts/k.txt", "scripts/k.tbc",
                                            "scripts/k.yml", "scripts/k.yaml", "scripts/k.json", "scripts/k.toml",
                                            "scripts/k.tdsl"}));
}

TEST(WorkspaceWatcher, StartReplacesAndStopEmptiesTheSlot) {
    TempHome home;
    IdeHarness h;
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    h.clear_lines();
    // Stopping when nothing runs is not an error: the answer is false, with one warning line.
    EXPECT_EQ(h.call("fs_stop_watching").value, false);
    EXPECT_EQ(h.lines(), std::vector<std::string>{"⚠️ File system watcher was not running"});

    ASSERT_EQ(h.call("fs_start_watching").value, true);
    ASSERT_EQ(h.call("fs_start_watching").value, true);
    write_file(root_of(home) / "once.md", "");
    // If the first watcher were still running beside the second, once.md would be reported twice
    // and this exact list would not match.
    EXPECT_EQ(events_until(h, home, "end.md"), (std::vector<Json>{change("created", "once.md")}));

    EXPECT_EQ(h.call("fs_stop_watching").value, true);
    EXPECT_EQ(h.call("fs_stop_watching").value, false);

    // A failed start leaves the running watcher alone.
    ASSERT_EQ(h.call("fs_start_watching").value, true);
    const char* documents = std::getenv("XDG_DOCUMENTS_DIR");
    // Copied because the pointer from getenv may no longer be valid after setenv.
    const std::string saved = documents;
    ::setenv("XDG_DOCUMENTS_DIR", (home.root() / "elsewhere").c_str(), 1);
    // The workspace is found through this variable, so the start now meets a folder that does not
    // exist.
    auto failed = h.call("fs_start_watching");
    ::setenv("XDG_DOCUMENTS_DIR", saved.c_str(), 1);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("Failed to start watching workspace: No such file or directory"))
        << failed.value;
    write_file(root_of(home) / "still.md", "");
    // The watcher started before the failure still reports: a new one must be ready before the old
    // one is given up.
    EXPECT_EQ(events_until(h, home, "end2.md"), (std::vector<Json>{change("created", "still.md")}));
}

TEST(WorkspaceWatcher, AnOverflowOfTheKernelQueueIsReported) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    fs::create_directories(root / "flood");
    // Hold the watcher's thread in its first event so the kernel's queue fills.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> held{false};
    // The gate runs on the emitting thread and has to be set before watching starts. exchange
    // returns the old value, so the first event finds false and waits, while later ones find true
    // and pass straight through.
    h.set_event_gate([&] {
        if (!held.exchange(true)) released.wait();
    });
    ASSERT_EQ(h.call("fs_start_watching").value, true);
    write_file(root / "gate.md", "");
    // Waits up to 200 x 50 ms, ten seconds, for the watcher's thread to be held. Flooding before
    // that could let it empty the queue as fast as it fills.
    for (int i = 0; i < 200 && !held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(held.load());

    // Used when the system's own limit cannot be read.
    int queue_limit = 16384;
    if (std::ifstream limit("/proc/sys/fs/inotify/max_queued_events"); limit) limit >> queue_limit;
    // Creating a file queues at least one event, so 512 files more than the queue holds must
    // overflow it while its reader is held. With a limit of 16384 that makes 16896 files.
    for (int i = 0; i < queue_limit + 512; ++i) {
        // The names are bare numbers without an extension, so the watcher's filter drops those
        // that did fit in the queue and they do not flood the recorded events.
        const int fd = ::open((root / "flood" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Lets the watcher's thread go on; it then works through the full queue and meets the kernel's
    // overflow mark.
    release.set_value();
    // Write the next file only once the overflow has been seen: while the
    // kernel's queue is still full its event would be dropped as well.
    for (int i = 0; i < 600; ++i) {
        // Polls for up to 600 x 50 ms, 30 seconds. Running out of time does not fail here; the
        // count of lines at the end of the test does.
        auto seen = h.lines();
        if (std::any_of(seen.begin(), seen.end(),
                        [](auto& l) { return l.starts_with("❌ File watcher error: event queue overflow"); }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    write_file(root / "after.md", "");
    EXPECT_TRUE(h.wait_for_events([&](const Events& e) { return saw(e, change("created", "after.md")); },
                                  std::chrono::seconds(30)))
        << "watching goes on after an overflow";
    auto lines = h.lines();
    // One overflow gives one line, however many events were lost.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) { return l.starts_with("❌ File watcher error: event queue overflow"); }),
              1);
}

// The platform watcher itself: folders moved out of the tree stop reporting.
TEST(FileWatcher, FoldersMovedOutOfTheTreeAreForgotten) {
    TempHome home;
    const fs::path tree = home.root() / "tree";
    const fs::path outside = home.root() / "outside";
    fs::create_directories(tree / "d");
    fs::create_directories(outside);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<fs::path> seen;
    // The callback may run on another thread, so the list is guarded by the mutex. Errors are not
    // collected but still wake the waiter.
    auto watcher = platform::FileWatcher::create([&](const tl::expected<platform::FileChange, platform::WatchError>& n) {
        std::lock_guard lock(mutex);
        if (n)
            for (const auto& p : n->paths) seen.push_back(p);
        cv.notify_all();
    });
    ASSERT_TRUE(watcher) << watcher.error();
    ASSERT_TRUE((*watcher)->watch_recursive(tree));
    auto wait_for = [&](const fs::path& p) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return std::find(seen.begin(), seen.end(), p) != seen.end(); });
    };
    // An inotify watch belongs to the folder, not to its name, so it goes on reporting after the
    // move. The watcher has to drop it itself, or gone.md would appear under the old path.
    fs::rename(tree / "d", outside / "d");
    write_file(outside / "d/gone.md", "");
    write_file(tree / "mark", "");
    // "mark" was written after gone.md, so once it has been seen, an event for gone.md would have
    // arrived too. That makes its absence below meaningful.
    ASSERT_TRUE(wait_for(tree / "mark"));
    std::lock_guard lock(mutex);
    for (const auto& p : seen) EXPECT_EQ(p.filename().string().find("gone"), std::string::npos) << p;
    // A missing folder is refused at once, with an error as the result.
    EXPECT_FALSE((*watcher)->watch_recursive(tree / "missing"));
}

}  // namespace
}  // namespace quintavo::ide

namespace quintavo::ide {
namespace {

// As in the tree: a name the page cannot spell back would address another
// file ("caf\xE9.md" arrives as the name of "caf\uFFFD.md").
TEST(WorkspaceWatcher, NamesThePageCannotAddressAreNotReported) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    ASSERT_EQ(h.call("fs_start_watching").value, true);
    struct Case {
        std::string written, left_out;  // the file made, the entry named in the line
        // The reasons are the constants the tree scan uses, so both give the same wording for the
        // same name.
        std::string_view why;
    };
    // In the last case it is the folder that cannot be addressed. The line names the folder, not
    // the file inside it.
    const Case cases[] = {
        {"strategies/a\\b.md", "strategies/a\\b.md", kBackslashName},
        {"strategies/caf\xE9.md", "strategies/caf\xE9.md", kNotUtf8Name},
        {"bots/\xFF/inner.md", "bots/\xFF", kNotUtf8Name},
    };
    int sentinel = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        h.clear_lines();
        write_file(root / c.written, "");
        // Nothing but the sentinel may be reported. Its number goes up with each case because a
        // sentinel's name must be new.
        EXPECT_EQ(events_until(h, home, "s" + std::to_string(++sentinel) + ".md"), std::vector<Json>{});
        const auto lines = h.lines();
        // At least one line, not exactly one: making and writing a file are separate changes and
        // may each meet the name.
        EXPECT_GE(std::count(lines.begin(), lines.end(),
                             "⚠️ Left out " + paths::path_to_string(root / c.left_out) + ": " + std::string(c.why)),
                  1);
    }
}

// A folder whose path is longer than the system takes cannot be watched;
// the rest of the tree still is.
TEST(WorkspaceWatcher, AFolderThatCannotBeWatchedLeavesTheOthersWatched) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    // Made and removed relative to open folders: the whole path is too long
    // for the path-taking calls.
    const std::string part(200, 'd');
    // 24 names of 200 characters with their separators make 24 x 201 = 4824 bytes, past Linux's
    // limit of 4096 for a path, while a single name stays under the limit of 255.
    constexpr int kDepth = 24;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
        // The new folder is opened before its parent is closed, as it can be reached only through
        // the parent's descriptor. No more than two are open at a time.
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);

    h.clear_lines();
    // The start still succeeds; the unreachable folder costs a warning.
    ASSERT_EQ(h.call("fs_start_watching").value, true);
    const auto lines = h.lines();
    // Levels 21 to 24 are all too long (21 x 201 is already 4221), yet there is one line: after
    // the first failure the folders below it are not tried.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("⚠️ Not watching a folder of the workspace: File name too long: ");
                            }),
              1);
    write_file(root / "strategies/seen.md", "");
    EXPECT_EQ(events_until(h, home, "s1.md"), (std::vector<Json>{change("created", "strategies/seen.md")}));

    // Stops the watcher first, so that it does not follow the removal below.
    h.call("fs_stop_watching");
    // Goes down to the innermost folder and removes on the way back, since a folder must be empty
    // to be removed. The failed open at the bottom ends the recursion. One descriptor per level
    // stays open meanwhile.
    std::function<void(int)> empty = [&](int dir) {
        const int child = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
        if (child < 0) return;
        empty(child);
        ::close(child);
        ::unlinkat(dir, part.c_str(), AT_REMOVEDIR);
    };
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    empty(fd);
    ::close(fd);
}

}  // namespace
}  // namespace quintavo::ide
