#pragma once
// The folders the program takes from the desktop: Documents, LocalAppData,
// RoamingAppData and the profile, mapped onto the XDG base directories.
// This is the one place that knows where they are.

#include <filesystem>
#include <optional>

namespace quintavo::platform {

enum class KnownFolder {
    Documents,       // $XDG_DOCUMENTS_DIR, else ~/Documents
    LocalAppData,    // $XDG_DATA_HOME, else ~/.local/share
    RoamingAppData,  // $XDG_CONFIG_HOME, else ~/.config
    Profile,         // $HOME
};

// Empty when the folder cannot be resolved (no HOME and no XDG variable).
[[nodiscard]] std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The workspace: Documents/Quintavo/trading, under the profile's Documents
// folder when Documents is unknown. Empty when neither resolves. Touches
// nothing.
[[nodiscard]] std::optional<std::filesystem::path> workspace_folder();

// $TMPDIR, else /tmp.
[[nodiscard]] std::filesystem::path temp_folder();

}  // namespace quintavo::platform
