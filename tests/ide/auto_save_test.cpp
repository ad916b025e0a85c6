#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
    EXPECT_TRUE(log.has_line("🚫 Cancelled auto-save for: strategies/a.tdsl"));
}

TEST_F(AutoSaveLongDelay, CloseOrSaveWithinTheDelayStopsThePendingWrite) {
    write("a.md", "a0");
    write("b.md", "b0");
    open("a.md");
    open("b.md");
    update("a.md", "a1");
    update("b.md", "b1");

    EXPECT_TRUE(run(files.close_file("a.md")));
    EXPECT_TRUE(log.has_line("🚫 Cancelled auto-save for: a.md"));
    auto saved = run(files.save_file("b.md"));
    ASSERT_TRUE(saved && *saved);
    EXPECT_FALSE(log.has_line("🚫 Cancelled auto-save for: b.md"));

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
    EXPECT_EQ(log.lines_on(LogStream::Error),
              std::vector<std::string>{"❌ Auto-save failed for gone/a.md: Failed to update file: No such file or directory"});
    EXPECT_TRUE(record("gone/a.md")->file.is_dirty);

    write("b.md", "b");
    open("b.md");
    update("b.md", "b1");
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("HOME");
    ASSERT_TRUE(manager.wait_for_auto_saves(kBound));
    EXPECT_EQ(log.lines_on(LogStream::Error),
              (std::vector<std::string>{
                  "❌ Auto-save failed for gone/a.md: Failed to update file: No such file or directory",
                  "❌ Failed to initialize filesystem for auto-save: Could not determine workspace directory"}));
    EXPECT_EQ(disk("b.md"), "b");
}

// Updates, saves, save-alls and auto-saves of one path at once: whenever the
// file is clean, the disk holds its buffer. A checker looks under the path's
// write lock, so no write is under way while it compares; at the end of each
// round, with nothing else running, a save must leave the file clean and on
// disk, so every round checks a clean state at least once.
class AutoSaveRaces : public EditorTest {
protected:
    AutoSaveRaces() : EditorTest(1ms) {}

    // Under the path's write lock: none while the file is dirty, else whether
    // the disk holds the buffer.
    std::optional<bool> clean_matches_disk(const std::string& path) {
        return run([](IDEManager& m, std::string p, fs::path file) -> async::Task<std::optional<bool>> {
            auto writes = co_await m.lock_path(p);
            auto open = co_await m.open_files.read();
            const auto& record = open->at(p).file;
            if (record.is_dirty) co_return std::nullopt;
            co_return quintavo::testing::read_file(file) == record.content;
        }(manager, path, root() / path));
    }
};

TEST_F(AutoSaveRaces, ACleanFileAlwaysEqualsTheDisk) {
    const std::string path = "strategies/race.tdsl";
    write(path, "start");
    open(path);

    constexpr int kRounds = 4;
    std::atomic<int> clean_checks{0};
    std::atomic<int> violations{0};
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> done{false};
        std::vector<std::thread> updaters, others;
        for (int u = 0; u < 2; ++u)
            updaters.emplace_back([&, u] {
                // Pauses of up to 10 ms (a write flushes to disk) let saves
                // finish between changes now and then.
                std::mt19937 random(round * 2 + u);
                for (int i = 0; i < 20; ++i) {
                    (void)run(files.update_content(path, fmt::format("r{}-u{}-{}", round, u, i)));
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
                }
            });
        for (int s = 0; s < 2; ++s)
            others.emplace_back([&] {
                while (!done) (void)run(files.save_file(path));
            });
        others.emplace_back([&] {
            while (!done) (void)run(files.save_all());
        });
        others.emplace_back([&] {
            while (!done) {
                const auto equal = clean_matches_disk(path);
                if (!equal) continue;
                ++clean_checks;
                if (!*equal) ++violations;
            }
        });
        for (auto& t : updaters) t.join();
        done = true;
        for (auto& t : others) t.join();

        ASSERT_TRUE(manager.wait_for_auto_saves(kBound));
        auto saved = run(files.save_file(path));
        ASSERT_TRUE(saved) << saved.error().text();
        const auto settled = clean_matches_disk(path);
        ASSERT_TRUE(settled) << "a save with nothing else running leaves the file clean";
        EXPECT_TRUE(*settled) << "round " << round;
        ++clean_checks;
    }
    EXPECT_EQ(violations, 0) << "of " << clean_checks << " clean checks";
    EXPECT_GE(clean_checks, kRounds);
}

}  // namespace
}  // namespace quintavo::ide
