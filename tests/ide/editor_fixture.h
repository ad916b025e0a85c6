#pragma once
// An editor state of its own on a runtime of its own, over a workspace in a
// temporary home, with the diagnostic lines it writes (stamped with the time
// they were written).

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "ide/file_manager.h"
#include "ide/ide_manager.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::ide::testing {

using Clock = std::chrono::steady_clock;

class EditorTest : public ::testing::Test {
protected:
    explicit EditorTest(async::Duration auto_save_delay = std::chrono::hours(1)) : manager(runtime, auto_save_delay) {}

    std::filesystem::path root() const { return home.documents() / "Quintavo" / "trading"; }
    void write(const std::string& relative, std::string_view text) { quintavo::testing::write_file(root() / relative, text); }
    std::string disk(const std::string& relative) const { return quintavo::testing::read_file(root() / relative); }

    template <class T>
    T run(async::Task<T> task) {
        return async::block_on(runtime, std::move(task));
    }
    IDEFile open(const std::string& path) {
        auto opened = run(files.open_file(path));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
        return opened ? *opened : IDEFile{};
    }
    void update(const std::string& path, std::string content) {
        auto changed = run(files.update_content(path, std::move(content)));
        EXPECT_TRUE(changed && *changed) << path;
    }
    std::optional<OpenFile> record(const std::string& path) {
        return run([](IDEManager& m, std::string p) -> async::Task<std::optional<OpenFile>> {
            auto open = co_await m.open_files.read();
            auto it = open->find(p);
            if (it == open->end()) co_return std::nullopt;
            co_return it->second;
        }(manager, path));
    }
    std::optional<std::string> active() {
        return run([](IDEManager& m) -> async::Task<std::optional<std::string>> {
            auto a = co_await m.active_file.read();
            co_return *a;
        }(manager));
    }
    bool has_pending_auto_save(const std::string& path) {
        return run([](IDEManager& m, std::string p) -> async::Task<bool> {
            auto tasks = co_await m.auto_save_tasks.read();
            co_return tasks->contains(p);
        }(manager, path));
    }

    quintavo::testing::TempHome home;  // first: the environment points into it
    quintavo::testing::LogCapture log;
    async::Runtime runtime{4};
    IDEManager manager;  // before the runtime goes: waits for its auto-saves
    FileManager files{manager};
};

}  // namespace quintavo::ide::testing
