#pragma once
// The one confining helper for paths built from outside input (the page, an
// AI reply, a symbol, a manifest): the text is normalised lexically, "." and
// ".." resolved in the text and never by the file system, and refused when it
// is absolute, rooted, carries a drive, share or device prefix, or climbs
// above its root. A confined path can therefore never leave its root through
// "..", whatever links lie below the root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quintavo::paths {

// The normalised relative form of `relative`, components joined with "/";
// empty when the text names the root itself. Both "/" and "\" separate
// components; empty components and "." are dropped.
[[nodiscard]] tl::expected<std::string, std::string> normalise_relative(std::string_view relative);

// `root` joined with the normalised form of `relative` (the root itself when
// that form is empty). Touches nothing on disk.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> confine(const std::filesystem::path& root,
                                                                       std::string_view relative);

// True for one plain name: not empty, not "." or "..", no separator, no drive
// prefix and no NUL.
[[nodiscard]] bool is_plain_name(std::string_view name);

// `path` with the leading components of `root` removed (whole components
// only), or empty when `path` does not lie under `root`. Lexical.
[[nodiscard]] std::optional<std::filesystem::path> relative_within(const std::filesystem::path& path,
                                                                   const std::filesystem::path& root);

// A path as text for the page or the log, with "/" separators and invalid
// bytes replaced by U+FFFD.
[[nodiscard]] std::string path_to_string(const std::filesystem::path& path);

}  // namespace quintavo::paths
