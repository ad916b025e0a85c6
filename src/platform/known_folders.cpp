/*
 * Resolves folders from environment variables alone, without checking that they exist. The
 * variables are read through env_path; known_folder prefers the specific XDG variable and falls
 * back to a path under HOME, and workspace_folder builds on its answers.
 */
#include "platform/known_folders.h"

#include <cstdlib>

namespace quintavo::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset: with XDG_DATA_HOME empty and HOME=/home/u,
    // LocalAppData becomes /home/u/.local/share.
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

}  // namespace

std::optional<fs::path> known_folder(KnownFolder folder) {
    const auto home = env_path("HOME");
    switch (folder) {
        case KnownFolder::Documents:
            if (auto p = env_path("XDG_DOCUMENTS_DIR")) return p;
            if (home) return *home / "Documents";
            return std::nullopt;
        case KnownFolder::LocalAppData:
            if (auto p = env_path("XDG_DATA_HOME")) return p;
            if (home) return *home / ".local" / "share";
            return std::nullopt;
        case KnownFolder::RoamingAppData:
            if (auto p = env_path("XDG_CONFIG_HOME")) return p;
            if (home) return *home / ".config";
            return std::nullopt;
        case KnownFolder::Profile:
            return home;
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return std::nullopt;
}

fs::path temp_folder() {
    if (auto p = env_path("TMPDIR")) return *p;
    return "/tmp";
}

std::optional<fs::path> workspace_folder() {
    if (auto documents = known_folder(KnownFolder::Documents)) return *documents / "Quintavo" / "trading";
    if (auto profile = known_folder(KnownFolder::Profile)) return *profile / "Documents" / "Quintavo" / "trading";
    return std::nullopt;
}

}  // namespace quintavo::platform
