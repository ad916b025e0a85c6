#pragma once
// Where compiled strategy files and their sources live: the workspace folder
// and paths from the page taken relative to it.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::tbc {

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

}  // namespace quintavo::tbc
