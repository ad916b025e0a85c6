#pragma once
// The three plug-ins the program registers beside the framework's built-in
// ones: shell, dialog and updater. What this platform cannot do they answer
// with "Command <name> is not supported on this platform".
//
// - shell: "open" opens an https address with the desktop's default
//   handler (through GIO); nothing else is run.
// - dialog: "ask", "confirm" and "message" show a modal message box over the
//   calling window and answer with the choice (a window is needed).
// - updater: its settings reader; the update itself is the self-updater's.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "framework/app.h"

namespace quintavo::framework {

[[nodiscard]] Plugin shell_plugin();
[[nodiscard]] Plugin dialog_plugin();
[[nodiscard]] Plugin updater_plugin();

[[nodiscard]] std::string not_supported_here(std::string_view command);

// The updater plug-in's settings. Keys it does not know ("active",
// "dialog", ...) are passed over.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool dangerous_insecure_transport_protocol = false;
    std::string install_mode = "passive";  // "windows" -> "installMode"
    std::vector<std::string> installer_args;
};

// Reads the "updater" settings object. An endpoint that is not an https
// address is refused unless "dangerousInsecureTransportProtocol" is true.
[[nodiscard]] tl::expected<UpdaterSettings, std::string> read_updater_settings(const Json& settings);

// The settings under "updater" in the context's plug-in settings.
[[nodiscard]] tl::expected<UpdaterSettings, std::string> updater_settings(const AppContext& context);

}  // namespace quintavo::framework
