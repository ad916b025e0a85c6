#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "file_manager_bus.h"
#include "glib_dirs.h"
#include "ide_harness.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;
using testing::root_of;

// The shared home of every GIO call in this binary (see glib_dirs.h), with a
// file manager that appends each address it is given to opened.txt, and no
// system folders, so nothing real ever opens.
class DesktopHome : public ::testing::Environment {
public:
    static fs::path opened_log() { return home_->root() / "opened.txt"; }

    void SetUp() override {
        home_ = new TempHome;
        const fs::path handler = home_->root() / "fake-file-manager";
        write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log().string() + "'\n");
        fs::permissions(handler, fs::perms::owner_all);
        write_file(home_->local_data() / "applications/quintavo-test-files.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test files\nExec=" + handler.string() +
                       " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
        write_file(home_->config() / "mimeapps.list",
                   "[Default Applications]\ninode/directory=quintavo-test-files.desktop\n");
        for (const auto& [name, value] : {std::pair{"XDG_DATA_DIRS", home_->root() / "no-system-data"},
                                          std::pair{"XDG_CONFIG_DIRS", home_->root() / "no-system-config"}}) {
            save(name);
            ::setenv(name, value.c_str(), 1);
        }
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY"}) {
            save(name);
            ::unsetenv(name);
        }
        testing::pin_glib_folders();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        delete home_;
    }

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    static inline TempHome* home_ = nullptr;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const auto* const kDesktopHome = ::testing::AddGlobalTestEnvironment(new DesktopHome);

// The trash entry of `home` whose recorded origin is `origin`: its stored item.
std::optional<fs::path> trashed_item(const TempHome& home, const fs::path& origin) {
    const fs::path trash = home.local_data() / "Trash";
    if (!fs::is_directory(trash / "info")) return std::nullopt;
    for (const auto& info : fs::directory_iterator(trash / "info")) {
        std::ifstream in(info.path());
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Path=") && testing::uri_unescape(line.substr(5)) == origin.string())
                return trash / "files" / info.path().stem();
        }
    }
    return std::nullopt;
}

TEST(RecycleBin, ItemsLeaveTheWorkspaceAndTheTrashKnowsTheirOrigin) {
    TempHome home;
    IdeHarness h;
    const fs::path root = root_of(home);
    const fs::path odd = root / "strategies/it's; $x `y`.md";
    write_file(odd, "odd");
    write_file(root / "projects/p/inner.txt", "inner");

    ASSERT_EQ(h.call("fs_delete_item", {{"relativePath", "strategies\\it's; $x `y`.md"}}).value, true);
    ASSERT_EQ(h.call("fs_delete_item_to_recycle_bin", {{"relativePath", "projects/p"}}).value, true);
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_FALSE(fs::exists(root / "projects/p"));
    const auto lines = h.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "♻️ Moved to recycle bin (fast): " + odd.string()), lines.end());

    auto file = trashed_item(home, odd);
    ASSERT_TRUE(file) << "no trash entry for " << odd;
    EXPECT_EQ(read_file(*file), "odd");
    auto folder = trashed_item(home, root / "projects/p");
    ASSERT_TRUE(folder);
    EXPECT_EQ(read_file(*folder / "inner.txt"), "inner");
}

TEST(RecycleBin, MissingItemsAndTheRootAreRefusedAlikeUnderBothNames) {
    TempHome home;
    IdeHarness h;
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    for (const char* name : {"fs_delete_item", "fs_delete_item_to_recycle_bin"}) {
        auto missing = h.call(name, {{"relativePath", "strategies/none.md"}});
        EXPECT_FALSE(missing.ok);
        EXPECT_EQ(missing.value, "File or folder does not exist: " + (root_of(home) / "strategies/none.md").string());
        for (const char* root : {"", ".", "strategies/.."}) {
            auto r = h.call(name, {{"relativePath", root}});
            EXPECT_FALSE(r.ok) << root;
            EXPECT_EQ(r.value, "The workspace folder itself cannot be deleted");
        }
    }
    EXPECT_TRUE(fs::is_directory(root_of(home) / "strategies"));
}

