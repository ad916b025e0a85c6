#pragma once
// Building generated Rust source into a WebAssembly module with the detected
// toolchain, and the copy of the generated source kept for the user
// to look at.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "dsl/rustengine/service.h"

namespace quintavo::rustengine {

// A compiler run that takes longer is killed and reported: a wedged compiler
// must not hold the strategy service for good.
inline constexpr std::chrono::seconds kBuildTimeout{120};

// The "tdsl_compile_" + UUID build folder name, fresh for every call.
[[nodiscard]] std::string build_folder_name();

// Builds `source` as a cdylib for wasm32-unknown-unknown in a private build
// folder under the temporary folder (mode 0700, removed on every path) and
// answers the module's bytes. Blocks until the compiler has ended.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> compile_to_wasm(
    const RustCompiler& compiler, std::string_view source,
    std::chrono::milliseconds timeout = kBuildTimeout);

// Writes "generated_tdsl_code.rs" into the temporary folder, readable by the
// user alone, replacing an earlier copy (a link of that name is replaced,
// never followed). Answers the file's path; the error is the system's text.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> save_generated_copy(std::string_view source);

}  // namespace quintavo::rustengine
