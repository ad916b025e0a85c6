#pragma once
// Loading of a ".env" file into the environment at start-up.

#include <filesystem>
#include <optional>

namespace quintavo::platform {

// Looks for ".env" in `start` and then in each parent folder up to the root
// and loads the first one found: lines of NAME=VALUE (blank lines and lines
// starting with '#' are skipped; an "export " prefix, single quotes (literal)
// and double quotes (with \n, \t, \", \\ escapes) are accepted). A variable
// that already exists is left as it is. A missing or unreadable file, or a
// malformed line, ends the loading silently; lines before it stay applied.
// A line setting one of the trust settings (the updater's endpoint and key,
// the certificate authorities, the keys of compiled strategy files) is
// skipped with a warning line naming the variable and the file, never the
// value: those are read from the process environment only.
// Returns the file that was loaded, if any.
std::optional<std::filesystem::path> load_env_file(const std::filesystem::path& start);

}  // namespace quintavo::platform
