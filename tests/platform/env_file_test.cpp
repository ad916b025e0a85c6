#include "platform/env_file.h"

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

class EnvFile : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* n : {"QV_A", "QV_B", "QV_C", "QV_D", "QV_E", "QV_KEPT", "QV_AFTER"}) ::unsetenv(n);
    }
    TempHome home;
};

TEST_F(EnvFile, IsFoundInAParentFolderAndKeepsExistingVariables) {
    write_file(home.root() / "project" / ".env", "QV_A=from file\nQV_KEPT=from file\n");
    std::filesystem::create_directories(home.root() / "project" / "sub" / "deeper");
    ::setenv("QV_KEPT", "from environment", 1);

    auto loaded = load_env_file(home.root() / "project" / "sub" / "deeper");

    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, home.root() / "project" / ".env");
    EXPECT_EQ(env("QV_A"), "from file");
    EXPECT_EQ(env("QV_KEPT"), "from environment");
}

TEST_F(EnvFile, TheNearestFileWinsAndOnlyItIsRead) {
    write_file(home.root() / ".env", "QV_A=outer\nQV_B=outer\n");
    write_file(home.root() / "inner" / ".env", "QV_A=inner\n");
    load_env_file(home.root() / "inner");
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
    load_env_file(home.root());
    EXPECT_EQ(env("QV_A"), "plain value");
    EXPECT_EQ(env("QV_B"), "single # kept");
    EXPECT_EQ(env("QV_C"), "two\nlines");
    EXPECT_EQ(env("QV_AFTER"), std::nullopt);
}

TEST_F(EnvFile, UnterminatedQuoteAndBadNamesAreMalformed) {
    for (const std::string bad : {"QV_D=\"open\nQV_AFTER=x\n", "1QV=x\nQV_AFTER=x\n", "QV D=x\nQV_AFTER=x\n"}) {
        write_file(home.root() / ".env", bad);
        load_env_file(home.root());
        EXPECT_EQ(env("QV_AFTER"), std::nullopt) << bad;
        EXPECT_EQ(env("QV_D"), std::nullopt) << bad;
    }
}

// What the program trusts is never taken from a file that may sit in any
// folder above the working one (/tmp, a shared folder).
class EnvFileTrustSettings : public EnvFile {
protected:
    static constexpr const char* kNames[] = {
        "QUINTAVO_UPDATER_ENDPOINT", "QUINTAVO_UPDATER_PUBKEY",  "QUINTAVO_CA_FILE",
        "SSL_CERT_FILE",             "SSL_CERT_DIR",             "QUINTAVO_TBC_MASTER_KEY",
        "QUINTAVO_TBC_SIGNING_KEY",  "QUINTAVO_TBC_VERIFICATION_KEY",
    };
    void SetUp() override {
        for (const char* n : kNames) {
            saved_.emplace_back(n, env(n));
            ::unsetenv(n);
        }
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
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::optional<quintavo::testing::LogCapture> log_;
};

TEST_F(EnvFileTrustSettings, AreIgnoredWithAWarningNamingOnlyTheVariable) {
    const auto file = home.root() / ".env";
    std::string text = "QV_A=before\n";
    for (const char* n : kNames) text += fmt::format("export {}=\"value-of-{}\"\n", n, n);
    text += "QV_B=after\nnot a line\nQV_AFTER=never\n";
    write_file(file, text);
    std::filesystem::create_directories(home.root() / "work" / "project");

    ASSERT_EQ(load_env_file(home.root() / "work" / "project"), file);

    EXPECT_EQ(env("QV_A"), "before");
    EXPECT_EQ(env("QV_B"), "after");
    EXPECT_EQ(env("QV_AFTER"), std::nullopt);
    const auto lines = log_->lines();
    ASSERT_EQ(lines.size(), std::size(kNames));
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const std::string name = kNames[i];
        EXPECT_EQ(env(name.c_str()), std::nullopt) << name;
        EXPECT_EQ(lines[i], fmt::format("⚠️ Ignoring {} in {}: it is taken from the environment only", name,
                                         file.string()));
        EXPECT_EQ(lines[i].find("value-of"), std::string::npos);
    }
}

TEST_F(EnvFileTrustSettings, TheEnvironmentsValueStays) {
    ::setenv("QUINTAVO_CA_FILE", "/etc/ssl/ours.pem", 1);
    write_file(home.root() / ".env", "QUINTAVO_CA_FILE=/tmp/theirs.pem\n");
    load_env_file(home.root());
    EXPECT_EQ(env("QUINTAVO_CA_FILE"), "/etc/ssl/ours.pem");
    EXPECT_EQ(log_->lines().size(), 1u);
}

TEST_F(EnvFile, MissingFileIsIgnored) {
    std::filesystem::create_directories(home.root() / "empty");
    // The search walks up to the root; nothing above the temporary home is
    // expected to hold a .env file on a build machine.
    auto loaded = load_env_file(home.root() / "empty");
    if (loaded) {
        EXPECT_FALSE(loaded->string().starts_with(home.root().string()));
    }
}

}  // namespace
}  // namespace quintavo::platform
