#include "platform/env_file.h"

#include <cstdlib>

#include <gtest/gtest.h>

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
