/*
 * Finds a usable Rust compiler and the wasm32 libraries, and answers questions about the choice
 * made. Detection takes rustc from the search path, asks it for its version and its sysroot, and
 * then tests folders on disk to choose between the three variants. Compiler queries made here go
 * through one helper, which sets a timeout and blanks secret variables, so a compiler that hangs
 * or fails becomes an ordinary result. The other functions take a chosen variant and derive its
 * executable, sysroot or target state from it.
 */
#include "dsl/rustengine/toolchain.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "core/log.h"
#include "dsl/text_form.h"
#include "platform/child_process.h"
#include "platform/known_folders.h"

// The process's own variable list, which POSIX leaves to the program to declare;
// compiler_environment walks it up to its null end.
extern char** environ;

namespace quintavo::rustengine {
namespace fs = std::filesystem;
namespace {

// A sysroot's compiler; Linux executables carry no extension.
constexpr std::string_view kRustcName = "rustc";

fs::path wasm_target_dir(const fs::path& sysroot) { return sysroot / "lib" / "rustlib" / "wasm32-unknown-unknown"; }

// The error_code form does not throw: a folder that cannot be examined counts as absent, so the
// search goes on to its next candidate.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Needed because rustc ends its printed sysroot with a newline, which would otherwise become part
// of the path. Text of blanks alone gives an empty string.
std::string trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

// The first executable regular file named rustc along PATH; an empty entry
// stands for the current folder, as in the shell.
std::optional<fs::path> find_on_path(std::string_view search_path) {
    std::size_t start = 0;
    // The "<=" lets an empty last entry count. For "/bin:" (size 5) the first pass takes 0 to 4,
    // the second starts at 5 and yields an empty entry, so "./rustc" is tried; start then becomes
    // 6 and the loop ends.
    while (start <= search_path.size()) {
        auto end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        const std::string_view entry = search_path.substr(start, end - start);
        const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / kRustcName;
        std::error_code ec;
        // A folder named rustc or a file without execute permission is passed over, and the search
        // continues with the next entry.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

tl::expected<platform::ProcessOutput, std::string> query(const fs::path& rustc, std::vector<std::string> args,
                                                         std::chrono::milliseconds timeout) {
    platform::ProcessRequest request;
    request.program = rustc;
    request.args = std::move(args);
    request.env = compiler_environment();
    request.timeout = timeout;
    return platform::run_process(request);
}

// A run counts only when it started, ended in time and returned 0; each of the three can fail on
// its own.
bool succeeded(const tl::expected<platform::ProcessOutput, std::string>& run) {
    return run && !run->timed_out && run->exit_code == 0;
}

std::string quoted_path(const fs::path& path) { return dsl::quote_text(path.native()); }

tl::expected<ToolchainKind, std::string> embedded_or_fail(const ToolchainSearch& search) {
    auto dir = embedded_toolchain_dir(search);
    if (!dir) return tl::make_unexpected(dir.error());
    return EmbeddedToolchain{*dir};
}

}  // namespace

std::string to_string(const ToolchainKind& toolchain) {
    struct Printer {
        std::string operator()(const SystemToolchain& t) const {
            return fmt::format("System {{ rust_path: {}, has_wasm: {} }}", quoted_path(t.rust_path), t.has_wasm);
        }
        std::string operator()(const EmbeddedToolchain& t) const {
            return fmt::format("Embedded {{ path: {} }}", quoted_path(t.path));
        }
        std::string operator()(const MixedToolchain& t) const {
            return fmt::format("Mixed {{ rust_path: {}, embedded_wasm_path: {} }}", quoted_path(t.rust_path),
                               quoted_path(t.embedded_wasm_path));
        }
    };
    return std::visit(Printer{}, toolchain);
}

ToolchainSearch ToolchainSearch::from_process() {
    ToolchainSearch search;
    // The null test matters, since a std::string cannot be assigned from a null pointer; without
    // PATH the search path stays empty.
    if (const char* path = std::getenv("PATH")) search.search_path = path;
    search.local_app_data = platform::known_folder(platform::KnownFolder::LocalAppData);
    std::error_code ec;
    // The link names the running executable. When it cannot be read, executable_dir stays empty
    // and find_embedded_wasm_dir starts from the current folder instead.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) search.executable_dir = exe.parent_path();
    return search;
}

fs::path toolchain_folder_under(const fs::path& local_app_data) {
    return local_app_data / "Programs" / "Halvoryn" / "app" / "toolchains";
}

tl::expected<fs::path, std::string> embedded_toolchain_dir(const ToolchainSearch& search) {
    if (!search.local_app_data) return tl::make_unexpected(std::string("Failed to get local data directory"));
    const fs::path dir = toolchain_folder_under(*search.local_app_data);
    // Tests only that the file exists; whether it starts is not tried here.
    if (!path_exists(dir / "bin" / kRustcName)) return tl::make_unexpected(std::string("Embedded Rust toolchain not found"));
    return dir;
}

tl::expected<fs::path, std::string> find_embedded_wasm_dir(const ToolchainSearch& search) {
    if (!search.local_app_data) return tl::make_unexpected(std::string("Failed to get local data directory"));
    fs::path base = search.executable_dir.value_or(fs::path());
    if (base.empty()) {
        std::error_code ec;
        base = fs::current_path(ec);
        if (ec || base.empty()) base = ".";
    }
    // For "/opt/app/bin" this is "/opt/app". The root folder is its own parent and "." has none,
    // so there the base itself is used twice.
    const fs::path above = base.has_parent_path() && base.parent_path() != base ? base.parent_path() : base;
    for (const fs::path& candidate :
         {toolchain_folder_under(*search.local_app_data), base / "toolchains", above / "toolchains"}) {
        if (path_exists(wasm_target_dir(candidate))) return candidate;
    }
    return tl::make_unexpected(std::string("Embedded WASM libraries not found in any expected location"));
}

tl::expected<ToolchainKind, std::string> detect_toolchain(const ToolchainSearch& search) {
    // A compiler that is missing, will not start or answers badly counts as
    // none: only the one line below tells of it.
    std::optional<fs::path> rustc = find_on_path(search.search_path);
    std::optional<fs::path> sysroot;
    // The second query runs only after the first succeeded, so a hanging compiler costs one
    // probe_timeout, not two. If either fails, sysroot stays empty and the compiler is treated as
    // absent.
    if (rustc && succeeded(query(*rustc, {"--version", "--verbose"}, search.probe_timeout))) {
        // One sysroot query both proves the compiler works and answers it.
        auto printed = query(*rustc, {"--print", "sysroot"}, search.probe_timeout);
        if (succeeded(printed)) sysroot = fs::path(trimmed(printed->stdout_text));
    }
    if (!sysroot) {
        log_line("⚠️ System: No Rust found, using embedded toolchain");
        return embedded_or_fail(search);
    }
    // The compiler's own target libraries come first, as they need no folder of the program.
    if (path_exists(wasm_target_dir(*sysroot))) return SystemToolchain{*rustc, true};

    log_line("⚠️ System: Rust available but WASM target not installed");
    auto wasm = find_embedded_wasm_dir(search);
    if (wasm) return MixedToolchain{*rustc, *wasm};
    logf("⚠️ No embedded WASM found ({}), falling back to embedded toolchain", wasm.error());
    // This can succeed although the library search just failed, because it asks for bin/rustc and
    // not for the target folder.
    auto embedded = embedded_toolchain_dir(search);
    if (embedded) return EmbeddedToolchain{*embedded};
    logf("❌ No embedded toolchain available either: {}", embedded.error());
    return tl::make_unexpected(
        "No suitable toolchain available. System has Rust but not WASM target, and embedded WASM/toolchain not "
        "found: " +
        embedded.error());
}

fs::path toolchain_rustc_path(const ToolchainKind& toolchain) {
    if (const auto* embedded = std::get_if<EmbeddedToolchain>(&toolchain)) return embedded->path / "bin" / kRustcName;
    if (const auto* mixed = std::get_if<MixedToolchain>(&toolchain)) return mixed->rust_path;
    // Reached only for SystemToolchain. A further variant would need its own branch above, or
    // std::get throws here.
    return std::get<SystemToolchain>(toolchain).rust_path;
}

tl::expected<fs::path, std::string> toolchain_sysroot(const ToolchainKind& toolchain) {
    if (const auto* embedded = std::get_if<EmbeddedToolchain>(&toolchain)) return embedded->path;
    if (const auto* mixed = std::get_if<MixedToolchain>(&toolchain)) return mixed->embedded_wasm_path;
    // Only the system variant starts a process, bounded at 30 seconds; a timeout is reported like
    // a failed command.
    auto printed = query(toolchain_rustc_path(toolchain), {"--print", "sysroot"}, std::chrono::seconds(30));
    if (!printed) return tl::make_unexpected("Failed to execute rustc --print sysroot: " + printed.error());
    if (printed->timed_out || printed->exit_code != 0)
        return tl::make_unexpected(std::string("rustc --print sysroot command failed"));
    return fs::path(trimmed(printed->stdout_text));
}

bool toolchain_has_wasm_target(const ToolchainKind& toolchain) {
    // Answered from the value stored at detection. The remaining variants have their sysroot as a
    // folder, so this function does not start a compiler.
    if (const auto* system = std::get_if<SystemToolchain>(&toolchain)) return system->has_wasm;
    return path_exists(wasm_target_dir(toolchain_sysroot(toolchain).value_or(fs::path())));
}

std::map<std::string, std::string> compiler_environment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // The name is the text before the first '=', so a value that happens to contain "TOKEN"
        // does not match.
        const std::string_view name = text.substr(0, text.find('='));
        const bool secret = name.ends_with("_KEY") || name.find("SECRET") != std::string_view::npos ||
                            name.find("TOKEN") != std::string_view::npos ||
                            name.find("PASSWORD") != std::string_view::npos;
        // Stored as an empty value, not left out: this map is laid over the inherited environment,
        // where a missing entry would let the original through. "API_KEY=abc" gives "API_KEY" with
        // an empty value.
        if (secret) env.emplace(std::string(name), std::string());
    }
    // Set after the loop, and makes a panicking Rust program print its call stack.
    env["RUST_BACKTRACE"] = "1";
    return env;
}

}  // namespace quintavo::rustengine
