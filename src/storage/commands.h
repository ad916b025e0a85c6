#pragma once
// The local storage's command bodies (load_symbol_cache, save_symbol_cache),
// registered into the dispatcher.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::storage {

void register_storage_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::storage
