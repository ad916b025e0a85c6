#pragma once
// The strategy compiler's command bodies (dsl_compile_and_save_rust_code),
// registered into the dispatcher.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::rustengine {

void register_rustengine_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::rustengine
