#pragma once
// The application context the framework builds its windows from: identity,
// windows, the page's permissions, plug-in settings and the embedded assets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quintavo::framework {

// The embedded page is served under this origin (custom URI scheme).
inline constexpr std::string_view kAppScheme = "quintavo";
inline constexpr std::string_view kAppOrigin = "quintavo://localhost";

struct WindowConfig {
    std::string label = "main";
    std::string title = "Quintavo";
    int width = 1280;
    int height = 800;
    int min_width = 800;
    int min_height = 600;
    bool center = true;
    bool resizable = true;
    std::string theme = "dark";
    std::string background = "#1e1e1e";
    std::string url = "index.html";  // page path inside the embedded assets
};

// One embedded file as served to the page.
struct Asset {
    std::string mime_type;
    std::string bytes;      // as stored
    bool brotli = false;    // bytes are Brotli-compressed
    std::string csp;        // Content-Security-Policy header for HTML pages, may be empty
};

// Where a command call comes from: the window and web view, and the address
// of the page that sent it.
struct CallOrigin {
    std::string window = "main";
    std::string webview = "main";
    std::string url = "quintavo://localhost/index.html";
    bool local = true;  // the page is the program's own embedded page
};

// Decides whether a call may reach the command dispatcher: empty when
// allowed, else the error text the caller receives.
using PermissionCheck = std::function<std::optional<std::string>(const CallOrigin&, std::string_view command)>;

struct AppContext {
    std::string product_name = "Quintavo";
    std::string version = "0.1.33";
    std::string identifier;
    std::vector<WindowConfig> windows;
    Json plugin_settings = Json::object();
    std::function<std::optional<Asset>(std::string_view path)> assets;
    PermissionCheck permissions;  // empty: every call from the own page is allowed
    std::string icon_png;         // window icon, PNG bytes, may be empty
};

}  // namespace quintavo::framework
