/*
 * Drives compile_to_wasm with the real rustc and with shell scripts put in its place, and checks
 * the module or the error text that comes back. The fixture gives the tests a temporary home;
 * scripted() builds a sysroot and a script in it, and build_folders() then shows whether the
 * compile cleaned up after itself, on success and on failure alike. The scripts write what they
 * saw to files outside the build folder, because that folder is gone by the time the test can
 * look. The last two tests cover the build folder's name and the copy of the generated source
 * without running a compiler.
 */
#include "dsl/rustengine/compiler.h"

#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "toolchain_support.h"
#include "wasm_inspect.h"

namespace quintavo::rustengine {
namespace {
namespace fs = std::filesystem;
using quintavo::testing::read_file;
using test::LogCapture;

// Doubles each close. The tests only compile it and look at its exports, so its body matters less
// than its unmangled name, which the export check looks up.
constexpr std::string_view kSmallIndicator = R"(#[no_mangle]
pub extern "C" fn calculate(
    closes_ptr: *const f64,
    highs_ptr: *const f64,
    lows_ptr: *const f64,
    opens_ptr: *const f64,
    volumes_ptr: *const f64,
    data_len: i32,
    result_ptr: *mut f64,
    buffer_size: i32,
    start_index: i32,
) {
    unsafe {
        let _ = (highs_ptr, lows_ptr, opens_ptr, volumes_ptr, start_index);
        let closes = std::slice::from_raw_parts(closes_ptr, data_len as usize);
        let out = std::slice::from_raw_parts_mut(result_ptr, buffer_size as usize);
        for (i, c) in closes.iter().enumerate() { out[i] = c * 2.0; }
    }
}
)";

class CompileToWasmTest : public ::testing::Test {
protected:
    // What is left in the temporary folder besides the test's own files.
    std::vector<std::string> build_folders() const {
        std::vector<std::string> out;
        // Matches on the prefix of build_folder_name(), so other things written to the temporary
        // folder, such as the generated copy, do not count as leftovers.
        for (const auto& entry : fs::directory_iterator(home.tmp()))
            if (entry.path().filename().string().starts_with("tdsl_compile_")) out.push_back(entry.path().string());
        return out;
    }
    // The two other members stay empty: these tests depend on the toolchain alone.
    RustCompiler with(ToolchainKind toolchain) const { return RustCompiler{std::move(toolchain), {}, {}}; }

    // A Mixed toolchain whose compiler is a script, over a sysroot with the target.
    RustCompiler scripted(std::string_view body, bool with_lib_dir = true) {
        const fs::path sysroot = home.root() / "toolchains";
        test::make_sysroot(sysroot, true);
        // Runs after make_sysroot, and removes the innermost lib folder but not the target's
        // folder above it, so that the two can be told apart.
        if (!with_lib_dir) fs::remove_all(sysroot / "lib" / "rustlib" / "wasm32-unknown-unknown" / "lib");
        return with(MixedToolchain{test::fake_rustc(home.root() / "bin", body), sysroot});
    }

    // Googletest builds a new fixture for each test, so no test sees another's folders.
    quintavo::testing::TempHome home;
};

TEST_F(CompileToWasmTest, RealCompilerBuildsAModuleWithTheContract) {
    auto toolchain = detect_toolchain(ToolchainSearch{test::real_rustc_folder(home.root() / "bin").string(),
                                                      home.local_data(), std::nullopt});
    ASSERT_TRUE(toolchain) << toolchain.error();
    auto module = compile_to_wasm(with(*toolchain), kSmallIndicator);
    ASSERT_TRUE(module) << module.error();
    const auto shape = test::inspect_module(*module);
    ASSERT_TRUE(shape);
    // No imports means the module can be instantiated without the host supplying anything. The
    // numbers below are WebAssembly's export kinds, 2 for a memory and 0 for a function; at()
    // throws, failing the test, if an export is absent.
    EXPECT_EQ(shape->import_count, 0u);
    EXPECT_EQ(shape->exports.at("memory"), 2);
    EXPECT_EQ(shape->exports.at("calculate"), 0);
    EXPECT_TRUE(build_folders().empty());

    // The same toolchain has just succeeded, so this failure comes from the source. The STDOUT
    // part is empty because rustc writes its diagnostics to stderr.
    auto rejected = compile_to_wasm(with(*toolchain), "fn broken( {");
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().starts_with("Compilation failed:\nSTDOUT:\n\nSTDERR:\nerror")) << rejected.error();
    EXPECT_TRUE(build_folders().empty());
}

TEST_F(CompileToWasmTest, ToolchainWithoutTargetCreatesNothing) {
    LogCapture log;
    // The sysroot path does not exist, so the target cannot be found and the compile ends before a
    // build folder is made.
    auto result = compile_to_wasm(with(EmbeddedToolchain{home.root() / "no-toolchain"}), kSmallIndicator);
    ASSERT_FALSE(result);
    // The length pins the whole message, of which the next check reads only the start.
    EXPECT_EQ(result.error().size(), 221u);
    EXPECT_TRUE(result.error().starts_with("WASM support is not available with the current toolchain configuration."));
    EXPECT_EQ(log.lines().back(), "❌ WASM support not available with current toolchain configuration");
    EXPECT_TRUE(build_folders().empty());
}

