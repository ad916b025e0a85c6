#pragma once
// The tree's item commands: make a folder, give an item a new name in its
// folder (never over an existing item), and show an item in the desktop's
// file manager. Paths are confined to
// the workspace root; each success writes one diagnostic line.

#include <string>

#include "core/async/task.h"
#include "ide/workspace_file_system.h"

namespace quintavo::ide {

[[nodiscard]] async::Task<Result<void>> create_folder(WorkspaceFileSystem workspace, std::string relative_path);

[[nodiscard]] async::Task<Result<void>> rename_item(WorkspaceFileSystem workspace, std::string relative_path,
                                                      std::string new_name);

// Shows the item in the desktop's file manager; the root, and a missing
// item, open the nearest folder that exists. True even for a missing item.
[[nodiscard]] async::Task<Result<void>> open_in_explorer(WorkspaceFileSystem workspace, std::string relative_path);

}  // namespace quintavo::ide
