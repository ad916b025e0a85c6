// The state file beside a stand-in executable in the test's own folder.
#include "updater/update_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace quintavo::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class UpdateStateFile : public ::testing::Test {
protected:
    UpdateStateFile() {
        fs::create_directories(home_.root() / "app");
        write_file(exe_path(), "binary");
    }
    fs::path exe_path() const { return home_.root() / "app" / "quintavo"; }
    fs::path state_path() const { return home_.root() / "app" / ".update_state.json"; }
    void write_state(const std::string& text) { write_file(state_path(), text); }
    UpdateState loaded() {
        auto state = load_update_state(exe_);
        EXPECT_TRUE(state.has_value()) << state.error();
        return state.value_or(UpdateState{});
    }

    testing::TempHome home_;
    ExecutablePath exe_ = exe_path();
};

TEST_F(UpdateStateFile, WritesTheExactText) {
    UpdateState state;
    state.applied_versions = {"0.1.33"};
    ASSERT_TRUE(save_update_state(exe_, state));
    EXPECT_EQ(read_file(state_path()),
              "{\n"
              "  \"pending\": false,\n"
              "  \"version\": \"\",\n"
              "  \"timestamp\": 0,\n"
              "  \"downloaded_file_path\": null,\n"
              "  \"applied_versions\": [\n"
              "    \"0.1.33\"\n"
              "  ]\n"
              "}");

    UpdateState full{true, "0.1.34", 1'700'000'000, std::string("C:\\Temp\\Quintavo-0.1.34-update.exe"), {}};
    ASSERT_TRUE(save_update_state(exe_, full));
    EXPECT_EQ(read_file(state_path()),
              "{\n"
              "  \"pending\": true,\n"
              "  \"version\": \"0.1.34\",\n"
              "  \"timestamp\": 1700000000,\n"
              "  \"downloaded_file_path\": \"C:\\\\Temp\\\\Quintavo-0.1.34-update.exe\",\n"
              "  \"applied_versions\": []\n"
              "}");
    // Only the file itself is left in the folder: the temporary file was renamed.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_.root() / "app")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".update_state.json", "quintavo"}));
}

TEST_F(UpdateStateFile, ReadsTheAcceptedForms) {
    struct Case {
        const char* text;
        bool pending;
        std::uint64_t timestamp;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {R"({"applied_versions":["a"],"timestamp":5,"extra":{"x":1},"version":"0.1.34","pending":true})", true, 5,
         std::nullopt},
        {R"({"pending":false,"version":"0.1.34","timestamp":18446744073709551615,"downloaded_file_path":null,"applied_versions":["a"]})",
         false, 18'446'744'073'709'551'615ull, std::nullopt},
        {"  [true, \"0.1.34\", 7, \"/tmp/x.exe\", [\"a\"]]\n\t", true, 7, std::string("/tmp/x.exe")},
    };
    for (const auto& c : cases) {
        auto state = parse_update_state(c.text);
        ASSERT_TRUE(state.has_value()) << c.text << ": " << state.error();
        EXPECT_EQ(state->pending, c.pending) << c.text;
        EXPECT_EQ(state->version, "0.1.34") << c.text;
        EXPECT_EQ(state->timestamp, c.timestamp) << c.text;
        EXPECT_EQ(state->downloaded_file_path, c.path) << c.text;
        EXPECT_EQ(state->applied_versions, std::vector<std::string>{"a"}) << c.text;
    }
}

TEST_F(UpdateStateFile, RefusesMalformedRecords) {
    struct Case {
        const char* text;
        const char* reason;  // a part of the reader's message
    };
    const Case cases[] = {
        {R"({"version":"","timestamp":0,"applied_versions":[]})", "missing field `pending`"},
        {R"({"pending":true,"pending":false,"version":"","timestamp":0,"applied_versions":[]})",
         "duplicate field `pending`"},
        {R"({"pending":true,"version":"","timestamp":-1,"applied_versions":[]})", "u64"},
        {R"({"pending":true,"version":"","timestamp":1.5,"applied_versions":[]})", "u64"},
        {R"([true,"",0,null])", "invalid length 4, expected struct UpdateState with 5 elements"},
        {R"([true,"",0,null,[],1])", "invalid length 6"},
        {R"("text")", "struct UpdateState"},
        {R"({"pending":true,"version":"","timestamp":0,"applied_versions":[]} x)", ""},
        {R"({"pending":true,"vers)", ""},
    };
    for (const auto& c : cases) {
        auto state = parse_update_state(c.text);
        ASSERT_FALSE(state.has_value()) << c.text;
        EXPECT_NE(state.error().find(c.reason), std::string::npos) << c.text << ": " << state.error();
    }
    write_state(R"({"pending":true,"version":"","timestamp":0})");
    auto failed = load_update_state(exe_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Failed to parse update state: missing field `applied_versions`");
}

TEST_F(UpdateStateFile, NoFileReadsAsNothingRecorded) {
    EXPECT_FALSE(has_pending_update(exe_));
    EXPECT_EQ(pending_update_version_text(exe_), "No pending update");
    EXPECT_FALSE(is_version_applied(exe_, "0.1.33"));
    EXPECT_EQ(stored_update_version(exe_).error(), "No stored version found");
    EXPECT_EQ(downloaded_update_path(exe_), std::nullopt);
    EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(UpdateStateFile, DamagedFileBehavesLikeNoFileUntilRewritten) {
    write_state(R"({"pending": true, "version": "0.1.34", "timestamp": 5, "applied_versions": ["0.1.3)");
    EXPECT_FALSE(has_pending_update(exe_));
    EXPECT_EQ(stored_update_version(exe_).error(), "No stored version found");
    ASSERT_TRUE(set_pending_update(exe_, true, "0.1.35"));
    const auto state = loaded();
    EXPECT_TRUE(state.pending);
    EXPECT_EQ(state.version, "0.1.35");
    EXPECT_TRUE(state.applied_versions.empty());
}

TEST_F(UpdateStateFile, ClearingKeepsTheFileAndTheAppliedList) {
    const auto installer = home_.tmp() / "Quintavo-0.1.34-update.exe";
    write_file(installer, "x");
    ASSERT_TRUE(save_update_state(exe_, {true, "0.1.34", 5, installer.string(), {"0.1.32"}}));
    EXPECT_EQ(downloaded_update_path(exe_), installer);
    EXPECT_EQ(stored_update_version(exe_).value(), "0.1.34");

    const auto before = unix_seconds_now();
    ASSERT_TRUE(set_pending_update(exe_, false, ""));
    const auto state = loaded();
    EXPECT_FALSE(state.pending);
    EXPECT_EQ(state.version, "");
    EXPECT_GE(state.timestamp, before);
    EXPECT_EQ(state.downloaded_file_path, installer.string());
    EXPECT_EQ(state.applied_versions, std::vector<std::string>{"0.1.32"});
    // The recorded path is given whatever `pending` says, while the file is there.
    EXPECT_EQ(downloaded_update_path(exe_), installer);
    fs::remove(installer);
    EXPECT_EQ(downloaded_update_path(exe_), std::nullopt);
}

TEST_F(UpdateStateFile, PendingTextGivesTheAge) {
    struct Case {
        std::uint64_t ago;
        const char* age;
    };
    const Case cases[] = {{59, "just now"},        {60, "1 minutes ago"},  {3'599, "59 minutes ago"},
                          {3'600, "1 hours ago"},  {86'399, "23 hours ago"}, {86'400, "1 days ago"},
                          {10 * 86'400 + 5, "10 days ago"}};
    const std::uint64_t now = 1'800'000'000;
    for (const auto& c : cases) EXPECT_EQ(update_age_text(now - c.ago, now), c.age) << c.ago;
    EXPECT_EQ(update_age_text(0, now), "unknown time");
    EXPECT_EQ(update_age_text(now + 100, now), "just now");

    ASSERT_TRUE(save_update_state(exe_, {true, "0.1.34", unix_seconds_now() - 5 * 60 - 10, {}, {}}));
    EXPECT_EQ(pending_update_version_text(exe_), "v0.1.34 (downloaded 5 minutes ago)");
    ASSERT_TRUE(save_update_state(exe_, {true, "0.1.34", 0, {}, {}}));
    EXPECT_EQ(pending_update_version_text(exe_), "v0.1.34 (downloaded unknown time)");
    EXPECT_TRUE(has_pending_update(exe_));
}

TEST_F(UpdateStateFile, AppliedVersionsKeepTheNewestTen) {
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(mark_update_applied(exe_, "0.1." + std::to_string(i)));
    EXPECT_TRUE(is_version_applied(exe_, "0.1.1"));
    ASSERT_TRUE(mark_update_applied(exe_, "0.1.11"));
    auto list = loaded().applied_versions;
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front(), "0.1.2");
    EXPECT_EQ(list.back(), "0.1.11");
    EXPECT_FALSE(is_version_applied(exe_, "0.1.1"));
    // Comparison is exact: "v0.1.5" is another entry.
    EXPECT_FALSE(is_version_applied(exe_, "v0.1.5"));

    // A version already listed writes nothing: the file is not replaced.
    struct stat before {};
    ASSERT_EQ(::stat(state_path().c_str(), &before), 0);
    EXPECT_TRUE(mark_update_applied(exe_, "0.1.5"));
    struct stat after {};
    ASSERT_EQ(::stat(state_path().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    ASSERT_TRUE(mark_update_applied(exe_, "0.1.12"));
    ASSERT_EQ(::stat(state_path().c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
}

TEST_F(UpdateStateFile, RemovesEveryEqualEntry) {
    ASSERT_TRUE(save_update_state(exe_, {false, "", 0, {}, {"0.1.30", "0.1.31", "0.1.30", "v0.1.30"}}));
    ASSERT_TRUE(remove_applied_version(exe_, "0.1.30"));
    EXPECT_EQ(loaded().applied_versions, (std::vector<std::string>{"0.1.31", "v0.1.30"}));
    ASSERT_TRUE(remove_applied_version(exe_, "0.1.99"));
    EXPECT_EQ(loaded().applied_versions, (std::vector<std::string>{"0.1.31", "v0.1.30"}));
}

TEST_F(UpdateStateFile, ReportsPathAndWriteFailures) {
    const ExecutablePath unknown = tl::make_unexpected(std::string("No such file or directory"));
    EXPECT_EQ(update_state_path(unknown).error(), "Failed to get current exe: No such file or directory");
    EXPECT_EQ(set_pending_update(unknown, true, "0.1.34").error(), "Failed to get current exe: No such file or directory");
    EXPECT_EQ(update_state_path(ExecutablePath(fs::path("/"))).error(), "Failed to get exe directory");
    EXPECT_FALSE(has_pending_update(unknown));

    const ExecutablePath gone = home_.root() / "missing" / "quintavo";
    auto failed = set_pending_update(gone, true, "0.1.34");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().rfind("Failed to write update state: ", 0), 0u) << failed.error();

    UpdateState bad;
    bad.downloaded_file_path = std::string("\xff\xfe");
    auto unserialisable = save_update_state(exe_, bad);
    ASSERT_FALSE(unserialisable.has_value());
    EXPECT_EQ(unserialisable.error().rfind("Failed to serialize update state: ", 0), 0u) << unserialisable.error();
    EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(UpdateStateFile, ConcurrentAccessorsLoseNoWrite) {
    // Each thread adds and removes its own entry, then adds it for good: an
    // accessor that saved over another's change would lose one of them.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            const auto mine = "0.2." + std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(mark_update_applied(exe_, mine));
                EXPECT_TRUE(remove_applied_version(exe_, mine));
            }
            EXPECT_TRUE(mark_update_applied(exe_, mine));
        });
    for (auto& t : threads) t.join();
    auto list = loaded().applied_versions;
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"0.2.0", "0.2.1", "0.2.2", "0.2.3", "0.2.4", "0.2.5", "0.2.6", "0.2.7"}));
}

}  // namespace
}  // namespace quintavo::updater
