#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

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

fs::path root_of(const TempHome& home) { return home.documents() / "Quintavo" / "trading"; }

// The trash entry whose recorded origin is `origin`: its stored item.
std::optional<fs::path> trashed_item(const fs::path& origin) {
    const fs::path trash = testing::glib_user_data_dir() / "Trash";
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

    auto file = trashed_item(odd);
    ASSERT_TRUE(file) << "no trash entry for " << odd;
    EXPECT_EQ(read_file(*file), "odd");
    auto folder = trashed_item(root / "projects/p");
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

TEST(Explorer, OpensTheItemWithTheDesktopsDefaultApplication) {
    TempHome home;
    IdeHarness h;
    ASSERT_TRUE(h.call("fs_initialize_workspace").ok);
    for (const char* item : {"", "strategies"}) {
        auto r = h.call("fs_open_in_explorer", {{"relativePath", item}});
        ASSERT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, true);
    }
    // The handler is given the item (as a local path, its Exec line takes %u).
    const std::string expected = root_of(home).string() + "\n" + (root_of(home) / "strategies").string() + "\n";
    for (int i = 0; i < 200 && read_file(DesktopHome::opened_log()).size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(DesktopHome::opened_log()), expected);
    const auto lines = h.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "🗂️ Opened in explorer: " + root_of(home).string()), lines.end());

    auto missing = h.call("fs_open_in_explorer", {{"relativePath", "nothing/here"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.value.get<std::string>().starts_with("Failed to open explorer: ")) << missing.value;
}

}  // namespace
}  // namespace quintavo::ide
