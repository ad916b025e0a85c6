#pragma once
// The editor's command bodies (ide_*), over the process-wide editor state.

namespace quintavo::app {
class Dispatcher;
}

namespace quintavo::ide {

void register_editor_commands(app::Dispatcher& dispatcher);

}  // namespace quintavo::ide
