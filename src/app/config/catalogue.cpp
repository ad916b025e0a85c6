/*
 * Builds the permission catalogue from a fixed table and answers which commands a group of default
 * sets opens to the page. Building expands each command into an allowing and a denying permission
 * and stores each manifest's default set as a list of identifiers. The query then starts at the
 * default sets of the given roots, follows references from set to set, and collects the page-side
 * names of the commands allowed on the way. The identifiers written in the table and those
 * computed from command names must agree, since they are joined only by comparing strings.
 */
#include "app/config/catalogue.h"

#include <set>

namespace quintavo::config {
namespace {

// One manifest as written down: its commands (manifest order) and its
// default set's members (the set's own order). Every command gets exactly
// an "allow-" and a "deny-" permission; nothing else varies.
struct ManifestData {
    std::string_view key;
    // Written with underscores, as the page calls them, while the defaults below use the
    // hyphenated permission form. A default such as "allow-set-icon" takes effect only if
    // "set_icon" is listed here.
    std::vector<std::string_view> commands;
    std::vector<std::string_view> defaults;
};

// Built on the first call and then shared. The views point at string literals, so they stay valid
// for the whole run.
const std::vector<ManifestData>& manifests() {
    static const std::vector<ManifestData> data = {
        {"core",
         {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
          "framework_version", "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
          "set_app_theme", "set_dock_visibility", "version"},
         {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
          "allow-register-listener", "allow-remove-listener"}},
        {"core:event",
         {"emit", "emit_to", "listen", "unlisten"},
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image",
         {"from_bytes", "from_path", "new", "rgba", "size"},
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"},
         {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
          "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
          "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
          "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
          "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"core:resources", {"close"}, {"allow-close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
          "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
          "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_position", "webview_show", "webview_size"},
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
          "allow-internal-toggle-devtools"}},
        {"core:window",
         {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
          "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
          "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
          "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
          "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
          "scale_factor", "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
          "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
          "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
          "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
          "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
          "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
          "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
          "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
          "toggle_maximize", "unmaximize", "unminimize"},
         {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
          "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
          "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
          "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
          "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
          "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-internal-toggle-maximize"}},
        {"dialog",
         {"ask", "confirm", "message", "open", "save"},
         {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}},
        {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}},
        {"updater",
         {"check", "download", "download_and_install", "install"},
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
    return data;
}

std::string hyphenated(std::string_view command) {
    std::string out(command);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// Walks one set depth first and adds what it allows to names. An unknown manifest or set adds
// nothing and is not reported as an error.
void reach(const PermissionCatalogue& catalogue, std::string_view manifest_key, std::string_view set_id,
           std::set<std::string>& seen_sets, std::set<std::string>& names) {
    // The set is marked before its members are read, so two sets that refer to each other cannot
    // recurse forever, and a set reached by two routes is walked once.
    if (!seen_sets.insert(std::string(manifest_key) + ":" + std::string(set_id)).second) return;
    auto manifest = catalogue.find(std::string(manifest_key));
    if (manifest == catalogue.end()) return;
    const PermissionSet* set = nullptr;
    // The id "default" refers to the manifest's own default set. A named set with that id is
    // looked up only when the manifest has no default set.
    if (set_id == "default" && manifest->second.default_permission) set = &*manifest->second.default_permission;
    else if (auto named = manifest->second.permission_sets.find(std::string(set_id));
             named != manifest->second.permission_sets.end())
        set = &named->second;
    if (!set) return;
    for (const auto& member : set->permissions) {
        // The manifest's own permissions are tried first, and only a member that is not one of
        // them is treated as a reference to another set.
        if (auto permission = manifest->second.permissions.find(member);
            permission != manifest->second.permissions.end()) {
            // A "deny-" permission has an empty allow list, so reaching one adds no name. It does
            // not take away a name added by another permission either.
            for (const auto& command : permission->second.commands_allow)
                names.insert(page_side_name(manifest_key, command));
            continue;
        }
        // "core:window:default": the manifest key, then the set after the last colon.
        const auto colon = member.rfind(':');
        // Splitting at the last colon matters because keys can contain colons themselves:
        // "core:window:default" gives "core:window" and "default", where the first colon would
        // give "core" and "window:default". A member with no colon that matched no permission is
        // skipped.
        if (colon != std::string::npos) reach(catalogue, member.substr(0, colon), member.substr(colon + 1), seen_sets, names);
    }
}

}  // namespace

// Must hyphenate exactly as the default sets in the table are spelled, or their members would not
// be found among the permissions.
std::string allow_identifier(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + hyphenated(command); }

// "core:window" with "set_title" gives "plugin:window|set_title", and "dialog" with "open" gives
// "plugin:dialog|open". The command keeps its underscores; only permission identifiers are
// hyphenated.
std::string page_side_name(std::string_view manifest_key, std::string_view command) {
    constexpr std::string_view kCore = "core:";
    // The prefix includes the colon, so the key "core" itself is left whole. A key shorter than
    // the prefix is handled too, since substr shortens its result to what is there.
    if (manifest_key.substr(0, kCore.size()) == kCore) manifest_key.remove_prefix(kCore.size());
    std::string name = "plugin:";
    name += manifest_key;
    name += '|';
    name += command;
    return name;
}

// Named sets stay empty in every manifest built here, so the default set is the only one a
// reference can reach.
PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue catalogue;
    for (const auto& data : manifests()) {
        Manifest manifest;
        PermissionSet defaults{"default", "", {}};
        for (auto member : data.defaults) defaults.permissions.emplace_back(member);
        manifest.default_permission = std::move(defaults);
        for (auto command : data.commands) {
            // Each permission names its command in one list and leaves the other empty. The
            // optional fields that follow are not given and so hold no value.
            Permission allow{allow_identifier(command), {std::string(command)}, {}};
            Permission deny{deny_identifier(command), {}, {std::string(command)}};
            // A command listed twice in a manifest would overwrite its own entry with an equal one
            // instead of failing.
            manifest.permissions.insert_or_assign(allow.identifier, std::move(allow));
            manifest.permissions.insert_or_assign(deny.identifier, std::move(deny));
        }
        catalogue.insert_or_assign(std::string(data.key), std::move(manifest));
    }
    return catalogue;
}

// One record of visited sets serves all roots, so listing both "core" and "core:window" walks the
// window set once. The name set removes duplicates and supplies the sorted order. The root "shell"
// alone gives just "plugin:shell|open", although that manifest lists five commands.
std::vector<std::string> commands_reached(const PermissionCatalogue& catalogue, const std::vector<std::string>& roots) {
    std::set<std::string> seen_sets, names;
    for (const auto& root : roots) reach(catalogue, root, "default", seen_sets, names);
    return {names.begin(), names.end()};
}

}  // namespace quintavo::config
