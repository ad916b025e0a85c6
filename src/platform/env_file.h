#pragma once
// Loading of a ".env" file into the environment at start-up.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace quintavo::platform {

// The only names a ".env" may set: the AI providers' keys and the settings
// of this program that decide nothing it trusts. The file is looked for in
// every folder above the working one, so it may come from anyone who can
// write to /tmp or a shared folder: the endpoints, the certificate
// authorities, the keys of compiled strategy files, and whatever the loader
// or a library reads (LD_PRELOAD, GTK_MODULES, OPENSSL_CONF, proxies) come
// from the process environment only.
inline constexpr std::array<std::string_view, 3> kEnvFileSettings = {
    "GEMINI_API_KEY",
    "OPENAI_API_KEY",
    "QUINTAVO_INDICATOR_MEMORY_MIB",
};

inline constexpr std::size_t kMaxEnvFileBytes = 64 * 1024;

// Looks for ".env" in `start` and then in each parent folder up to the root
// and loads the first one found: lines of NAME=VALUE (blank lines and lines
// starting with '#' are skipped; an "export " prefix, single quotes (literal)
// and double quotes (with \n, \t, \", \\ escapes) are accepted). A variable
// that already exists is left as it is. A missing or unreadable file, or a
// malformed line, ends the loading silently; lines before it stay applied.
// Only the names in `allowed` are set: any other line is skipped with a
// warning line naming the variable and the file, never the value. A file
// that belongs to another user or that group or others can write to is
// ignored as a whole with one line, and the search ends there; so is a
// ".env" that is a link made by another user, wherever it leads. Only the
// first kMaxEnvFileBytes are read (up to the last whole line), with one line
// saying the rest is ignored.
// Returns the file that was loaded, if any.
std::optional<std::filesystem::path> load_env_file(const std::filesystem::path& start,
                                                   std::span<const std::string_view> allowed = kEnvFileSettings);

}  // namespace quintavo::platform
