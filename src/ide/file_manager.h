#pragma once
// The editor's file operations over one IDEManager: open, change, close,
// activate, list the unsaved files, mark clean and save. Paths are the page's
// workspace-relative texts, compared byte for byte; files are read and written
// through WorkspaceFileSystem, so nothing outside the workspace is touched.
// Every operation may run concurrently with the others and with auto-saves.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/async/task.h"
#include "ide/records.h"

namespace quintavo::ide {

class IDEManager;

template <class T>
using IDEResult = tl::expected<T, IDEError>;

// "tradingdsl", "json", "toml", "yaml", "markdown" or "plaintext", from the
// extension of a file name.
[[nodiscard]] std::string detect_language(std::string_view name);

// The final component of a path ("/" and "\" both separate), or "untitled".
[[nodiscard]] std::string file_name_of(std::string_view path);

class FileManager {
public:
    explicit FileManager(IDEManager& manager) : manager_(manager) {}

    // A copy of the open record, or the file read from the workspace, opened
    // clean and made active. FileSystemError when it cannot be read.
    [[nodiscard]] async::Task<IDEResult<IDEFile>> open_file(std::string path);

    // Replaces the buffer; false (and nothing restarted) when it is equal.
    // A change marks the file dirty and restarts its auto-save.
    [[nodiscard]] async::Task<IDEResult<bool>> update_content(std::string path, std::string content);

    // Cancels the auto-save (with its line) and closes; false when not open.
    [[nodiscard]] async::Task<bool> close_file(std::string path);

    [[nodiscard]] async::Task<IDEResult<void>> set_active_file(std::string path);

    // Paths of the dirty open files, in the open-file map's order.
    [[nodiscard]] async::Task<std::vector<std::string>> get_dirty_files();

    [[nodiscard]] async::Task<IDEResult<void>> mark_clean(std::string path);

    // Writes a dirty buffer and marks it clean: true when written, false when
    // the file was clean. A change that lands while the write is under way
    // keeps the file dirty with its new auto-save.
    [[nodiscard]] async::Task<IDEResult<bool>> save_file(std::string path);

    // Writes every dirty file in turn, answering the paths written and marked
    // clean. A file that cannot be written is reported on standard error and
    // skipped; a file closed after its write stops the loop (FileNotFound).
    [[nodiscard]] async::Task<IDEResult<std::vector<std::string>>> save_all();

private:
    IDEManager& manager_;
};

}  // namespace quintavo::ide
