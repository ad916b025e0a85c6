/*
 * Exercises the choice of a Rust toolchain against fake compilers and folders inside a temporary
 * home. A compiler on the search path that has the wasm32 target gives a SystemToolchain; one
 * without it is paired with separate libraries as a MixedToolchain, or gives way to an
 * EmbeddedToolchain. With nothing usable, detection returns an error, which
 * create_compiler_service turns into a fallback. Many tests also compare the captured log, so the
 * wording and order of the warnings are part of what they fix.
 */
#include "dsl/rustengine/toolchain.h"

#include <chrono>

#include <gtest/gtest.h>

#include "dsl/rustengine/service.h"
#include "support/temp_home.h"
#include "toolchain_support.h"

namespace quintavo::rustengine {
namespace {
namespace fs = std::filesystem;
using test::LogCapture;

// A search whose every folder lies inside the test's own home.
class ToolchainTest : public ::testing::Test {
protected:
    // Tests vary the outcome by what they put in these folders before detection runs. The five
    // second probe limit leaves room for a real compiler to start; the test for hanging compilers
    // shortens it.
    ToolchainSearch search_in(const fs::path& bin) {
        ToolchainSearch search;
        search.search_path = bin.string();
        search.local_app_data = home.local_data();
        search.executable_dir = home.root() / "app" / "bin";
        search.probe_timeout = std::chrono::seconds(5);
        return search;
    }
    fs::path program_toolchains() const { return toolchain_folder_under(home.local_data()); }

    // A rustc that works but whose sysroot lacks the wasm32 target.
    fs::path rustc_without_target() {
        // The script answers --print with this folder and anything else with a version line, so
        // both probes succeed and only the missing wasm32 folder sets it apart from a complete
        // compiler.
        const fs::path sysroot = test::make_sysroot(home.root() / "sysroot", false);
        test::fake_rustc(home.root() / "bin", "if [ \"$1\" = --print ]; then echo '" + sysroot.string() +
                                                  "'; else echo 'rustc 1.0.0'; fi");
        return home.root() / "bin";
    }

    // The framework builds a new fixture for each test, so folders and scripts made in one test
    // are not seen by the next.
    quintavo::testing::TempHome home;
};

// Needs a Debian rustc with the wasm32 target installed at /usr/bin/rustc, since the folder only
// links to it.
TEST_F(ToolchainTest, RealCompilerOnThePathIsSystemWithTheTarget) {
    const fs::path bin = test::real_rustc_folder(home.root() / "bin");
    LogCapture log;
    auto detected = detect_toolchain(search_in(bin));
    ASSERT_TRUE(detected) << detected.error();
    const auto* system = std::get_if<SystemToolchain>(&*detected);
    ASSERT_NE(system, nullptr) << to_string(*detected);
    // The reported path is the link in the search folder, not the file it points to.
    EXPECT_EQ(system->rust_path, bin / "rustc");
    EXPECT_TRUE(system->has_wasm);
    EXPECT_TRUE(log.lines().empty());
    auto sysroot = toolchain_sysroot(*detected);
    ASSERT_TRUE(sysroot) << sysroot.error();
    EXPECT_TRUE(fs::exists(*sysroot / "lib" / "rustlib" / "wasm32-unknown-unknown"));
}

TEST_F(ToolchainTest, CompilerWithoutTargetTakesTheFirstToolchainsFolderWithTheLibraries) {
    struct Case {
        const char* name;
        fs::path toolchains;
    };
    const fs::path exe_dir = home.root() / "app" / "bin";
    // With the executable in app/bin, the last two places are app/bin/toolchains and
    // app/toolchains. Each round fills just one place, so a match shows that this place is
    // searched.
    for (const Case& c : {Case{"program folder", program_toolchains()}, Case{"beside executable", exe_dir / "toolchains"},
                          Case{"above executable", exe_dir.parent_path() / "toolchains"}}) {
        SCOPED_TRACE(c.name);
        const fs::path bin = rustc_without_target();
        test::make_sysroot(c.toolchains, true);
        LogCapture log;
        auto detected = detect_toolchain(search_in(bin));
        ASSERT_TRUE(detected) << detected.error();
        const auto* mixed = std::get_if<MixedToolchain>(&*detected);
        ASSERT_NE(mixed, nullptr) << to_string(*detected);
        EXPECT_EQ(mixed->rust_path, bin / "rustc");
        EXPECT_EQ(mixed->embedded_wasm_path, c.toolchains);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"⚠️ System: Rust available but WASM target not installed"});
        EXPECT_TRUE(toolchain_has_wasm_target(*detected));
        // For a mixed toolchain the sysroot is the folder with the wasm32 libraries, not the one
        // the compiler itself prints.
        EXPECT_EQ(toolchain_sysroot(*detected).value(), c.toolchains);
        // Without this, the libraries from an earlier round would still be found and the next
        // round would not test its own folder.
        fs::remove_all(c.toolchains);
    }
}

