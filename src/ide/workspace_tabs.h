#pragma once
// Workspace changes that the editor's tabs follow. A write by the workspace
// (the page's file commands, the assistant's) to an open file lands under the
// file's write lock, so no auto-save crosses it; then a clean tab takes the new
// text and a dirty tab keeps the user's buffer, its auto-saves held back until
// an explicit save, and the page is told with kFileChangedOnDisk. A rename
// moves the tabs below the item, with their pending auto-saves, to the new
// path; a delete cancels their auto-saves and leaves them dirty, so nothing
// re-creates the file behind the user's back. A change by another program,
// once the watcher reports it, is followed like a workspace write.
//
// A null editor makes each operation the workspace's plain one.

#include <functional>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/events.h"
#include "core/result.h"
#include "ide/workspace_file_system.h"

namespace quintavo::ide {

class IDEManager;

// To the page, with {"path": the tab's path, "exists": whether the file is
// still there}, when the file of a dirty tab changed or went away under it.
inline constexpr std::string_view kFileChangedOnDisk = "ide-file-changed-on-disk";

[[nodiscard]] async::Task<Result<std::string>> create_file_for_tabs(IDEManager* editor, EventSinkPtr sink,
                                                                    WorkspaceFileSystem workspace,
                                                                    std::string relative_path, std::string content);
[[nodiscard]] async::Task<Result<void>> update_file_for_tabs(IDEManager* editor, EventSinkPtr sink,
                                                             WorkspaceFileSystem workspace, std::string relative_path,
                                                             std::string content);
[[nodiscard]] async::Task<Result<void>> rename_item_for_tabs(IDEManager* editor, WorkspaceFileSystem workspace,
                                                             std::string relative_path, std::string new_name);
[[nodiscard]] async::Task<Result<void>> delete_item_for_tabs(IDEManager* editor, WorkspaceFileSystem workspace,
                                                             std::string relative_path);

// A write that another part of the host makes itself (a chat turn's file
// actions), under the write lock of the file at `relative_path`: `write` runs
// on the blocking pool and answers whether it wrote `content` there (a file
// made only where none was may find one); when it did, the file's tabs follow
// `content` as they follow a workspace write.
[[nodiscard]] async::Task<Result<bool>> write_file_for_tabs(IDEManager* editor, EventSinkPtr sink,
                                                            WorkspaceFileSystem workspace, std::string relative_path,
                                                            std::string content, std::function<Result<bool>()> write);
// The same for a removal of the file at `relative_path`: `remove` runs on the
// blocking pool under the locks of the files its tabs name; once it has
// removed it, the tabs are held as after a delete.
[[nodiscard]] async::Task<Result<void>> remove_file_for_tabs(IDEManager* editor, WorkspaceFileSystem workspace,
                                                             std::string relative_path,
                                                             std::function<Result<void>()> remove);

// The file at `relative_path` may have changed on disk (the watcher saw it):
// its tabs follow what is there now. The editor's own writes are recognised
// and change nothing.
[[nodiscard]] async::Task<void> follow_disk_change(IDEManager& editor, EventSinkPtr sink, std::string relative_path);

}  // namespace quintavo::ide
