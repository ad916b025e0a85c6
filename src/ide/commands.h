#pragma once
// The workspace's and the editor's command bodies, registered into the
// dispatcher.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::ide {

void register_ide_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::ide