// The file manager's log once it holds `lines` lines (bounded wait: the
// handler runs on its own).
std::string opened_after(std::size_t lines) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text = read_file(DesktopHome::opened_log());
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

// Sets DBUS_SESSION_BUS_ADDRESS for one test.
class SessionBus {
public:
    explicit SessionBus(const std::string& address) {
        if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBus() {
        if (saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
        else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

private:
    std::optional<std::string> saved_;
};

TEST(Explorer, ShowsTheItemThroughTheFileManagerOnTheSessionBus) {
    TempHome home;
    auto bus = testing::FileManagerBus::start(home.root() / "bus");
    if (!bus) GTEST_SKIP() << "dbus-daemon is not installed";
    SessionBus session(bus->address());
    IdeHarness h;
    write_file(root_of(home) / "strategies/it's a.md", "");
    fs::remove(DesktopHome::opened_log());

    auto r = h.call("fs_open_in_explorer", {{"relativePath", "strategies\\it's a.md"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, true);
    EXPECT_EQ(bus->wait_for_items(1),
              std::vector<std::string>{"file://" + (root_of(home) / "strategies/it's%20a.md").string()});
    const auto lines = h.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "🗂️ Opened in explorer: " + (root_of(home) / "strategies/it's a.md").string()),
              lines.end());
    EXPECT_FALSE(fs::exists(DesktopHome::opened_log())) << "nothing was opened instead";
}

// Without a file manager on the bus the folder opens with its default
// application; the root opens as itself, a missing item as the nearest
// folder that exists.
TEST(Explorer, WithoutAFileManagerTheNearestFolderOpens) {
    TempHome home;
    SessionBus session("unix:path=" + (home.root() / "no-bus").string());
    IdeHarness h;
    const fs::path root = root_of(home);
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    write_file(root / "strategies/a.md", "");
    fs::remove(DesktopHome::opened_log());

    std::vector<std::string> expected;
    for (const auto& [item, folder] : std::vector<std::pair<std::string, fs::path>>{
             {"strategies/a.md", root / "strategies"},
             {"strategies", root},
             {"", root},
             {"nothing/here", root},
             {"strategies/none/deeper.md", root / "strategies"},
         }) {
        auto r = h.call("fs_open_in_explorer", {{"relativePath", item}});
        ASSERT_TRUE(r.ok) << item << ": " << r.value;
        EXPECT_EQ(r.value, true) << item;
        expected.push_back(folder.string());
    }
    // Each handler runs on its own: the order they write in is theirs.
    std::vector<std::string> opened;
    std::istringstream lines(opened_after(expected.size()));
    for (std::string line; std::getline(lines, line);) opened.push_back(line);
    std::sort(opened.begin(), opened.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
}

// What the system cannot look up is the answer's cause, in the command's own
// words, and nothing opens.
TEST(Explorer, ANameTooLongOrALinkLoopIsAnsweredWithItsCause) {
    TempHome home;
    SessionBus session("unix:path=" + (home.root() / "no-bus").string());
    IdeHarness h;
    const fs::path root = root_of(home);
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    fs::create_symlink("loop", root / "strategies/loop");
    fs::remove(DesktopHome::opened_log());
    for (const auto& [item, cause] : std::vector<std::pair<std::string, std::string>>{
             {"strategies/" + std::string(300, 'n') + ".md", "File name too long"},
             {"strategies/loop/a.md", "Too many levels of symbolic links"},
         }) {
        auto r = h.call("fs_open_in_explorer", {{"relativePath", item}});
        EXPECT_FALSE(r.ok) << item;
        EXPECT_EQ(r.value, "Failed to open explorer: " + cause);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(DesktopHome::opened_log()));
}

}  // namespace
}  // namespace quintavo::ide
