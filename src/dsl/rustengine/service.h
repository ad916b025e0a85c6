#pragma once
// The strategy service held in the application state. Start-up builds it once
// from the compiler object (toolchain, keyword table, keys) and the key set of
// the execution side; nothing changes it afterwards, so readers need no lock
// beyond the one the application state puts around it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "dsl/rustengine/toolchain.h"
#include "dsl/tokens.h"

namespace quintavo::rustengine {

using TbcKey = std::array<std::uint8_t, 32>;

// The three 32-byte keys of compiled strategy files (settings of the program:
// QUINTAVO_TBC_MASTER_KEY, QUINTAVO_TBC_SIGNING_KEY,
// QUINTAVO_TBC_VERIFICATION_KEY, each a 32-character text). Never logged.
struct TbcKeys {
    TbcKey master_key{};
    TbcKey signing_key{};
    TbcKey verification_key{};
};

// The keys from the settings; a setting that is unset or not exactly 32 bytes
// long falls back to the built-in default (a set but unusable one with a
// warning that names the variable, never its value).
[[nodiscard]] TbcKeys tbc_keys_from_settings();

// The compile side.
struct RustCompiler {
    ToolchainKind toolchain;
    dsl::KeywordTable keywords;
    TbcKeys keys;

    // The compiled file of the source at `source_path` (relative to the
    // workspace root, or absolute inside it): the same path with the extension
    // "tbc". A path that leaves the workspace is refused. Creates nothing.
    [[nodiscard]] tl::expected<std::filesystem::path, std::string> tbc_output_path(std::string_view source_path) const;
};

// The execution side: the keys that verify and unscramble compiled files.
struct RustExecutor {
    TbcKeys keys;
};

// Detects the toolchain (blocking for at most two short compiler queries),
// builds the keyword table and takes the configured keys. Never fails: a
// failed detection is logged and falls back to the program's toolchain folder.
[[nodiscard]] RustCompiler create_compiler_service();
[[nodiscard]] RustCompiler create_compiler_service(const ToolchainSearch& search);

class RustEngineService {
public:
    // The executor gets `keys`; start-up passes the same set the compiler holds.
    RustEngineService(RustCompiler compiler, TbcKeys keys);

    [[nodiscard]] const RustCompiler& compiler() const { return compiler_; }
    [[nodiscard]] const RustExecutor& executor() const { return executor_; }

private:
    RustCompiler compiler_;
    RustExecutor executor_;
};

// Documents/Quintavo/trading (the profile's Documents folder when Documents
// is unknown), or "Could not determine workspace directory". Touches nothing.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> workspace_dir();

// A path from the page as one relative to the workspace `root`: an absolute
// path is taken only when it lies inside the root ("Invalid path: X lies
// outside the workspace" otherwise); a relative one is returned as given,
// for the confining helper to check.
[[nodiscard]] tl::expected<std::string, std::string> workspace_relative(std::string_view page_path,
                                                                        const std::filesystem::path& root);

// `root` joined with `relative` (an absolute `relative` replaces the root), as text.
[[nodiscard]] std::string join_workspace_path(const std::filesystem::path& root, std::string_view relative);

}  // namespace quintavo::rustengine
