/*
 * Maps a strategy's source path to its compiled file inside the workspace and assembles the
 * compiler object from a detected toolchain, the keyword table and the keys. When detection fails
 * the object is still built: it gets the embedded variant and keeps the search that failed.
 * retry_failed_detection repeats that same search until it succeeds once, after which the set
 * failed_search field, the only mark of the fallback, is cleared. Constructing the service only
 * moves the compiler and the executor's keys into place.
 */
#include "dsl/rustengine/service.h"

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "core/paths.h"
#include "platform/known_folders.h"

namespace quintavo::rustengine {
namespace fs = std::filesystem;
namespace {

// Only the last dot-separated part of the last component is the extension;
// a leading dot does not start one.
std::string with_tbc_extension(std::string_view relative) {
    // For "a.b/main" the last dot (1) lies before the name (4), so the result is "a.b/main.tbc";
    // "x/rsi.v2.tdsl" becomes "x/rsi.v2.tbc", and "x/.rsi" becomes "x/.rsi.tbc".
    const auto slash = relative.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = relative.rfind('.');
    if (dot == std::string_view::npos || dot <= name_start) return std::string(relative) + ".tbc";
    return std::string(relative.substr(0, dot)) + ".tbc";
}

}  // namespace

tl::expected<fs::path, std::string> RustCompiler::tbc_output_path(std::string_view source_path) const {
    auto root = tbc::workspace_dir();
    if (!root) return tl::make_unexpected("Failed to initialize filesystem: " + root.error());
    auto given = tbc::workspace_relative(source_path, *root);
    if (!given) return tl::make_unexpected(given.error());
    const std::string& relative = *given;
    auto normal = paths::normalise_relative(relative);
    if (!normal) return tl::make_unexpected(normal.error());
    // Without this test an empty path would turn into a file called ".tbc" in the workspace root.
    if (normal->empty()) return tl::make_unexpected("Invalid path: " + relative + " names no file");
    return fs::path(tbc::join_workspace_path(*root, with_tbc_extension(*normal)));
}

RustCompiler create_compiler_service() { return create_compiler_service(ToolchainSearch::from_process()); }

RustCompiler create_compiler_service(const ToolchainSearch& search) {
    auto detected = detect_toolchain(search);
    RustCompiler compiler{{}, dsl::build_keyword_table(), tbc::tbc_keys_from_settings(), std::nullopt};
    if (detected) {
        compiler.toolchain = std::move(*detected);
    } else {
        logf("⚠️ Toolchain detection failed: {}, falling back to embedded", detected.error());
        // The folder is not checked for a compiler here; an unknown local data folder makes it
        // relative to the current one.
        compiler.toolchain = EmbeddedToolchain{toolchain_folder_under(search.local_app_data.value_or(fs::path(".")))};
        compiler.failed_search = search;
    }
    return compiler;
}

void RustCompiler::retry_failed_detection() {
    if (!failed_search) return;
    auto detected = detect_toolchain(*failed_search);
    if (!detected) {
        logf("⚠️ Toolchain detection failed again: {}, staying with embedded", detected.error());
        return;
    }
    logf("🔧 RustCompiler: Toolchain detected: {}", to_string(*detected));
    toolchain = std::move(*detected);
    // Ends the retries: later calls return at the first test and keep this toolchain.
    failed_search.reset();
}

RustEngineService::RustEngineService(RustCompiler compiler, tbc::TbcKeys keys)
    : compiler_(std::move(compiler)), executor_{std::move(keys)} {}

}  // namespace quintavo::rustengine
