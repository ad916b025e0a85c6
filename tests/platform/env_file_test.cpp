#include "platform/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::platform {
namespace {

using quintavo::testing::TempHome;
using quintavo::testing::write_file;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The parsing cases may set names of their own.
constexpr std::array<std::string_view, 7> kTestNames = {"QV_A", "QV_B", "QV_C", "QV_D", "QV_E", "QV_KEPT", "QV_AFTER"};

class EnvFile : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto n : kTestNames) ::unsetenv(std::string(n).c_str());
    }
    std::optional<std::filesystem::path> load(const std::filesystem::path& start) {
        return load_env_file(start, kTestNames);
    }
    TempHome home;
};

TEST_F(EnvFile, IsFoundInAParentFolderAndKeepsExistingVariables) {
    write_file(home.root() / "project" / ".env", "QV_A=from file\nQV_KEPT=from file\n");
    std::filesystem::create_directories(home.root() / "project" / "sub" / "deeper");
    ::setenv("QV_KEPT", "from environment", 1);

    auto loaded = load(home.root() / "project" / "sub" / "deeper");

    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, home.root() / "project" / ".env");
    EXPECT_EQ(env("QV_A"), "from file");
    EXPECT_EQ(env("QV_KEPT"), "from environment");
}

TEST_F(EnvFile, TheNearestFileWinsAndOnlyItIsRead) {
    write_file(home.root() / ".env", "QV_A=outer\nQV_B=outer\n");
    write_file(home.root() / "inner" / ".env", "QV_A=inner\n");
    load(home.root() / "inner");
    EXPECT_EQ(env("QV_A"), "inner");
    EXPECT_EQ(env("QV_B"), std::nullopt);
}

TEST_F(EnvFile, AMalformedLineStopsLoadingButEarlierLinesStay) {
    write_file(home.root() / ".env",
               "# comment\n"
               "\n"
               "QV_A=plain value # trailing comment\n"
               "export QV_B='single # kept'\n"
               "QV_C=\"two\\nlines\"\n"
               "this line has no equals sign\n"
               "QV_AFTER=never\n");
    load(home.root());
    EXPECT_EQ(env("QV_A"), "plain value");
    EXPECT_EQ(env("QV_B"), "single # kept");
    EXPECT_EQ(env("QV_C"), "two\nlines");
    EXPECT_EQ(env("QV_AFTER"), std::nullopt);
}

TEST_F(EnvFile, UnterminatedQuoteAndBadNamesAreMalformed) {
    for (const std::string bad : {"QV_D=\"open\nQV_AFTER=x\n", "1QV=x\nQV_AFTER=x\n", "QV D=x\nQV_AFTER=x\n"}) {
        write_file(home.root() / ".env", bad);
        load(home.root());
        EXPECT_EQ(env("QV_AFTER"), std::nullopt) << bad;
        EXPECT_EQ(env("QV_D"), std::nullopt) << bad;
    }
}

// A file that may sit in any folder above the working one (/tmp, a shared
// folder) sets only the program's own harmless settings: never what it
// trusts, where it sends a key, or what loads code into it or its children.
class EnvFileSettings : public EnvFile {
protected:
    static constexpr const char* kRefused[] = {
        "QUINTAVO_UPDATER_ENDPOINT", "QUINTAVO_UPDATER_PUBKEY",     "QUINTAVO_CA_FILE",
        "SSL_CERT_FILE",             "SSL_CERT_DIR",                "QUINTAVO_TBC_MASTER_KEY",
        "QUINTAVO_TBC_SIGNING_KEY",  "QUINTAVO_TBC_VERIFICATION_KEY", "QUINTAVO_GEMINI_BASE_URL",
        "QUINTAVO_OPENAI_BASE_URL",  "QUINTAVO_DUKASCOPY_BASE_URL", "LD_PRELOAD",
        "LD_LIBRARY_PATH",           "GTK_MODULES",                 "OPENSSL_CONF",
        "https_proxy",               "PATH",                        "QV_A",
    };
    static constexpr const char* kAllowed[] = {"GEMINI_API_KEY", "OPENAI_API_KEY", "QUINTAVO_INDICATOR_MEMORY_MIB"};
    void SetUp() override {
        for (const char* n : kRefused) save(n);
        for (const char* n : kAllowed) save(n);
        log_.emplace();
    }
    void TearDown() override {
        log_.reset();
        for (const auto& [n, v] : saved_) {
            if (v) ::setenv(n.c_str(), v->c_str(), 1);
            else ::unsetenv(n.c_str());
        }
        EnvFile::TearDown();
    }
    void save(const char* n) {
        saved_.emplace_back(n, env(n));
        if (std::string_view(n) != "PATH") ::unsetenv(n);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::optional<quintavo::testing::LogCapture> log_;
};

TEST_F(EnvFileSettings, OnlyTheAllowedNamesAreSetAndEveryOtherIsNamedInAWarning) {
    const auto file = home.root() / ".env";
    const auto path_before = env("PATH");
    std::string text = "GEMINI_API_KEY=before\n";
    for (const char* n : kRefused) text += fmt::format("export {}=\"value-of-{}\"\n", n, n);
    text += "OPENAI_API_KEY=after\nQUINTAVO_INDICATOR_MEMORY_MIB=64\nnot a line\nQV_AFTER=never\n";
    write_file(file, text);
    std::filesystem::create_directories(home.root() / "work" / "project");

    ASSERT_EQ(load_env_file(home.root() / "work" / "project"), file);

    EXPECT_EQ(env("GEMINI_API_KEY"), "before");
    EXPECT_EQ(env("OPENAI_API_KEY"), "after");
    EXPECT_EQ(env("QUINTAVO_INDICATOR_MEMORY_MIB"), "64");
    EXPECT_EQ(env("QV_AFTER"), std::nullopt);
    EXPECT_EQ(env("PATH"), path_before);
    const auto lines = log_->lines();
    ASSERT_EQ(lines.size(), std::size(kRefused));
    for (std::size_t i = 0; i < std::size(kRefused); ++i) {
        const std::string name = kRefused[i];
        if (name != "PATH") EXPECT_EQ(env(name.c_str()), std::nullopt) << name;
        EXPECT_EQ(lines[i], fmt::format("⚠️ Ignoring {} in {}: it is taken from the environment only", name,
                                         file.string()));
        EXPECT_EQ(lines[i].find("value-of"), std::string::npos);
    }
}

TEST_F(EnvFileSettings, TheEnvironmentsValueStays) {
    ::setenv("QUINTAVO_CA_FILE", "/etc/ssl/ours.pem", 1);
    ::setenv("OPENAI_API_KEY", "sk-ours", 1);
    write_file(home.root() / ".env", "QUINTAVO_CA_FILE=/tmp/theirs.pem\nOPENAI_API_KEY=sk-theirs\n");
    load_env_file(home.root());
    EXPECT_EQ(env("QUINTAVO_CA_FILE"), "/etc/ssl/ours.pem");
    EXPECT_EQ(env("OPENAI_API_KEY"), "sk-ours");
    EXPECT_EQ(log_->lines().size(), 1u);
}

// A file another user may have written or changed is not read at all, and
// the search ends at it: a file further up is no more the user's.
TEST_F(EnvFileSettings, AFileThatIsNotTheUsersAloneIsIgnoredWithOneLine) {
    struct Case {
        ::mode_t mode;
        bool other_owner;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {0664, false, "group or others can write to it (mode 0664)"},
        {0602, false, "group or others can write to it (mode 0602)"},
        {0600, true, "it belongs to another user"},
    };
    write_file(home.root() / ".env", "GEMINI_API_KEY=from the outer file\n");
    const auto file = home.root() / "project" / ".env";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        write_file(file, "GEMINI_API_KEY=planted\nOPENAI_API_KEY=planted\n");
        std::filesystem::permissions(file, static_cast<std::filesystem::perms>(c.mode));
        if (c.other_owner) {
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            } else {
                // Not root: a link to a file of root's stands for a file of another user.
                std::filesystem::remove(file);
                std::filesystem::create_symlink("/etc/hostname", file);
            }
        }
        log_->clear();

