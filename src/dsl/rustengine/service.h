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
#include "dsl/tbc/keys.h"
#include "dsl/tbc/workspace_paths.h"
#include "dsl/tokens.h"

namespace quintavo::rustengine {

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

}  // namespace quintavo::rustengine