TEST_F(ToolchainTest, CompilerWithoutTargetFallsBackToTheProgramsCompiler) {
    const fs::path bin = rustc_without_target();
    // Creates a compiler but no library folders, so the mixed pairing fails and the embedded
    // toolchain is chosen although it has no wasm32 target either.
    test::fake_rustc(program_toolchains() / "bin", "exit 0");
    LogCapture log;
    auto detected = detect_toolchain(search_in(bin));
    ASSERT_TRUE(detected) << detected.error();
    ASSERT_TRUE(std::holds_alternative<EmbeddedToolchain>(*detected)) << to_string(*detected);
    EXPECT_EQ(std::get<EmbeddedToolchain>(*detected).path, program_toolchains());
    EXPECT_FALSE(toolchain_has_wasm_target(*detected));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "⚠️ System: Rust available but WASM target not installed",
                               "⚠️ No embedded WASM found (Embedded WASM libraries not found in any expected "
                               "location), falling back to embedded toolchain"}));
}

TEST_F(ToolchainTest, CompilerWithoutTargetAndNothingElseFails) {
    const fs::path bin = rustc_without_target();
    LogCapture log;
    auto detected = detect_toolchain(search_in(bin));
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error(),
              "No suitable toolchain available. System has Rust but not WASM target, and embedded WASM/toolchain "
              "not found: Embedded Rust toolchain not found");
    // One line for each step that failed: the missing target, the missing libraries, and the
    // missing embedded toolchain. Only the last is compared in full.
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[2], "❌ No embedded toolchain available either: Embedded Rust toolchain not found");
}

// Compilers that are unusable count as none on the search path.
TEST_F(ToolchainTest, BrokenCompilersCountAsNone) {
    struct Case {
        const char* name;
        const char* body;
    };
    // The second script passes the version probe and fails only when asked for its sysroot. In the
    // third, exec replaces the shell with sleep, so the process that was started is itself the one
    // that hangs.
    for (const Case& c : {Case{"--version fails", "exit 3"},
                          Case{"--print sysroot fails", "if [ \"$1\" = --print ]; then exit 1; fi; echo rustc"},
                          Case{"hangs", "exec sleep 30"}}) {
        SCOPED_TRACE(c.name);
        test::fake_rustc(home.root() / "bin", c.body);
        auto search = search_in(home.root() / "bin");
        search.probe_timeout = std::chrono::milliseconds(300);
        LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        auto detected = detect_toolchain(search);
        // The sleep lasts 30 seconds and the probe limit is 300 milliseconds, so finishing within
        // 5 seconds shows the limit was applied, with slack for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ASSERT_FALSE(detected);
        EXPECT_EQ(detected.error(), "Embedded Rust toolchain not found");
        EXPECT_EQ(log.lines(), std::vector<std::string>{"⚠️ System: No Rust found, using embedded toolchain"});
    }
}

