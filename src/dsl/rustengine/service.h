#pragma once
// The strategy service held in the application state. Start-up builds it once
// from the compiler object (toolchain, keyword table, keys) and the key set of
// the execution side. Only a compile, holding the application state's lock
// around it exclusively, changes it: a toolchain detection that failed is
// tried again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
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
    tbc::TbcKeys keys;
    // Set while `toolchain` is the fallback of a failed detection: what to
    // search again before the next compile. One slow first start of the
    // compiler must not leave the process without one.
    std::optional<ToolchainSearch> failed_search;

    // Runs detection again when it failed; keeps the fallback when it fails
    // once more. Blocks for the compiler queries.
    void retry_failed_detection();

    // The compiled file of the source at `source_path` (relative to the
    // workspace root, or absolute inside it): the same path with the extension
    // "tbc". A path that leaves the workspace is refused. Creates nothing.
    [[nodiscard]] tl::expected<std::filesystem::path, std::string> tbc_output_path(std::string_view source_path) const;
};

// The execution side: the keys that verify and unscramble compiled files.
struct RustExecutor {
    tbc::TbcKeys keys;
};

// Detects the toolchain (blocking for at most two short compiler queries),
// builds the keyword table and takes the configured keys. Never fails: a
// failed detection is logged and falls back to the program's toolchain
// folder, and is tried again at the next compile.
[[nodiscard]] RustCompiler create_compiler_service();
[[nodiscard]] RustCompiler create_compiler_service(const ToolchainSearch& search);

class RustEngineService {
public:
    // The executor gets `keys`; start-up passes the same set the compiler holds.
    RustEngineService(RustCompiler compiler, tbc::TbcKeys keys);

    [[nodiscard]] const RustCompiler& compiler() const { return compiler_; }
    [[nodiscard]] RustCompiler& compiler() { return compiler_; }
    [[nodiscard]] const RustExecutor& executor() const { return executor_; }

private:
    RustCompiler compiler_;
    RustExecutor executor_;
};

}  // namespace quintavo::rustengine
