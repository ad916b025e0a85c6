#pragma once
// The shell's own commands: provider name, platform initialisation, symbol
// logging, workspace paths, panel sizes and price colours.

#include <string>
#include <string_view>

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::app {

void register_shell_commands(command::Dispatcher& dispatcher);

// The one-time platform initialisation, shared by start-up's setup hook and
// `initialize_platform`, after which the platform is ready: the first call
// in the process prints "Trading platform initialized: true"; later calls
// do nothing.
void platform_init_once();

// The colour of a price by its type ("bid", "ask", "change") and sign.
[[nodiscard]] std::string_view price_color(std::string_view price_type, double price);

}  // namespace quintavo::app
