#pragma once
// The application context the framework builds its windows from: identity,
// windows, the page's permissions, plug-in settings, the embedded assets and
// the page API scripts. Built once before the window opens; read-only after.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/semver.h"

namespace quintavo::framework {

// The embedded page is served under this origin (custom URI scheme).
inline constexpr std::string_view kAppScheme = "quintavo";
inline constexpr std::string_view kAppOrigin = "quintavo://localhost";

struct Color {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
    friend bool operator==(const Color&, const Color&) = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// One window, under the framework's configuration keys (in the comments).
// Sizes and positions are logical pixels. A default-constructed record holds
// the framework's defaults; the backend honours what its platform can.
struct WindowConfig {
    std::string label = "main";      // "label"
    std::string url = "index.html";  // "url": a page of the embedded front end, never an outside address
    std::string title;               // "title"
    double width = 800;              // "width"
    double height = 600;             // "height"
    std::optional<double> min_width, min_height, max_width, max_height;  // "minWidth" ...
    std::optional<double> x, y;                                           // "x", "y"
    bool center = false;                                                  // "center"
    std::optional<Theme> theme;                                           // "theme"
    std::optional<Color> background_color;                               // "backgroundColor"

    // On by default.
    bool create = true, drag_drop_enabled = true, resizable = true, maximizable = true, minimizable = true,
         closable = true, focus = true, focusable = true, visible = true, decorations = true, shadow = true,
         allow_link_preview = true;
    // Off by default.
    bool fullscreen = false, transparent = false, maximized = false, always_on_bottom = false,
         always_on_top = false, visible_on_all_workspaces = false, content_protected = false,
         skip_taskbar = false, hidden_title = false, accept_first_mouse = false, incognito = false,
         zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false,
         javascript_disabled = false, disable_input_accessory_view = false;
    // Absent unless given.
    std::optional<std::string> user_agent, window_classname, tabbing_identifier, additional_browser_args, parent,
        proxy_url, data_directory;
    std::optional<bool> prevent_overflow, devtools, background_throttling;
    std::optional<Json> traffic_light_position, window_effects;
    std::optional<std::vector<std::uint8_t>> data_store_identifier;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
};

// One embedded file as served to the page.
struct Asset {
    std::string mime_type;
    std::string bytes;      // as stored
    bool brotli = false;    // bytes are Brotli-compressed
    std::string csp;        // Content-Security-Policy header for HTML pages, may be empty
    int status = 200;       // HTTP status of the answer
};

// An image held decoded: rows from the top, 8-bit RGBA.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string_view rgba;  // width * height * 4 bytes, static data
};

using quintavo::SemanticVersion;

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string build_name;
};

// Where a command call comes from: the window and web view, and the address
// of the page that sent it. `local` is true only for the program's own
// embedded page in the main frame of its web view (the backend vouches for
// it); the headless backend's callers count as that page in "main".
struct CallOrigin {
    std::string window = "main";
    std::string webview = "main";
    std::string url = "quintavo://localhost/index.html";
    bool local = true;
};

// Decides whether a call may reach its plug-in or the command dispatcher:
// empty when allowed, else the error text the caller receives.
using PermissionCheck = std::function<std::optional<std::string>(const CallOrigin&, std::string_view command)>;

// The refusal of a call the page may not make.
[[nodiscard]] std::string not_allowed_by_acl(std::string_view command);

struct AppContext {
    std::string product_name = "Quintavo";
    std::string version;  // the program's, set by the context the program generates
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::optional<std::string> content_security_policy;  // none: pages are served without a policy
    bool with_global_page_api = true;                    // the page API and its scripts are injected
    std::string frontend_dist;                            // build settings: the packed folder ...
    std::string dev_url;                                  // ... and the development server (unused when built)
    std::vector<std::string> bundle_icons;                // packaging icon list
    // Plug-in name -> its settings, as the plug-in reads them.
    std::map<std::string, Json> plugin_settings;
    // Answers a request for a path of the program's origin (without the one
    // leading "/"); empty: 404.
    std::function<std::optional<Asset>(std::string_view path)> assets;
    std::vector<std::string_view> script_hashes;  // "'sha256-...'", carried, applied by no policy
    PermissionCheck permissions;                  // empty: every call from the own page is allowed
    std::optional<Icon> default_window_icon;
    PackageIdentity package;
    // Injected into every page of the program's origin, in order, after the
    // framework's bridge and before the page's own scripts.
    std::vector<std::string> page_api_scripts;
};

}  // namespace quintavo::framework
