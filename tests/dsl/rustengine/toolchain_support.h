#pragma once
// Fake compilers and sysroots for the toolchain and build tests: small shell
// scripts named rustc in a folder of their own, and the real Debian compiler
// linked the way the run and test scripts link it.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quintavo::rustengine::test {

inline void make_executable(const std::filesystem::path& path, std::string_view script) {
    quintavo::testing::write_file(path, script);
    ::chmod(path.c_str(), 0755);
}

// A folder holding one executable `rustc` with the given script body.
inline std::filesystem::path fake_rustc(const std::filesystem::path& folder, std::string_view body) {
    const auto path = folder / "rustc";
    make_executable(path, "#!/bin/sh\n" + std::string(body) + "\n");
    return path;
}

// A sysroot layout, with or without the wasm32 target libraries.
inline std::filesystem::path make_sysroot(const std::filesystem::path& root, bool with_wasm) {
    std::filesystem::create_directories(root / "lib" / "rustlib" / "x86_64-unknown-linux-gnu" / "lib");
    if (with_wasm) std::filesystem::create_directories(root / "lib" / "rustlib" / "wasm32-unknown-unknown" / "lib");
    return root;
}

// A folder whose rustc is Debian's compiler, which has the wasm32 target.
inline std::filesystem::path real_rustc_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::error_code ec;
    std::filesystem::remove(folder / "rustc", ec);
    std::filesystem::create_symlink("/usr/bin/rustc", folder / "rustc");
    return folder;
}

using quintavo::testing::LogCapture;

}  // namespace quintavo::rustengine::test
