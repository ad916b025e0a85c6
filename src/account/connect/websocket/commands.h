#pragma once
// The WebSocket side's command bodies, registered into the dispatcher:
// initialize_rust_websocket, rust_websocket_switch_provider,
// switch_provider, rust_websocket_stop, rust_websocket_disconnect,
// rust_websocket_send_message, rust_websocket_subscribe,
// rust_websocket_bulk_subscribe, get_current_provider.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::connect {

void register_websocket_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::connect
