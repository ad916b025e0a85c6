#pragma once
// The orderly exit, once the window loop has returned: the services stop,
// what they received is written out, then the runtime and the blocking pool
// end, all before main returns and any function-local static is destroyed.

#include "command/state.h"

namespace quintavo::app {

// Stops the connections, the workspace watcher and pending auto-saves,
// stores every closed position received, releases the single-instance lock
// and drains the history store (within its bound; the rest is journaled), then
// stops the runtime and the blocking pool. Call once, on the main thread,
// after the event loop has ended; nothing of the runtime may run after it.
void shut_down(command::AppState& state);

// shut_down's first part, while the runtime still runs: the session stops
// everything it made (WebSocket services, then the broker's), then the
// chart-loader registry is emptied, the workspace watcher stopped, pending
// auto-saves and the stopped connections' closed positions awaited.
void stop_services(command::AppState& state);

}  // namespace quintavo::app
