#pragma once
// The generated application context: identity, the one window, the page's
// permissions, plug-in settings and the embedded page.

#include "app/framework/context.h"

namespace quintavo::app {

// Builds the context. Called once at start-up on a thread with an 8 MiB
// stack; throws only when the embedded configuration is unusable.
[[nodiscard]] framework::AppContext generate_context();

}  // namespace quintavo::app
