#pragma once
// Which Rust compiler builds the indicators, decided at start-up (and again
// at each compile while that found none, see RustCompiler): the `rustc` on
// the search path when its sysroot holds the wasm32 target, that compiler
// with the target libraries of a "toolchains" folder, or the program's own
// toolchain folder. The queries below keep no state and may run on any
// thread.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

namespace quintavo::rustengine {

// The search-path compiler whose own sysroot holds the target.
struct SystemToolchain {
    std::filesystem::path rust_path;
    bool has_wasm = false;
};

// A toolchain folder that serves as compiler and sysroot.
struct EmbeddedToolchain {
    std::filesystem::path path;
};

// The search-path compiler run with a "toolchains" folder as its sysroot.
struct MixedToolchain {
    std::filesystem::path rust_path;
    std::filesystem::path embedded_wasm_path;
};

using ToolchainKind = std::variant<SystemToolchain, EmbeddedToolchain, MixedToolchain>;

// The diagnostic form: System { rust_path: "/usr/bin/rustc", has_wasm: true }.
[[nodiscard]] std::string to_string(const ToolchainKind& toolchain);

// What detection looks at, taken from the process by from_process(); tests
// build their own.
struct ToolchainSearch {
    std::string search_path;                              // the PATH value
    std::optional<std::filesystem::path> local_app_data;  // empty when unknown
    std::optional<std::filesystem::path> executable_dir;  // empty: the current folder
    // Each compiler query is bounded: start-up (or a compile) waits for it.
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(5)};

    [[nodiscard]] static ToolchainSearch from_process();
};

// The program's toolchain folder, LocalAppData/Programs/Halvoryn/app/toolchains.
[[nodiscard]] std::filesystem::path toolchain_folder_under(const std::filesystem::path& local_app_data);

// Runs at most two compiler queries ("--version --verbose", "--print sysroot").
[[nodiscard]] tl::expected<ToolchainKind, std::string> detect_toolchain(const ToolchainSearch& search);

// The program's toolchain folder when it holds bin/rustc.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> embedded_toolchain_dir(const ToolchainSearch& search);

// The first "toolchains" folder holding lib/rustlib/wasm32-unknown-unknown:
// the program's, one beside the executable, one a level above it.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> find_embedded_wasm_dir(const ToolchainSearch& search);

// The compiler executable; checks nothing on disk.
[[nodiscard]] std::filesystem::path toolchain_rustc_path(const ToolchainKind& toolchain);

// The sysroot; for System the compiler is asked afresh (blocks until it ends).
[[nodiscard]] tl::expected<std::filesystem::path, std::string> toolchain_sysroot(const ToolchainKind& toolchain);

[[nodiscard]] bool toolchain_has_wasm_target(const ToolchainKind& toolchain);

// Variables to lay over the inherited environment of a compiler run: every
// variable that may hold a secret (API keys, the strategy file keys, tokens,
// passwords) is blanked, so the compiler never sees one.
[[nodiscard]] std::map<std::string, std::string> compiler_environment();

}  // namespace quintavo::rustengine
