#pragma once
// The editor's command bodies (ide_*), over the application state's editor.
// They all run in the dispatcher's editor lane, one after another in the order
// they arrived: an edit sent without waiting for the one before lands after
// it, and a save or a close sees every edit that came before it. The commands
// of other areas that change a file a tab may show join the same lane.

#include <string_view>

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::ide {

inline constexpr std::string_view kEditorLane = "editor";

void register_editor_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::ide