TEST_F(ToolchainTest, NothingOnThePathTakesTheProgramsToolchainWhenItIsThere) {
    test::fake_rustc(program_toolchains() / "bin", "exit 0");
    // This folder is never created, so the search path names a place that does not exist.
    auto detected = detect_toolchain(search_in(home.root() / "empty"));
    ASSERT_TRUE(detected) << detected.error();
    EXPECT_EQ(std::get<EmbeddedToolchain>(*detected).path, program_toolchains());
}

TEST_F(ToolchainTest, ServiceNeverFailsAndFallsBackToTheProgramsFolder) {
    {
        LogCapture log;
        const RustCompiler compiler = create_compiler_service(search_in(home.root() / "empty"));
        // The path is filled in even though nothing exists there; std::get would throw if another
        // kind of toolchain had been chosen.
        EXPECT_EQ(std::get<EmbeddedToolchain>(compiler.toolchain).path, program_toolchains());
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "⚠️ System: No Rust found, using embedded toolchain",
                                   "⚠️ Toolchain detection failed: Embedded Rust toolchain not found, falling back "
                                   "to embedded"}));
        EXPECT_TRUE(compiler.keywords.lookup("indicator").has_value());
        EXPECT_TRUE(compiler.failed_search) << "tried again at the next compile";
    }
    auto search = search_in(home.root() / "empty");
    // With no local data folder, the fallback path is built from the current directory instead.
    search.local_app_data.reset();
    const RustCompiler compiler = create_compiler_service(search);
    EXPECT_EQ(std::get<EmbeddedToolchain>(compiler.toolchain).path,
              fs::path(".") / "Programs" / "Halvoryn" / "app" / "toolchains");
}

TEST(ToolchainQueries, PathsAndTextForms) {
    const ToolchainKind embedded = EmbeddedToolchain{"/opt/tc"};
    EXPECT_EQ(toolchain_rustc_path(embedded), fs::path("/opt/tc/bin/rustc"));
    EXPECT_EQ(to_string(embedded), "Embedded { path: \"/opt/tc\" }");
    EXPECT_EQ(to_string(ToolchainKind{SystemToolchain{"/usr/bin/rustc", true}}),
              "System { rust_path: \"/usr/bin/rustc\", has_wasm: true }");
    // Backslashes and quotes inside paths are escaped: a path holding one backslash prints two,
    // and each quote gets a backslash in front.
    EXPECT_EQ(to_string(ToolchainKind{MixedToolchain{"/a\\b/rustc", "/x/\"toolchains\""}}),
              "Mixed { rust_path: \"/a\\\\b/rustc\", embedded_wasm_path: \"/x/\\\"toolchains\\\"\" }");

    // The has_wasm flag is simply taken as given here. Asking for the sysroot is what runs the
    // compiler, so the missing file shows up only then, as the system's own error text.
    const ToolchainKind missing = SystemToolchain{"/nonexistent/rustc", true};
    auto sysroot = toolchain_sysroot(missing);
    ASSERT_FALSE(sysroot);
    EXPECT_EQ(sysroot.error(), "Failed to execute rustc --print sysroot: No such file or directory");
}

TEST(ToolchainQueries, CompilerEnvironmentBlanksSecrets) {
    ::setenv("OPENAI_API_KEY", "sk-secret", 1);
    ::setenv("QUINTAVO_TBC_MASTER_KEY", "0123456789abcdef0123456789abcdef", 1);
    // Taken while both variables are set; clearing them afterwards does not alter the returned
    // map.
    const auto env = compiler_environment();
    ::unsetenv("OPENAI_API_KEY");
    ::unsetenv("QUINTAVO_TBC_MASTER_KEY");
    // Since at() throws for an absent key, these names must be present in the map, whereas PATH
    // must have no entry at all.
    EXPECT_EQ(env.at("OPENAI_API_KEY"), "");
    EXPECT_EQ(env.at("QUINTAVO_TBC_MASTER_KEY"), "");
    EXPECT_EQ(env.at("RUST_BACKTRACE"), "1");
    EXPECT_EQ(env.count("PATH"), 0u);
}

}  // namespace
}  // namespace quintavo::rustengine
