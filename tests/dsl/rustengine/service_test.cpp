/*
 * Checks how source paths become compiled-output paths, how the workspace folder is found, and how
 * key settings are read. The path tests build a RustCompiler with a toolchain that is never run,
 * and compare its answers with a workspace inside a temporary home. Environment variables are the
 * shared state here: each test that sets or clears one depends on doing so before the call it
 * examines.
 */
#include "dsl/rustengine/service.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/temp_home.h"
#include "toolchain_support.h"

namespace quintavo::rustengine {
namespace {
namespace fs = std::filesystem;

// The folder need not exist, because the tests using this compiler only ask for paths or inspect
// its fields and never start a compile.
RustCompiler compiler_without_toolchain() { return RustCompiler{EmbeddedToolchain{"/nowhere"}, {}, {}}; }

TEST(TbcOutputPath, LiesBesideTheSourceWithTheExtensionReplaced) {
    quintavo::testing::TempHome home;
    const fs::path root = home.documents() / "Quintavo" / "trading";
    struct Case {
        std::string source;
        fs::path expected;
    };
    // Only the last extension goes, so ma.old.tdsl gives ma.old.tbc, and the dot in dir.v2 is left
    // alone. A name that is nothing but .tdsl counts as a stem without an extension, hence
    // .tdsl.tbc. Backslashes separate folders too, and an absolute source is accepted when it lies
    // under the root.
    const std::vector<Case> cases = {
        {"strategies/ma.tdsl", root / "strategies" / "ma.tbc"},
        {"strategies\\ma.tdsl", root / "strategies" / "ma.tbc"},
        {"ma", root / "ma.tbc"},
        {"ma.old.tdsl", root / "ma.old.tbc"},
        {".tdsl", root / ".tdsl.tbc"},
        {"dir.v2/ma", root / "dir.v2" / "ma.tbc"},
        {"./a/../b/x.tdsl", root / "b" / "x.tbc"},
        {(root / "indicators" / "rsi.tdsl").string(), root / "indicators" / "rsi.tbc"},
    };
    const auto compiler = compiler_without_toolchain();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto path = compiler.tbc_output_path(c.source);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, c.expected);
    }
}

TEST(TbcOutputPath, RefusesPathsThatLeaveTheWorkspace) {
    quintavo::testing::TempHome home;
    const fs::path root = home.documents() / "Quintavo" / "trading";
    const auto compiler = compiler_without_toolchain();
    struct Case {
        std::string source;
        std::string error;
    };
    // What counts is where the path ends up, not whether it contains "..": a/../../x.tdsl enters
    // a, returns to the root, then climbs above it. Relative and absolute escapes get different
    // messages, and both quote the source as it was given.
    const std::vector<Case> cases = {
        {"../x.tdsl", "Invalid path: ../x.tdsl leaves its root folder"},
        {"a/../../x.tdsl", "Invalid path: a/../../x.tdsl leaves its root folder"},
        {"/etc/passwd", "Invalid path: /etc/passwd lies outside the workspace"},
        {(root / ".." / "x.tdsl").string(), "Invalid path: " + (root / ".." / "x.tdsl").string() +
                                                " lies outside the workspace"},
        {"", "Invalid path:  names no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto path = compiler.tbc_output_path(c.source);
        ASSERT_FALSE(path) << *path;
        EXPECT_EQ(path.error(), c.error);
    }
}

// The variables are cleared one at a time to step through the lookup: the documents setting first,
// then Documents under HOME, then an error. The last check needs both gone, and shows
// tbc_output_path passing that error on behind its own prefix.
TEST(WorkspaceDir, FallsBackToTheProfilesDocumentsThenFails) {
    quintavo::testing::TempHome home;
    EXPECT_EQ(tbc::workspace_dir().value(), home.documents() / "Quintavo" / "trading");
    ::unsetenv("XDG_DOCUMENTS_DIR");
    EXPECT_EQ(tbc::workspace_dir().value(), home.root() / "Documents" / "Quintavo" / "trading");
    ::unsetenv("HOME");
    EXPECT_EQ(tbc::workspace_dir().error(), "Could not determine workspace directory");
    EXPECT_EQ(compiler_without_toolchain().tbc_output_path("a.tdsl").error(),
              "Failed to initialize filesystem: Could not determine workspace directory");
}

TEST(WorkspaceDir, JoinKeepsAnAbsolutePart) {
    EXPECT_EQ(tbc::join_workspace_path("/w/root", "a/b.tbc"), "/w/root/a/b.tbc");
    EXPECT_EQ(tbc::join_workspace_path("/w/root", "/elsewhere/b.tbc"), "/elsewhere/b.tbc");
}

TEST(TbcKeySettings, ThirtyTwoByteSettingsReplaceTheDefaults) {
    // Read before the settings below are made, so that the later result can be compared with the
    // built-in keys.
    const tbc::TbcKeys defaults = tbc::tbc_keys_from_settings();
    EXPECT_NE(defaults.master_key, defaults.signing_key);

    ::setenv("QUINTAVO_TBC_MASTER_KEY", "abcdefghijklmnopqrstuvwxyz012345", 1);
    ::setenv("QUINTAVO_TBC_SIGNING_KEY", "too short", 1);
    // One setting is exactly 32 bytes (26 letters and 6 digits) and the other only 9, so a single
    // read shows both the accepted and the rejected case.
    test::LogCapture log;
    const tbc::TbcKeys keys = tbc::tbc_keys_from_settings();
    ::unsetenv("QUINTAVO_TBC_MASTER_KEY");
    ::unsetenv("QUINTAVO_TBC_SIGNING_KEY");

    const std::string master(keys.master_key.begin(), keys.master_key.end());
    EXPECT_EQ(master, "abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_EQ(keys.signing_key, defaults.signing_key);
    EXPECT_EQ(keys.verification_key, defaults.verification_key);
    // The warning names the setting, never a value.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "⚠️ Security: QUINTAVO_TBC_SIGNING_KEY is not 32 bytes long, using the built-in key"});
}

TEST(RustEngineService, ExecutorHoldsTheGivenKeys) {
    tbc::TbcKeys keys;
    keys.master_key.fill(7);
    const RustEngineService service(compiler_without_toolchain(), keys);
    EXPECT_EQ(service.executor().keys.master_key, keys.master_key);
    EXPECT_TRUE(std::holds_alternative<EmbeddedToolchain>(service.compiler().toolchain));
}

}  // namespace
}  // namespace quintavo::rustengine
