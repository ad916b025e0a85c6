#pragma once
// The editor's command bodies (ide_*), over the application state's editor.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::ide {

void register_editor_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::ide
