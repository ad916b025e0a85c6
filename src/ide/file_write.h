#pragma once
// Writing user files in the workspace and on the page's absolute paths. A
// missing file is created in place (the watcher reports it as created); an
// existing one is replaced through a temporary file in the same folder and a
// rename, so a failed write never leaves a torn or emptied file.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::ide {

// The error is the system's text. The file's folder must exist.
[[nodiscard]] tl::expected<void, std::string> write_or_replace(const std::filesystem::path& path,
                                                               std::string_view bytes);

// Creates the file and writes `bytes` unless something (even a dangling link)
// is already there. True when it wrote.
[[nodiscard]] tl::expected<bool, std::string> write_if_absent(const std::filesystem::path& path,
                                                              std::string_view bytes);

}  // namespace quintavo::ide
