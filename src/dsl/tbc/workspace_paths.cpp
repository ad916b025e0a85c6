/*
 * Finds the workspace folder, reduces paths from the page to ones relative to a root, and joins
 * relative paths back onto it.
 */
#include "dsl/tbc/workspace_paths.h"

#include "core/paths.h"
#include "platform/known_folders.h"

namespace quintavo::tbc {
namespace fs = std::filesystem;

tl::expected<fs::path, std::string> workspace_dir() {
    if (auto folder = platform::workspace_folder()) return *folder;
    return tl::make_unexpected(std::string("Could not determine workspace directory"));
}

tl::expected<std::string, std::string> workspace_relative(std::string_view page_path, const fs::path& root) {
    std::string relative(page_path);
    if (const fs::path given(relative); given.is_absolute()) {
        // Both sides are normalised first so that dot segments cannot hide where a path leads:
        // with root /w, the path /w/a/../../x is compared as /x.
        auto inside = paths::relative_within(given.lexically_normal(), root.lexically_normal());
        if (!inside) return tl::make_unexpected("Invalid path: " + relative + " lies outside the workspace");
        relative = inside->string();
    }
    return relative;
}

std::string join_workspace_path(const fs::path& root, std::string_view relative) {
    return paths::path_to_string(root / fs::path(relative));
}

}  // namespace quintavo::tbc
