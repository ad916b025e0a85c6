#pragma once
// The user's trash in the freedesktop layout ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash): the item itself in "files", and beside it in "info"
// a "<name>.trashinfo" recording where it lay and when, so the desktop's
// tools can restore it. The item is named only through an open folder: what
// is renamed or linked along its path meanwhile, the entry moved is the one
// in that folder (a link as the link). Nothing is copied: an item on
// another file system than the trash is refused, never deleted.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace quintavo::platform {

enum class TrashRefusal {
    Missing,          // no such entry in the folder
    OtherFileSystem,  // the trash lies on another file system than the item
    Failed,           // the system's text says why
};

struct TrashError {
    TrashRefusal refusal = TrashRefusal::Failed;
    std::string cause;  // the system's text
};

// Moves the entry `name` of the open folder `folder` to the trash, recording
// `origin` (the item's absolute path) as where it lay.
[[nodiscard]] tl::expected<void, TrashError> move_entry_to_trash(int folder, const std::string& name,
                                                                 const std::filesystem::path& origin);

}  // namespace quintavo::platform
