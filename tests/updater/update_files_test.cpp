// The update folders in the test's own temporary folder, beside a stand-in
// executable; installers are sparse files of the sizes that matter.
#include "updater/update_files.h"

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace quintavo::updater {
namespace {

namespace fs = std::filesystem;

class UpdateFolders : public ::testing::Test {
protected:
    UpdateFolders() {
        fs::create_directories(tmp());
        fs::create_directories(app());
        testing::write_file(app() / "quintavo", "binary");
    }
    fs::path tmp() const { return home_.tmp(); }
    fs::path app() const { return home_.root() / "app"; }

    // A file of `size` bytes, its folders made.
    static fs::path sized(const fs::path& path, std::uintmax_t size = kMinInstallerBytes + 1) {
        fs::create_directories(path.parent_path());
        testing::write_file(path, "");
        fs::resize_file(path, size);
        return path;
    }

    testing::TempHome home_;
    ExecutablePath exe_ = home_.root() / "app" / "quintavo";
};

TEST_F(UpdateFolders, ListsTheSearchFoldersInOrder) {
    fs::create_directories(tmp() / "old-Quintavo-updater-files");
    fs::create_directories(tmp() / "quintavo-updater");   // the product word in lower case
    fs::create_directories(tmp() / "Quintavo-Updater");   // "updater" with a capital
    testing::write_file(tmp() / "Quintavo-updater.txt", "a file, not a folder");
    fs::create_directories(home_.root() / "elsewhere");
    fs::create_directory_symlink(home_.root() / "elsewhere", tmp() / "Quintavo-updater-link");

    // The private download folder first; a link is no search folder.
    const auto dirs = update_search_dirs(exe_);
    const std::vector<fs::path> expected = {home_.local_data() / "Quintavo" / "updates",
                                            tmp(),
                                            tmp() / "quintavo-framework-updater",
                                            tmp() / "quintavo-framework",
                                            tmp() / "Quintavo",
                                            tmp() / "old-Quintavo-updater-files",
                                            app() / "temp",
                                            app() / "updates"};
    EXPECT_EQ(dirs, expected);

    const ExecutablePath unknown = tl::make_unexpected(std::string("gone"));
    EXPECT_EQ(update_search_dirs(unknown).size(), 6u);
}

TEST_F(UpdateFolders, TellsInstallersApart) {
    struct Case {
        const char* name;
        std::uintmax_t size;
        bool installer;
        bool own;
    };
    const Case cases[] = {
        {"Quintavo-0.1.34-update.exe", kMinInstallerBytes + 1, true, true},
        {"SOFTWARE-UPDATE.EXE", kMinInstallerBytes + 1, true, false},
        {"installer.exe", kMinInstallerBytes + 1, true, false},
        {"AppSetup.exe", kMinInstallerBytes + 1, true, false},
        {"setup.exe", kMinInstallerBytes + 1, false, false},
        {"Quintavo-0.1.34-update.msi", kMinInstallerBytes + 1, false, true},
        {"Quintavo-0.1.34-update.exe.part", kMinInstallerBytes + 1, false, true},
        {"Quintavo-exact.exe", kMinInstallerBytes, false, true},
        {"\xC4\xB0NSTALLER.exe", kMinInstallerBytes + 1, false, false},  // İ lower-cases to "i̇"
        {"UPDATE-\xC3\x84.EXE", kMinInstallerBytes + 1, true, false},
    };
    for (const auto& c : cases) {
        const auto path = sized(tmp() / c.name, c.size);
        EXPECT_EQ(is_installer_file(path), c.installer) << c.name;
        EXPECT_EQ(is_own_update_file(path), c.own) << c.name;
    }
    EXPECT_FALSE(is_installer_file(tmp() / "missing-update.exe"));
    fs::create_directories(tmp() / "folder-update.exe");
    EXPECT_FALSE(is_installer_file(tmp() / "folder-update.exe"));
}

TEST_F(UpdateFolders, WalksTheTreeDepthFirst) {
    EXPECT_EQ(find_first_update_file(tmp() / "none").error(), "Directory does not exist: " + (tmp() / "none").string());
    const auto file = sized(tmp() / "plain.txt", 10);
    EXPECT_EQ(find_first_update_file(file).error(), "No update file found in: " + file.string());

    const auto root = tmp() / "tree";
    sized(root / "a" / "small-update.exe", 10);
    sized(root / "a" / "b" / "notes.txt");
    EXPECT_EQ(find_first_update_file(root).error(), "No update file found in: " + root.string());
    const auto deep = sized(root / "a" / "b" / "c" / "Quintavo-0.1.34-update.exe");
    EXPECT_EQ(find_first_update_file(root).value(), deep);
}

// Only what no other account can have put there is taken: folders others
// can write or that belong to another user are not entered, files of
// another user and links are passed over, and the reader holds to the same.
TEST_F(UpdateFolders, TakesNothingAnotherAccountCouldHavePut) {
    constexpr uid_t kOtherUid = 65534;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& root)> plant;  // answers the planted file
        // A folder named by a link is the user's to name: the reader takes
        // the path as given, the walk does not go through the link.
        bool read_refused = true;
    };
    const std::vector<Case> cases = {
        {"a folder open to everyone", [](const fs::path& root) {
             const auto file = sized(root / "open" / "Quintavo-0.1.34-update.exe");
             fs::permissions(root / "open", fs::perms(0777));
             return file;
         }},
        {"a folder group members can write", [](const fs::path& root) {
             const auto file = sized(root / "group" / "Quintavo-0.1.34-update.exe");
             fs::permissions(root / "group", fs::perms(0775));
             return file;
         }},
        {"a folder of another user", [](const fs::path& root) {
             const auto file = sized(root / "theirs" / "Quintavo-0.1.34-update.exe");
             EXPECT_EQ(::chown((root / "theirs").c_str(), kOtherUid, kOtherUid), 0);
             return file;
         }},
        {"a file of another user", [](const fs::path& root) {
             const auto file = sized(root / "Quintavo-0.1.34-update.exe");
             EXPECT_EQ(::chown(file.c_str(), kOtherUid, kOtherUid), 0);
             return file;
         }},
        {"a link to a file", [&](const fs::path& root) {
             const auto target = sized(home_.root() / "outside" / "Quintavo-0.1.34-update.exe");
             fs::create_directories(root);
             fs::create_symlink(target, root / "Quintavo-0.1.34-update.exe");
             return root / "Quintavo-0.1.34-update.exe";
         }},
        {"a link to a folder", [&](const fs::path& root) {
             sized(home_.root() / "outside-folder" / "Quintavo-0.1.34-update.exe");
             fs::create_directories(root);
             fs::create_directory_symlink(home_.root() / "outside-folder", root / "link");
             fs::create_directory_symlink("/", root / "root-link");
             return root / "link" / "Quintavo-0.1.34-update.exe";
         },
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = tmp() / ("case-" + std::to_string(++n));
        const fs::path planted = c.plant(root);
        EXPECT_FALSE(find_first_update_file(root)) << find_first_update_file(root).value();
        if (c.read_refused) {
            EXPECT_FALSE(read_update_file(planted, 1u << 30));
        }
    }
    // A pipe or a device in a file's place is refused, not read.
    ::mkfifo((tmp() / "Quintavo-fifo-update.exe").c_str(), 0600);
    fs::create_symlink("/dev/zero", tmp() / "Quintavo-zero-update.exe");
    EXPECT_EQ(read_update_file(tmp() / "Quintavo-fifo-update.exe", 1u << 30).error().message, "it is not a regular file");
    EXPECT_EQ(read_update_file(tmp() / "Quintavo-zero-update.exe", 1u << 30).error().message, "it is a symbolic link");
    // What may be taken is read, within its bound.
    const auto mine = sized(tmp() / "mine" / "Quintavo-0.1.34-update.exe");
    EXPECT_EQ(find_first_update_file(tmp() / "mine").value(), mine);
    EXPECT_EQ(read_update_file(mine, 1u << 30).value().size(), kMinInstallerBytes + 1);
    EXPECT_TRUE(read_update_file(mine, kMinInstallerBytes).error().oversized);
}

TEST_F(UpdateFolders, ASearchFolderThatIsALinkIsNeitherSearchedNorAnUpdateFolder) {
    // Another account can make a fixed name under the shared temporary folder
    // a link: to a folder holding an installer, or to "/".
    const auto planted = sized(home_.root() / "planted" / "Quintavo-0.1.34-update.exe");
    fs::create_directory_symlink(home_.root() / "planted", tmp() / "Quintavo");
    fs::create_directory_symlink("/", tmp() / "quintavo-framework");
    EXPECT_EQ(find_pending_update_file(exe_).error(), "No downloaded update file found");
    EXPECT_FALSE(find_first_update_file(tmp() / "Quintavo"));
    EXPECT_FALSE(in_update_folder(exe_, planted));
    EXPECT_FALSE(in_update_folder(exe_, home_.root() / "elsewhere" / "quintavo-x.exe"));
    // A real folder of that name still is one.
    const auto mine = sized(tmp() / "quintavo-framework-updater" / "Quintavo-0.1.34-update.exe");
    EXPECT_TRUE(in_update_folder(exe_, mine));
    EXPECT_EQ(find_pending_update_file(exe_).value(), mine);
}

TEST_F(UpdateFolders, LinkLoopsAndDeepTreesEnd) {
    const auto root = tmp() / "loops";
    fs::create_directories(root / "x");
    fs::create_directory_symlink(root, root / "x" / "back");
    fs::create_directory_symlink(root / "x", root / "x" / "self");
    EXPECT_EQ(find_first_update_file(root).error(), "No update file found in: " + root.string());
    // An installer behind the loop is still found.
    const auto found = sized(root / "x" / "y" / "update.exe");
    EXPECT_EQ(find_first_update_file(root).value().filename(), found.filename());

    fs::path deep = tmp() / "deep";
    for (std::size_t i = 0; i <= kMaxWalkDepth + 1; ++i) deep /= "d";
    sized(deep / "update.exe");
    EXPECT_FALSE(find_first_update_file(tmp() / "deep").has_value());
}

TEST_F(UpdateFolders, FindsThePendingFile) {
    EXPECT_EQ(find_pending_update_file(exe_).error(), "No downloaded update file found");

    const auto in_updates = sized(app() / "updates" / "Quintavo-0.1.34-update.exe");
    EXPECT_EQ(find_pending_update_file(exe_).value(), in_updates);
    // Search folder 1 comes first: its tree is walked before the folders beside the executable.
    const auto in_temp = sized(tmp() / "Quintavo-0.1.35-update.exe");
    EXPECT_EQ(find_pending_update_file(exe_).value(), in_temp);

    // A recorded file that exists wins, without the installer test.
    const auto recorded = sized(home_.root() / "dl" / "whatever.bin", 10);
    ASSERT_TRUE(save_update_state(exe_, {false, "0.1.36", 0, recorded.string(), {}}));
    EXPECT_EQ(find_pending_update_file(exe_).value(), recorded);
    fs::remove(recorded);
    EXPECT_EQ(find_pending_update_file(exe_).value(), in_temp);
}

TEST_F(UpdateFolders, CleansUpAnAppliedInstaller) {
    // The file and its then empty update folder go.
    const auto named = sized(tmp() / "Quintavo-updater-0.1.34" / "Quintavo-0.1.34-update.exe");
    ASSERT_TRUE(cleanup_stale_update_files(exe_, named));
    EXPECT_FALSE(fs::exists(named.parent_path()));

    // A folder that still holds something, or whose name does not pass, stays.
    const auto busy = sized(app() / "updates" / "Quintavo-0.1.34-update.exe");
    testing::write_file(app() / "updates" / "other.txt", "x");
    ASSERT_TRUE(cleanup_stale_update_files(exe_, busy));
    EXPECT_FALSE(fs::exists(busy));
    EXPECT_TRUE(fs::exists(app() / "updates"));
    const auto downloads = sized(tmp() / "downloads" / "Quintavo-0.1.34-update.exe");
    ASSERT_TRUE(cleanup_stale_update_files(exe_, downloads));
    EXPECT_FALSE(fs::exists(downloads));
    EXPECT_TRUE(fs::exists(tmp() / "downloads"));

    // A file already gone: the empty parent whose name passes is still removed.
    fs::create_directories(app() / "temp");
    ASSERT_TRUE(cleanup_stale_update_files(exe_, app() / "temp" / "gone.exe"));
    EXPECT_FALSE(fs::exists(app() / "temp"));

    // The temporary folder itself is never removed, even when left empty.
    for (const auto& entry : fs::directory_iterator(tmp())) fs::remove_all(entry.path());
    const auto top = sized(tmp() / "Quintavo-0.1.34-update.exe");
    ASSERT_TRUE(cleanup_stale_update_files(exe_, top));
    EXPECT_FALSE(fs::exists(top));
    EXPECT_TRUE(fs::exists(tmp()));
}

TEST_F(UpdateFolders, DeletesNothingOutsideTheUpdateFolders) {
    const auto outside = sized(home_.root() / "Documents" / "Quintavo-0.1.34-update.exe");
    const auto beside = app() / "quintavo";
    fs::create_directories(home_.root() / "private");
    const auto behind_link = sized(home_.root() / "private" / "keep.exe");
    fs::create_directory_symlink(home_.root() / "private", tmp() / "updates-link");
    const fs::path cases[] = {outside, beside, tmp() / "updates-link" / "keep.exe", tmp() / ".." / "app" / "quintavo"};
    for (const auto& path : cases) {
        auto refused = cleanup_stale_update_files(exe_, path);
        ASSERT_FALSE(refused.has_value()) << path;
        EXPECT_EQ(refused.error(), "Failed to delete update file " + path.string() + ": the file is not in an update folder");
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(beside));
    EXPECT_TRUE(fs::exists(behind_link));
}

TEST_F(UpdateFolders, CleanupCommandDeletesOnlyOwnInstallersAtTheTop) {
    const auto own = sized(tmp() / "Quintavo-0.1.34-update.exe");
    const auto beside = sized(app() / "updates" / "quintavo-0.1.33-update.exe");
    const auto foreign = sized(tmp() / "update.exe");
    const auto nested = sized(tmp() / "sub" / "Quintavo-0.1.30-update.exe");
    const auto small = sized(tmp() / "Quintavo-small-update.exe", 10);

    ASSERT_TRUE(set_pending_update(exe_, true, "0.1.34"));
    EXPECT_EQ(cleanup_update_files(exe_), "Skipping cleanup - pending update exists");
    EXPECT_TRUE(fs::exists(own));

    ASSERT_TRUE(set_pending_update(exe_, false, ""));
    EXPECT_EQ(cleanup_update_files(exe_), "Update files cleaned up successfully");
    EXPECT_FALSE(fs::exists(own));
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_TRUE(fs::exists(small));
    EXPECT_EQ(cleanup_update_files(exe_), "Update files cleaned up successfully");
}

}  // namespace
}  // namespace quintavo::updater
