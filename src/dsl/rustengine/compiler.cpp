/*
 * Runs rustc on one generated source in a throwaway folder and reads the module back into memory.
 * compile_to_wasm checks the toolchain, makes the folder, writes the source, starts the compiler
 * and turns each failure into a text in the returned tl::expected. A guard object in its frame
 * deletes the folder on return, so the bytes have to be read before that. save_generated_copy
 * works apart from this: it keeps one copy under a fixed name directly in the temporary folder,
 * where the guard does not reach it.
 */
#include "dsl/rustengine/compiler.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/os_text.h"
#include "core/paths.h"
#include "core/sodium.h"
#include "core/utf8.h"
#include "platform/child_process.h"
#include "platform/known_folders.h"
#include "platform/file_io.h"

namespace quintavo::rustengine {
namespace fs = std::filesystem;
namespace {

// Removes the build folder when the build ends, whichever way it ends.
class BuildFolder {
public:
    explicit BuildFolder(fs::path path) : path_(std::move(path)) {}
    ~BuildFolder() {
        std::error_code ec;
        // The error_code overload reports a filesystem error instead of throwing it; an exception
        // leaving this destructor would end the process.
        fs::remove_all(path_, ec);  // a failure to clean up never changes the outcome
    }
    // Not copyable, since a copy going out of scope would delete the folder while the build still
    // uses it.
    BuildFolder(const BuildFolder&) = delete;
    BuildFolder& operator=(const BuildFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

tl::expected<void, std::string> make_private_dir(const fs::path& path) {
    // Creates a single level and fails if the parent is missing, so callers go from the outside
    // in. errno is read at once, before another call can change it.
    if (::mkdir(path.c_str(), 0700) != 0) return tl::make_unexpected(os_text(errno));
    return {};
}

tl::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
    auto written = platform::write_new_file(path, bytes, 0600);
    if (!written) return tl::make_unexpected(std::move(written.error().message));
    return {};
}

std::string text_of(const fs::path& path) { return paths::path_to_string(path); }

}  // namespace

std::string build_folder_name() { return "tdsl_compile_" + random_uuid(); }

tl::expected<std::vector<std::uint8_t>, std::string> compile_to_wasm(const RustCompiler& compiler,
                                                                     std::string_view source,
                                                                     std::chrono::milliseconds timeout) {
    const ToolchainKind& toolchain = compiler.toolchain;
    logf("🔧 WASM Compiler: Using toolchain type: {}", to_string(toolchain));
    if (!toolchain_has_wasm_target(toolchain)) {
        log_line("❌ WASM support not available with current toolchain configuration");
        return tl::make_unexpected(std::string(
            "WASM support is not available with the current toolchain configuration. Please install the "
            "wasm32-unknown-unknown target using 'rustup target add wasm32-unknown-unknown' or ensure embedded "
            "toolchain is properly installed."));
    }
    auto sysroot = toolchain_sysroot(toolchain);
    if (!sysroot) return tl::make_unexpected(sysroot.error());
    std::error_code ec;
    // A missing library folder is only logged; the build goes on and the compiler's own exit code
    // decides.
    if (!fs::is_directory(*sysroot / "lib" / "rustlib" / "wasm32-unknown-unknown" / "lib", ec))
        log_line("❌ DEBUG: WASM library directory DOES NOT EXIST");

    const fs::path temp = platform::temp_folder();
    // The result is not tested here: if the temporary folder cannot be made, the mkdir below fails
    // and reports it.
    fs::create_directories(temp, ec);
    const fs::path folder = temp / build_folder_name();
    // mkdir refuses an existing entry, so the folder is new and ours alone.
    if (auto made = make_private_dir(folder); !made)
        return tl::make_unexpected("Failed to create temp directory: " + made.error());
    // Set up only after mkdir has succeeded. Were it earlier, a name that already existed would be
    // refused and then deleted by the guard.
    const BuildFolder build(folder);

    const fs::path src = folder / "src";
    if (auto made = make_private_dir(src); !made)
        return tl::make_unexpected("Failed to create src directory: " + made.error());
    const fs::path lib_rs = src / "lib.rs";
    if (auto written = write_new_file(lib_rs, source); !written)
        return tl::make_unexpected("Failed to write lib.rs: " + written.error());

    const fs::path rustc = toolchain_rustc_path(toolchain);
    const fs::path out_dir = folder / "target" / "wasm32-unknown-unknown" / "release";
    // The call clears `ec` when it succeeds, so an error left by the calls above cannot be taken
    // for one of this step.
    fs::create_directories(out_dir, ec);
    if (ec) return tl::make_unexpected("Failed to create output directory: " + ec.message());
    const fs::path module = out_dir / "tdsl_indicator.wasm";

    platform::ProcessRequest request;
    request.program = rustc;
    // cdylib gives a linked module with exports and no main. With +simd128 the compiler may emit
    // vector instructions, so the engine that loads the module must support WebAssembly SIMD.
    request.args = {"--sysroot",    text_of(*sysroot), "--target",         "wasm32-unknown-unknown",
                    "--crate-type", "cdylib",          "-C",               "opt-level=3",
                    "-C",           "target-feature=+simd128",             "-C",
                    "panic=abort",  "-C",              "lto=thin",         "-o",
                    text_of(module), text_of(lib_rs)};
    request.working_dir = folder;
    request.env = compiler_environment();
    request.timeout = timeout;
    auto run = platform::run_process(request);
    if (!run) return tl::make_unexpected("Failed to compile with selected toolchain: " + run.error());
    // Tested before the exit code, which says nothing useful about a compiler that was killed. A
    // timeout of 1500 ms reads as "1.5 seconds".
    if (run->timed_out)
        return tl::make_unexpected(fmt::format("Compilation timed out after {:.1f} seconds",
                                               std::chrono::duration<double>(timeout).count()));
    // Compiler output need not be valid UTF-8, and this text ends up in a JSON report, so it is
    // converted first.
    if (run->exit_code != 0)
        return tl::make_unexpected("Compilation failed:\nSTDOUT:\n" + utf8::lossy(run->stdout_text) +
                                   "\nSTDERR:\n" + utf8::lossy(run->stderr_text));

    log_line("✅ WASM Compiler: Compilation successful");
    // symlink_status does not follow links, so even a dangling link counts as present here and is
    // left to read_regular_file.
    if (!fs::exists(fs::symlink_status(module, ec)))
        return tl::make_unexpected("Compiled WASM binary not found at: " + text_of(module));
    auto bytes = platform::read_regular_file(module);
    if (!bytes) return tl::make_unexpected("Failed to read compiled WASM binary: " + bytes.error().message);
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

tl::expected<fs::path, std::string> save_generated_copy(std::string_view source) {
    // The name is the same for every call, so only the newest generated source is kept. Having no
    // earlier copy (ENOENT) is the normal first case and not an error.
    const fs::path path = platform::temp_folder() / "generated_tdsl_code.rs";
    // Unlinking first removes a link itself, never its target; O_EXCL then
    // refuses anything that appears in between.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::make_unexpected(os_text(errno));
    if (auto written = write_new_file(path, source); !written) return tl::make_unexpected(written.error());
    return path;
}

}  // namespace quintavo::rustengine
