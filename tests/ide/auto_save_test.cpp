#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "editor_fixture.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EditorTest;

constexpr auto kBound = std::chrono::seconds(20);

// Short enough for a test, long against the gaps between the changes below.
class AutoSaveShortDelay : public EditorTest {
protected:
    static constexpr auto kDelay = 800ms;
    AutoSaveShortDelay() : EditorTest(kDelay) {}
};

// Only an abort ends these tasks within the test's life.
using AutoSaveLongDelay = EditorTest;

TEST_F(AutoSaveShortDelay, ChangesInQuickSuccessionWriteOnceTheLastContentAfterTheDelay) {
    write("strategies/a.tdsl", "v0");
    open("strategies/a.tdsl");
    update("strategies/a.tdsl", "v1");
    std::this_thread::sleep_for(kDelay / 4);
    update("strategies/a.tdsl", "v2");
    std::this_thread::sleep_for(kDelay / 4);
    const auto last_change = testing::Clock::now();
    update("strategies/a.tdsl", "v3");

    ASSERT_TRUE(manager.wait_for_auto_saves(kBound));
    const auto writes = log.starting_with("✏️ Updated file: ");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].text, "✏️ Updated file: " + (root() / "strategies/a.tdsl").string());
    EXPECT_GE(writes[0].at - last_change, kDelay);
    EXPECT_EQ(disk("strategies/a.tdsl"), "v3");
    // Written, but only a save makes the file clean.
    EXPECT_EQ(run(files.get_dirty_files()), std::vector<std::string>{"strategies/a.tdsl"});

    // The finished task's handle stays: closing still reports a cancellation.
    log.clear();
    EXPECT_TRUE(run(files.close_file("strategies/a.tdsl")));
    EXPECT_TRUE(log.contains("🚫 Cancelled auto-save for: strategies/a.tdsl"));
}

TEST_F(AutoSaveLongDelay, CloseOrSaveWithinTheDelayStopsThePendingWrite) {
    write("a.md", "a0");
    write("b.md", "b0");
    open("a.md");
    open("b.md");
    update("a.md", "a1");
    update("b.md", "b1");

    EXPECT_TRUE(run(files.close_file("a.md")));
    EXPECT_TRUE(log.contains("🚫 Cancelled auto-save for: a.md"));
    auto saved = run(files.save_file("b.md"));
    ASSERT_TRUE(saved && *saved);
    EXPECT_FALSE(log.contains("🚫 Cancelled auto-save for: b.md"));

    // Both tasks were aborted: neither sleeps out its hour.
    ASSERT_TRUE(manager.wait_for_auto_saves(kBound));
    EXPECT_EQ(disk("a.md"), "a0");
    EXPECT_EQ(disk("b.md"), "b1");
    EXPECT_EQ(log.starting_with("✏️ Updated file: ").size(), 1u);
}

TEST_F(AutoSaveShortDelay, FailuresGoToStandardErrorAndLeaveTheFileDirty) {
    write("gone/a.md", "a");
    open("gone/a.md");
    update("gone/a.md", "a1");
    fs::remove_all(root() / "gone");
    ASSERT_TRUE(manager.wait_for_auto_saves(kBound));
    EXPECT_EQ(log.on(LogStream::Error),
              std::vector<std::string>{"❌ Auto-save failed for gone/a.md: Failed to update file: No such file or directory"});
    EXPECT_TRUE(record("gone/a.md")->file.is_dirty);

    write("b.md", "b");
    open("b.md");
    update("b.md", "b1");
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("HOME");
    ASSERT_TRUE(manager.wait_for_auto_saves(kBound));
    EXPECT_EQ(log.on(LogStream::Error),
              (std::vector<std::string>{
                  "❌ Auto-save failed for gone/a.md: Failed to update file: No such file or directory",
                  "❌ Failed to initialize filesystem for auto-save: Could not determine workspace directory"}));
    EXPECT_EQ(disk("b.md"), "b");
}

// Updates, saves, save-alls and auto-saves of one path at once: whenever the
// file is clean, the disk holds its buffer. A checker looks under the path's
// write lock, so no write is under way while it compares.
class AutoSaveRaces : public EditorTest {
protected:
    AutoSaveRaces() : EditorTest(1ms) {}
};

TEST_F(AutoSaveRaces, ACleanFileAlwaysEqualsTheDisk) {
    const std::string path = "strategies/race.tdsl";
    write(path, "start");
    open(path);

    std::atomic<bool> done{false};
    std::atomic<int> clean_checks{0};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int u = 0; u < 2; ++u)
        threads.emplace_back([&, u] {
            // Pauses of up to 40 ms (a write flushes to disk) let saves finish
            // between changes now and then.
            std::mt19937 random(u);
            for (int i = 0; i < 60; ++i) {
                (void)run(files.update_content(path, fmt::format("u{}-{}", u, i)));
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
            }
        });
    for (int s = 0; s < 2; ++s)
        threads.emplace_back([&] {
            while (!done) (void)run(files.save_file(path));
        });
    threads.emplace_back([&] {
        while (!done) (void)run(files.save_all());
    });
    threads.emplace_back([&] {
        while (!done) {
            const bool equal = run([](IDEManager& m, std::string p, fs::path file, std::atomic<int>& checks) -> async::Task<bool> {
                auto writes = co_await m.lock_path(p);
                auto open = co_await m.open_files.read();
                const auto& record = open->at(p).file;
                if (record.is_dirty) co_return true;
                ++checks;
                co_return quintavo::testing::read_file(file) == record.content;
            }(manager, path, root() / path, clean_checks));
            if (!equal) ++violations;
        }
    });
    for (int i = 0; i < 2; ++i) threads[i].join();
    done = true;
    for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(violations, 0) << "of " << clean_checks << " clean checks";
    ASSERT_TRUE(manager.wait_for_auto_saves(kBound));
    const auto last = record(path)->file;
    if (!last.is_dirty) {
        EXPECT_EQ(disk(path), last.content);
    }
    ASSERT_TRUE(run(files.save_file(path)));
    EXPECT_FALSE(record(path)->file.is_dirty);
    EXPECT_EQ(disk(path), last.content);
}

}  // namespace
}  // namespace quintavo::ide
