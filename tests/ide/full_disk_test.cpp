// Writes on a full disk, through the real commands: the workspace on a small
// tmpfs filled to the last block. A failed save or prepend leaves the old
// content whole under every name of the file, and a file the write was to
// create is not left behind torn. Skipped where mounting is not allowed.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ide_harness.h"
#include "support/temp_home.h"

namespace quintavo::ide {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quintavo::testing::read_file;
using quintavo::testing::TempHome;
using quintavo::testing::write_file;
using testing::IdeHarness;
using testing::Outcome;

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home.documents());
        if (::mount("tmpfs", home.documents().c_str(), "tmpfs", 0, "size=512k") != 0)
            GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(errno);
        mounted_ = true;
        fs::create_directories(root / "strategies");
    }
    void TearDown() override {
        h.reset();
        if (mounted_) ::umount2(home.documents().c_str(), MNT_DETACH);
    }

    // Takes every free block with a file of its own.
    void fill() {
        const int fd = ::open((home.documents() / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        for (char c = 0; ::write(fd, &c, 1) == 1;) {
        }
        ::close(fd);
    }

    Outcome edit(const std::string& path, const std::string& content) {
        return h->call("ide_update_content", {{"path", path}, {"content", content}});
    }

    TempHome home;
    const fs::path root = home.documents() / "Quintavo" / "trading";
    std::optional<IdeHarness> h{std::in_place, 1h};
    bool mounted_ = false;
};

const std::string kOld(3400, 'o');
const std::string kNew(20000, 'n');

struct LinkCase {
    const char* name;
    bool second_link;
};

class FullDiskSave : public FullDisk, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(FullDiskSave, AFailedSaveLeavesTheOldTextUnderEveryName) {
    const fs::path file = root / "strategies/app.md";
    write_file(file, kOld);
    if (GetParam().second_link) fs::create_hard_link(file, root / "strategies/other-name.md");
    ASSERT_TRUE(h->call("ide_open_file", {{"relativePath", "strategies/app.md"}}).ok);
    ASSERT_EQ(edit("strategies/app.md", kNew).value, true);
    fill();

    const Outcome saved = h->call("ide_save_file", {{"path", "strategies/app.md"}});
    EXPECT_FALSE(saved.ok);
    EXPECT_NE(saved.value.get<std::string>().find("No space left on device"), std::string::npos) << saved.value;
    EXPECT_EQ(read_file(file), kOld);
    if (GetParam().second_link) {
        EXPECT_EQ(read_file(root / "strategies/other-name.md"), kOld);
        EXPECT_EQ(fs::hard_link_count(file), 2u);
    }
    EXPECT_EQ(h->call("ide_is_file_dirty", {{"path", "strategies/app.md"}}).value, true);
    // Nothing of the attempt is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "strategies")) names.push_back(e.path().filename());
    EXPECT_EQ(names.size(), GetParam().second_link ? 2u : 1u);

    // With room again the same save goes through, links kept.
    fs::remove(home.documents() / "filler");
    ASSERT_EQ(h->call("ide_save_file", {{"path", "strategies/app.md"}}).value, true);
    EXPECT_EQ(read_file(file), kNew);
    if (GetParam().second_link) EXPECT_EQ(read_file(root / "strategies/other-name.md"), kNew);
}

TEST_P(FullDiskSave, AFailedPrependLeavesTheFileWhole) {
    const fs::path file = root / "notes.txt";
    write_file(file, kOld);
    if (GetParam().second_link) fs::create_hard_link(file, root / "notes-link.txt");
    fill();

    const Outcome r = h->call("prepend_to_file", {{"path", file.string()}, {"content", kNew}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind("Failed to prepend to file " + file.string() + ": ", 0), 0u) << r.value;
    EXPECT_EQ(read_file(file), kOld);
    if (GetParam().second_link) EXPECT_EQ(read_file(root / "notes-link.txt"), kOld);

    fs::remove(home.documents() / "filler");
    ASSERT_TRUE(h->call("prepend_to_file", {{"path", file.string()}, {"content", "x"}}).ok);
    EXPECT_EQ(read_file(file), "x" + kOld);
    if (GetParam().second_link) EXPECT_EQ(read_file(root / "notes-link.txt"), "x" + kOld);
}

INSTANTIATE_TEST_SUITE_P(Links, FullDiskSave,
                         ::testing::Values(LinkCase{"OneName", false}, LinkCase{"TwoHardLinks", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file was deleted by another program: the save would create it, and on
// a full disk leaves no torn file behind.
TEST_F(FullDisk, ASaveOfADeletedFileLeavesNoTornFile) {
    const fs::path file = root / "strategies/gone.md";
    write_file(file, kOld);
    ASSERT_TRUE(h->call("ide_open_file", {{"relativePath", "strategies/gone.md"}}).ok);
    ASSERT_EQ(edit("strategies/gone.md", kNew).value, true);
    fs::remove(file);
    fill();

    const Outcome saved = h->call("ide_save_file", {{"path", "strategies/gone.md"}});
    EXPECT_FALSE(saved.ok);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(h->call("ide_get_file_content", {{"path", "strategies/gone.md"}}).value, kNew);
}

}  // namespace
}  // namespace quintavo::ide