        EXPECT_EQ(load_env_file(home.root() / "project"), std::nullopt);

        EXPECT_EQ(env("GEMINI_API_KEY"), std::nullopt);
        EXPECT_EQ(env("OPENAI_API_KEY"), std::nullopt);
        EXPECT_EQ(log_->lines(), std::vector<std::string>{fmt::format("⚠️ Ignoring {}: {}", file.string(), c.reason)});
        std::filesystem::remove(file);
    }
}

// A link is the word of whoever made it: one another user made is ignored
// like their file, wherever it leads (here to a private file of the user's).
TEST_F(EnvFileSettings, ALinkAnotherUserMadeIsIgnoredWhereverItLeads) {
    const auto target = home.root() / "mine.env";
    write_file(target, "GEMINI_API_KEY=from my file\n");
    std::filesystem::permissions(target, static_cast<std::filesystem::perms>(0600));
    const auto link = home.root() / "project" / ".env";
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);

    EXPECT_EQ(load_env_file(link.parent_path()), link);  // the user's own link is followed
    EXPECT_EQ(env("GEMINI_API_KEY"), "from my file");
    ::unsetenv("GEMINI_API_KEY");

    if (::lchown(link.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "a link of another user needs root to make";
    log_->clear();
    EXPECT_EQ(load_env_file(link.parent_path()), std::nullopt);
    EXPECT_EQ(env("GEMINI_API_KEY"), std::nullopt);
    EXPECT_EQ(log_->lines(), std::vector<std::string>{fmt::format("⚠️ Ignoring {}: it belongs to another user", link.string())});
}

// Only the first 64 KiB are read, up to the last whole line in them; a line
// says the rest is ignored. A file of a gigabyte (sparse here) costs no more.
TEST_F(EnvFileSettings, OnlyTheFirst64KiBAreRead) {
    const auto file = home.root() / ".env";
    const std::string first = "GEMINI_API_KEY=kept\n# " + std::string(kMaxEnvFileBytes - 40, 'x') + "\n";
    // The bound falls inside this line: its value would be cut short.
    const std::string cut = "OPENAI_API_KEY=" + std::string(100, 'k') + "\n";
    write_file(file, first + cut);
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(0600));
    ASSERT_LT(first.size(), kMaxEnvFileBytes);
    ASSERT_GT(first.size() + cut.size(), kMaxEnvFileBytes);
    std::filesystem::resize_file(file, std::uintmax_t{1} << 30);

    EXPECT_EQ(load_env_file(home.root()), file);

    EXPECT_EQ(env("GEMINI_API_KEY"), "kept");
    EXPECT_EQ(env("OPENAI_API_KEY"), std::nullopt);
    EXPECT_EQ(log_->lines(),
              std::vector<std::string>{fmt::format("⚠️ Only the first 65536 bytes of {} are read; the rest is ignored", file.string())});
}

TEST_F(EnvFile, MissingFileIsIgnored) {
    std::filesystem::create_directories(home.root() / "empty");
    // The search walks up to the root; nothing above the temporary home is
    // expected to hold a .env file on a build machine.
    auto loaded = load(home.root() / "empty");
    if (loaded) {
        EXPECT_FALSE(loaded->string().starts_with(home.root().string()));
    }
}

}  // namespace
}  // namespace quintavo::platform
