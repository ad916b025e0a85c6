#pragma once
// The broker connection's command bodies, registered into the dispatcher:
// get_global_connection_status, rust_tcp_switch_provider, rust_tcp_stop,
// get_tcp_ping_time.

namespace quintavo::command {
class Dispatcher;
}

namespace quintavo::connect {

void register_tcp_commands(command::Dispatcher& dispatcher);

}  // namespace quintavo::connect
