#pragma once
// The framework's built-in plug-ins, answered inside the application: "app"
// (name, version, identifier), "event" (listen, unlisten, emit, emit_to) and
// "image", "menu", "path", "resources", "tray", "webview", "window", whose
// commands this platform does not offer.

#include <string_view>

#include "framework/invocation.h"

namespace quintavo::framework {

// Handles `call` when `plugin` is a built-in plug-in; false otherwise.
bool handle_core_plugin(AppCore& core, std::string_view plugin, Invocation& call);

}  // namespace quintavo::framework