TEST_F(CompileToWasmTest, CompilerRunsWithTheArgumentsInItsPrivateFolder) {
    const fs::path record = home.root() / "record";
    fs::create_directories(record);
    const std::string r = record.string();
    // The script saves its arguments, environment, working folder and that folder's mode, then
    // walks the arguments: the one after -o is the output path and the last one is the source. It
    // copies the source out and writes "module" as the output, without which the compile would
    // fail.
    const RustCompiler compiler = scripted(
        "printf '%s\\n' \"$@\" > " + r + "/args; env > " + r + "/env; pwd > " + r + "/cwd; stat -c %a . > " + r +
        "/mode; while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=\"$2\"; fi; last=\"$1\"; shift; done; cp \"$last\" " +
        r + "/lib.rs; printf 'module' > \"$out\"");
    ::setenv("GEMINI_API_KEY", "gemini-secret", 1);
    // The variable is set around this call only and removed before the first assertion, since a
    // failed ASSERT returns at once and would leave it set for later tests.
    auto module = compile_to_wasm(compiler, "fn main() {}");
    ::unsetenv("GEMINI_API_KEY");
    ASSERT_TRUE(module) << module.error();
    EXPECT_EQ(std::string(module->begin(), module->end()), "module");

    const std::string cwd = read_file(record / "cwd");
    // A version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. The
    // closing newline is the one pwd prints.
    const std::regex folder_name(".*/tdsl_compile_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n");
    EXPECT_TRUE(std::regex_match(cwd, folder_name)) << cwd;
    const std::string b = cwd.substr(0, cwd.size() - 1);
    const std::string out = b + "/target/wasm32-unknown-unknown/release/tdsl_indicator.wasm";
    // Compared as one text, so the order counts too: each flag is directly followed by its value,
    // and the source file comes last.
    EXPECT_EQ(read_file(record / "args"),
              "--sysroot\n" + (home.root() / "toolchains").string() +
                  "\n--target\nwasm32-unknown-unknown\n--crate-type\ncdylib\n-C\nopt-level=3\n-C\n"
                  "target-feature=+simd128\n-C\npanic=abort\n-C\nlto=thin\n-o\n" + out + "\n" + b + "/src/lib.rs\n");
    // 700 lets the owner alone list or enter the folder.
    EXPECT_EQ(read_file(record / "mode"), "700\n");
    EXPECT_EQ(read_file(record / "lib.rs"), "fn main() {}");
    const std::string env = read_file(record / "env");
    EXPECT_NE(env.find("RUST_BACKTRACE=1\n"), std::string::npos);
    EXPECT_EQ(env.find("gemini-secret"), std::string::npos);
    EXPECT_TRUE(build_folders().empty());
}

TEST_F(CompileToWasmTest, FailuresAfterTheFolderExistsRemoveIt) {
    struct Case {
        const char* name;
        std::string body;
        std::string error_start;
    };
    // In the first case echo ends its line and the message adds another newline, hence the blank
    // line before STDERR. In the last, exec puts sleep in the shell's place, so the process that
    // runs into the limit is the sleeping one and not a shell waiting for a child.
    const std::vector<Case> cases = {
        {"rejects", "echo out; echo err >&2; exit 1", "Compilation failed:\nSTDOUT:\nout\n\nSTDERR:\nerr\n"},
        {"writes nothing", "exit 0", "Compiled WASM binary not found at: "},
        {"hangs", "exec sleep 30", "Compilation timed out after 0.3 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = compile_to_wasm(scripted(c.body), "fn main() {}", std::chrono::milliseconds(300));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
        EXPECT_TRUE(build_folders().empty());
    }
    auto missing = compile_to_wasm(scripted("exit 0"), "");
    EXPECT_TRUE(missing.error().ends_with("/target/wasm32-unknown-unknown/release/tdsl_indicator.wasm"));

    // This sysroot has the target but no compiler, so the check for the target passes and the
    // failure comes from starting the process; the text is the system's own for a missing file.
    const fs::path toolchain = test::make_sysroot(home.root() / "no-compiler", true);
    auto not_started = compile_to_wasm(with(EmbeddedToolchain{toolchain}), "");
    EXPECT_EQ(not_started.error(), "Failed to compile with selected toolchain: No such file or directory");
    EXPECT_TRUE(build_folders().empty());
}

TEST_F(CompileToWasmTest, MissingLibraryFolderIsOnlyReported) {
    LogCapture log;
    // The script still ran: the error is about the output it did not write, not about missing WASM
    // support.
    auto result = compile_to_wasm(scripted("exit 0", false), "");
    EXPECT_TRUE(result.error().starts_with("Compiled WASM binary not found at: "));
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "❌ DEBUG: WASM library directory DOES NOT EXIST"), lines.end());
}

TEST(BuildFolderName, FreshUuidEveryCall) {
    const std::string a = build_folder_name(), b = build_folder_name();
    EXPECT_NE(a, b);
    // 36 is a UUID's 32 hex digits and 4 hyphens.
    EXPECT_EQ(a.size(), std::string("tdsl_compile_").size() + 36);
}

TEST(GeneratedCopy, PrivateFileThatReplacesLinksWithoutFollowingThem) {
    quintavo::testing::TempHome home;
    const fs::path target = home.root() / "precious.txt";
    quintavo::testing::write_file(target, "keep");
    // The link sits at the very name the copy uses, so a plain open-and-write would go through it
    // and overwrite precious.txt.
    fs::create_symlink(target, home.tmp() / "generated_tdsl_code.rs");

    auto path = save_generated_copy("fn generated() {}");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, home.tmp() / "generated_tdsl_code.rs");
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(read_file(*path), "fn generated() {}");
    EXPECT_EQ(read_file(target), "keep");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A copy left by an earlier call is replaced, not treated as an error.
    EXPECT_TRUE(save_generated_copy("second"));
    EXPECT_EQ(read_file(*path), "second");

    // A folder at that name cannot be replaced by a file, and this has to come back as an error
    // result.
    fs::remove(*path);
    fs::create_directory(*path);
    EXPECT_FALSE(save_generated_copy("x"));
}

}  // namespace
}  // namespace quintavo::rustengine
