#pragma once
// Moving the active file one tab forward or back. The back end keeps no tab
// order of its own: the tabs are the open files in the open-file map's order,
// which stays put while no file is opened or closed, and wraps at both ends.

#include <optional>
#include <string>

#include "core/async/task.h"
#include "ide/file_manager.h"

namespace quintavo::ide {

class TabManager {
public:
    explicit TabManager(IDEManager& manager) : manager_(manager) {}

    // The path made active, or none when no open file is active (nothing
    // changes then). FileNotFound when the target was closed meanwhile.
    [[nodiscard]] async::Task<IDEResult<std::optional<std::string>>> next_tab();
    [[nodiscard]] async::Task<IDEResult<std::optional<std::string>>> previous_tab();

private:
    [[nodiscard]] async::Task<IDEResult<std::optional<std::string>>> step(bool forward);
    IDEManager& manager_;
};

}  // namespace quintavo::ide
