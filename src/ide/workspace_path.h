#pragma once
// The one resolution of a workspace path for everything that changes the
// workspace (write, create, rename, delete, trash): the path is walked from
// the root one component at a time through open folder descriptors (openat
// with O_NOFOLLOW), so a folder swapped for a link after it was checked is
// never entered. A link met on the way is read where it lies and followed only
// while it stays inside the root: as a path relative to the link's own folder
// that must not climb above the root, or as an absolute path under the root.
// What the caller then changes is named through the held folder, never by the
// path again.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "platform/file_io.h"

namespace quintavo::ide {

// Whether a link in the last component is followed (a write lands on its
// target) or is the item itself (a rename or a delete takes the link).
enum class LastLink { Follow, Keep };

// Whether missing folders on the way are made (a new file's folders) or end
// the walk with the system's "No such file or directory".
enum class MissingFolders { Refuse, Make };

// An item of the workspace held through the folder it lies in. The item
// itself may be missing.
class HeldItem {
public:
    HeldItem(platform::UniqueFd folder, std::string name, std::filesystem::path relative)
        : folder_(std::move(folder)), name_(std::move(name)), relative_(std::move(relative)) {}

    // The open folder (O_PATH) the item lies in.
    [[nodiscard]] int folder() const { return folder_.get(); }
    // The item's name in that folder; empty for the root itself.
    [[nodiscard]] const std::string& name() const { return name_; }
    // Where the item lies below the root, every link on the way resolved.
    [[nodiscard]] const std::filesystem::path& relative() const { return relative_; }
    // A path naming the item through the held folder (the process's own
    // descriptor link), for calls that take a path: the system resolves it
    // to the held folder whatever has been renamed or linked since.
    [[nodiscard]] std::filesystem::path through_folder() const { return through_folder(name_); }
    // The same for another name in the held folder.
    [[nodiscard]] std::filesystem::path through_folder(const std::string& name) const;

private:
    platform::UniqueFd folder_;
    std::string name_;
    std::filesystem::path relative_;
};

struct HoldError {
    // Which link was refused ("the link strategies/out leads out of the
    // workspace"), or the system's text.
    std::string message;
    bool making_folder = false;  // a missing folder could not be made
    int system_error = 0;        // the system's error number, when it is its text
};

// Holds the item `path` names (an absolute path under `root`, as
// paths::confine makes it).
[[nodiscard]] tl::expected<HeldItem, HoldError> hold_within(const std::filesystem::path& root,
                                                              const std::filesystem::path& path, LastLink last,
                                                              MissingFolders missing = MissingFolders::Refuse);

}  // namespace quintavo::ide
