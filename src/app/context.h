#pragma once
// The generated application context: identity, the one window, the page's
// permissions, plug-in settings, the embedded page and its scripts.

#include "framework/context.h"

namespace quintavo::app {

// The updater's settings of the release and the variables that replace them.
inline constexpr const char* kUpdaterEndpointVariable = "QUINTAVO_UPDATER_ENDPOINT";
inline constexpr const char* kUpdaterPubkeyVariable = "QUINTAVO_UPDATER_PUBKEY";
inline constexpr const char* kDefaultUpdaterEndpoint = "https://updates.halvorynsoftware.com/updates/latest.json";
// base64 of the release's minisign public-key text (the secret key is not here).
inline constexpr const char* kDefaultUpdaterPubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTBEQkExMDYzNjRCOEY5QQpSV1NhajBzMkJxSGJVR2pMemhRK296U3orOWpnT2tnMjFxYlBGeS9iQW5xNFN5SDhUQkxrV0ZrQQo=";

// Builds the context. Called once at start-up on a thread with an 8 MiB
// stack; throws only when the embedded configuration is unusable.
[[nodiscard]] framework::AppContext generate_context();

}  // namespace quintavo::app
