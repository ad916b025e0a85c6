#pragma once
// The assistant's command bodies, registered into the dispatcher.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::ai {

void register_ai_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::ai
